#include "framework/platform/servicerunner.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "framework/platform/paths.h"

extern char** environ;

namespace kovira {

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

void PrintUsage(const TServiceDefinition& ADefinition) {
  std::printf(
      "%s - %s\n"
      "Usage: %s [option]\n"
      "  -r, --run        run the service in the foreground until SIGTERM or SIGINT\n"
      "  -i, --install    install the service as a systemd unit (started automatically)\n"
      "  -u, --uninstall  remove the systemd unit\n"
      "  -h, --help       show this text\n"
      "  -v, --version    print the version\n",
      ADefinition.DisplayName.c_str(), ADefinition.Description.c_str(), ADefinition.Name.c_str());
}

// Runs a program without a shell, so no text of ours is ever interpreted as a command line.
int RunCommand(const std::vector<std::string>& AArgs) {
  std::vector<char*> argv;
  for (const auto& arg : AArgs) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool SystemdAvailable() {
  struct stat st {};
  return ::stat("/run/systemd/system", &st) == 0 && RunCommand({"systemctl", "--version"}) == 0;
}

// systemd takes a word with blanks only inside double quotes, with quotes and backslashes escaped. It
// expands "%" specifiers in every setting written here, quoted or not, and "$" variables in command
// lines: a path or value holding them would name something else unless they are doubled.
std::string QuoteForUnit(const std::string& AText, bool ACommandLine = false) {
  std::string out;
  const bool quote = AText.find_first_of(" \t\"\\") != std::string::npos;
  if (quote) out += '"';
  for (char c : AText) {
    if (quote && (c == '"' || c == '\\')) out += '\\';
    if (c == '%' || (ACommandLine && c == '$')) out += c;
    out += c;
  }
  if (quote) out += '"';
  return out;
}

int Install(const TServiceDefinition& ADefinition) {
  std::string path = ServiceUnitPath(ADefinition.Name);
  std::string unit;
  unit += "[Unit]\n";
  unit += "Description=" + ADefinition.Description + "\n";
  unit += "After=network.target\n\n";
  unit += "[Service]\n";
  unit += "Type=simple\n";
  unit += "ExecStart=" + QuoteForUnit(ExePath(), /*ACommandLine=*/true) + " --run\n";
  unit += "WorkingDirectory=" + QuoteForUnit(ExtractFileDir(ExePath())) + "\n";
  // The folders the service keeps its configuration and logs in follow these variables; the unit keeps
  // the values of the shell that installed it, so the installed service finds the same files.
  for (const char* name : {"LOCALAPPDATA", "APPDATA", "ProgramData"})
    if (auto value = GetNonEmptyEnvVar(name))
      unit += "Environment=" + QuoteForUnit(std::string(name) + "=" + *value) + "\n";
  // The service starts with the soft open-file limit raised to this, and its HTTP server takes at most
  // half of it.
  unit += "LimitNOFILE=65536\n";
  unit += "KillSignal=SIGTERM\n";
  unit += "TimeoutStopSec=90\n";
  unit += "Restart=on-failure\n\n";
  unit += "[Install]\n";
  unit += "WantedBy=multi-user.target\n";

  ForceDirectories(ExtractFileDir(path));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << unit;
  out.close();
  if (!out) {
    std::fprintf(stderr, "Cannot write the service unit \"%s\": %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  std::printf("Service \"%s\" (%s) installed: unit written to \"%s\"\n", ADefinition.Name.c_str(),
              ADefinition.DisplayName.c_str(), path.c_str());
  if (!GetNonEmptyEnvVar("KOVIRA_SYSTEMD_UNIT_DIR") && SystemdAvailable()) {
    RunCommand({"systemctl", "daemon-reload"});
    if (RunCommand({"systemctl", "enable", ADefinition.Name}) == 0)
      std::printf("Service \"%s\" enabled for automatic start\n", ADefinition.Name.c_str());
    else
      std::printf("Could not enable service \"%s\" with systemctl\n", ADefinition.Name.c_str());
  }
  return 0;
}

int Uninstall(const TServiceDefinition& ADefinition) {
  std::string path = ServiceUnitPath(ADefinition.Name);
  bool managed = !GetNonEmptyEnvVar("KOVIRA_SYSTEMD_UNIT_DIR") && SystemdAvailable();
  if (managed) RunCommand({"systemctl", "disable", "--now", ADefinition.Name});
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
    std::fprintf(stderr, "Cannot remove the service unit \"%s\": %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  if (managed) RunCommand({"systemctl", "daemon-reload"});
  std::printf("Service \"%s\" uninstalled: unit \"%s\" removed\n", ADefinition.Name.c_str(), path.c_str());
  return 0;
}

// systemd sends SIGTERM both when the service is stopped and when the machine goes down; only its own
// answer tells the two apart.
bool SystemGoingDown() {
  if (!SystemdAvailable()) return false;
  std::FILE* pipe = ::popen("systemctl is-system-running 2>/dev/null", "r");
  if (pipe == nullptr) return false;
  char state[64] = {0};
  bool stopping = std::fgets(state, sizeof state, pipe) != nullptr && std::strncmp(state, "stopping", 8) == 0;
  ::pclose(pipe);
  return stopping;
}

int Run(TServiceDaemon& ADaemon) {
  if (!ADaemon.Start()) {
    ADaemon.Stop();
    return 1;
  }
  sigset_t set = StopSignals();
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  if (signal == SIGTERM && SystemGoingDown())
    ADaemon.ShutDown();
  else
    ADaemon.Stop();
  return 0;
}

}  // namespace

void PrepareServiceSignals() {
  sigset_t set = StopSignals();
  sigaddset(&set, SIGHUP);  // a closed terminal must not end a service started from it
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void RequestServiceStop() { ::kill(::getpid(), SIGTERM); }

bool RunningUnderServiceManager() {
  // The unit that --install writes is named after the executable; a process that only inherited
  // systemd's variables from some other unit (a shell, a CI runner) is not that service.
  std::ifstream cgroup("/proc/self/cgroup");
  const std::string unit = "/" + ExeName() + ".service";
  std::string line;
  while (std::getline(cgroup, line)) {
    auto pos = line.find(unit);
    if (pos != std::string::npos && (pos + unit.size() == line.size() || line[pos + unit.size()] == '/'))
      return true;
  }
  return false;
}

std::string ServiceUnitPath(const std::string& AName) {
  std::string dir = GetNonEmptyEnvVar("KOVIRA_SYSTEMD_UNIT_DIR").value_or("/etc/systemd/system");
  return IncludeTrailingPathDelimiter(dir) + AName + ".service";
}

int RunService(const TServiceDefinition& ADefinition, TServiceDaemon& ADaemon, int AArgc, char** AArgv) {
  for (int i = 1; i < AArgc; ++i) {
    std::string arg = AArgv[i];
    if (arg == "-r" || arg == "--run") return Run(ADaemon);
    if (arg == "-i" || arg == "--install") return Install(ADefinition);
    if (arg == "-u" || arg == "--uninstall") return Uninstall(ADefinition);
    if (arg == "-h" || arg == "--help") {
      PrintUsage(ADefinition);
      return 0;
    }
  }
  PrintUsage(ADefinition);
  return 2;
}

}  // namespace kovira
