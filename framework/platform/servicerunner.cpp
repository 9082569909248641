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

// systemd takes a word with blanks only inside double quotes, with quotes and backslashes escaped.
std::string QuoteForUnit(const std::string& AText) {
  if (AText.find_first_of(" \t\"\\") == std::string::npos) return AText;
  std::string out = "\"";
  for (char c : AText) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

int Install(const TServiceDefinition& ADefinition) {
  std::string path = ServiceUnitPath(ADefinition.Name);
  std::string unit;
  unit += "[Unit]\n";
  unit += "Description=" + ADefinition.Description + "\n";
  unit += "After=network.target\n\n";
  unit += "[Service]\n";
  unit += "Type=simple\n";
  unit += "ExecStart=" + QuoteForUnit(ExePath()) + " --run\n";
  unit += "WorkingDirectory=" + QuoteForUnit(ExtractFileDir(ExePath())) + "\n";
  // The folders the service keeps its configuration and logs in follow these variables; the unit keeps
  // the values of the shell that installed it, so the installed service finds the same files.
  for (const char* name : {"LOCALAPPDATA", "APPDATA", "ProgramData"})
    if (auto value = GetNonEmptyEnvVar(name))
      unit += "Environment=" + QuoteForUnit(std::string(name) + "=" + *value) + "\n";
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

int Run(TServiceDaemon& ADaemon) {
  if (!ADaemon.Start()) {
    ADaemon.Stop();
    return 1;
  }
  sigset_t set = StopSignals();
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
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

bool RunningUnderServiceManager() { return GetNonEmptyEnvVar("INVOCATION_ID").has_value(); }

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
