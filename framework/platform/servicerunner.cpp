#include "framework/platform/servicerunner.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "framework/base/strutils.h"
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

// systemd expands "%" specifiers in every setting written here, quoted or not: doubled, "%" stays itself.
std::string EscapeSpecifiers(const std::string& AText) {
  std::string out;
  for (char c : AText) {
    if (c == '%') out += c;
    out += c;
  }
  return out;
}

bool IsControl(char AChar) { return static_cast<unsigned char>(AChar) < 0x20 || AChar == 0x7F; }

// A word of a command line or of Environment=, which systemd splits at blanks and unquotes: a word holding
// a blank, a quote (single quotes count too), a backslash or a control character goes in double quotes,
// inside which quotes, backslashes and control characters are C escapes that systemd undoes.
std::string UnitWord(const std::string& AText) {
  const bool quote = std::any_of(AText.begin(), AText.end(), [](char c) {
    return c == ' ' || c == '"' || c == '\'' || c == '\\' || IsControl(c);
  });
  if (!quote) return EscapeSpecifiers(AText);
  std::string out = "\"";
  for (char c : EscapeSpecifiers(AText)) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (IsControl(c)) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Unit files are UTF-8 text: systemd ignores a setting that is not.
void RequireUtf8(const std::string& AText, const std::string& AWhat) {
  if (!IsUtf8(AText))
    throw std::runtime_error(
        Format("%s \"%s\" is not UTF-8 text, which a systemd unit cannot hold", AWhat, LogInput(AText)));
}

// ExecStart's executable. systemd expands specifiers in it but no "$" variables (a "$$" would stay two
// characters), and refuses one that holds a quote, a backslash or a control character, however escaped.
std::string ExecutableSetting(const std::string& APath) {
  RequireUtf8(APath, "The executable's path");
  if (std::any_of(APath.begin(), APath.end(),
                  [](char c) { return c == '"' || c == '\'' || c == '\\' || IsControl(c); }))
    throw std::runtime_error(Format(
        "systemd cannot start an executable whose path holds a quote, a backslash or a control character: "
        "\"%s\". Move it to a folder whose path holds none",
        LogInput(APath)));
  return UnitWord(APath);
}

// WorkingDirectory= takes the rest of its line as one path, as it stands: quotes and escapes would be part
// of it. systemd strips blanks from the end of the line and continues a line that ends with a backslash;
// it drops a trailing "/" from the path, so one written after such an end keeps the path whole.
std::string WorkingDirectorySetting(const std::string& ADir) {
  RequireUtf8(ADir, "The executable's folder");
  if (std::any_of(ADir.begin(), ADir.end(), IsControl))
    throw std::runtime_error(Format(
        "systemd cannot work in a folder whose path holds a control character: \"%s\"", LogInput(ADir)));
  if (ADir.empty()) return "/";
  std::string setting = EscapeSpecifiers(ADir);
  if (setting.back() == ' ' || setting.back() == '\\') setting += '/';
  return setting;
}

std::string EnvironmentSetting(const std::string& AName, const std::string& AValue) {
  RequireUtf8(AValue, "The value of " + AName);
  return UnitWord(AName + "=" + AValue);
}

int Install(const TServiceDefinition& ADefinition) {
  const std::string path = ServiceUnitPath(ADefinition.Name);
  std::string unit;
  try {
    unit = ServiceUnitText(ADefinition, ExePath());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Cannot install the service \"%s\": %s\n", ADefinition.Name.c_str(), e.what());
    return 1;
  }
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

std::string ServiceUnitText(const TServiceDefinition& ADefinition, const std::string& AExePath) {
  if (AExePath.empty()) throw std::runtime_error("the executable's own path cannot be found");
  std::string unit;
  unit += "[Unit]\n";
  unit += "Description=" + EscapeSpecifiers(ADefinition.Description) + "\n";
  unit += "After=network.target\n\n";
  unit += "[Service]\n";
  unit += "Type=simple\n";
  unit += "ExecStart=" + ExecutableSetting(AExePath) + " --run\n";
  unit += "WorkingDirectory=" + WorkingDirectorySetting(ExtractFileDir(AExePath)) + "\n";
  // The folders the service keeps its configuration and logs in follow these variables; the unit keeps
  // the values of the shell that installed it, so the installed service finds the same files.
  for (const char* name : {"LOCALAPPDATA", "APPDATA", "ProgramData"})
    if (auto value = GetNonEmptyEnvVar(name))
      unit += "Environment=" + EnvironmentSetting(name, *value) + "\n";
  // The service starts with the soft open-file limit raised to this, and its HTTP server takes at most
  // half of it.
  unit += "LimitNOFILE=65536\n";
  unit += "KillSignal=SIGTERM\n";
  unit += "TimeoutStopSec=90\n";
  unit += "Restart=on-failure\n\n";
  unit += "[Install]\n";
  unit += "WantedBy=multi-user.target\n";
  return unit;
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
