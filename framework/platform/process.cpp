#include "framework/platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "framework/base/strutils.h"

extern char** environ;

namespace kovira {

namespace {

// What the two forked processes report to the starter over a pipe that closes on a successful exec.
enum TLaunchReport : int { lrPid = 1, lrFork, lrSetSid, lrDevNull, lrChDir, lrExec };

struct TLaunchMessage {
  int Kind;
  int Value;  // the process id for lrPid, errno otherwise
};

// Only async-signal-safe calls from here on: the starting process may have other threads, and a forked
// copy of it must not touch a lock one of them held.
void Report(int AFd, int AKind, int AValue) {
  TLaunchMessage message{AKind, AValue};
  ssize_t written;
  do {
    written = ::write(AFd, &message, sizeof(message));
  } while (written < 0 && errno == EINTR);
}

void CloseDescriptorsFrom(int AFirst, int ALast, int AKeep, int AMaxFd) {
  // close_range leaves the error pipe open; where it is missing, closing one by one does the same.
  if (AKeep >= AFirst && AKeep <= ALast) {
    if (AKeep > AFirst) CloseDescriptorsFrom(AFirst, AKeep - 1, -1, AMaxFd);
    if (AKeep < ALast) CloseDescriptorsFrom(AKeep + 1, ALast, -1, AMaxFd);
    return;
  }
  if (::close_range(static_cast<unsigned>(AFirst), static_cast<unsigned>(ALast), 0) == 0) return;
  for (int fd = AFirst; fd <= ALast && fd < AMaxFd; ++fd) ::close(fd);
}

[[noreturn]] void RunDetachedChild(const char* AProgram, char* const* AArgv, const char* AWorkDir,
                                   int AReportFd, int AMaxFd) {
  // Signal mask and ignored signals survive exec; the service blocks its stop signals in every thread,
  // and a program started from it must not inherit that.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  ::sigemptyset(&action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &action, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  int devNull = ::open("/dev/null", O_RDWR);
  if (devNull < 0) {
    Report(AReportFd, lrDevNull, errno);
    ::_exit(127);
  }
  for (int fd = 0; fd <= 2; ++fd) {
    if (devNull != fd && ::dup2(devNull, fd) < 0) {
      Report(AReportFd, lrDevNull, errno);
      ::_exit(127);
    }
  }
  if (::chdir(AWorkDir) != 0) {
    Report(AReportFd, lrChDir, errno);
    ::_exit(127);
  }
  CloseDescriptorsFrom(3, static_cast<int>(~0U >> 1), AReportFd, AMaxFd);
  ::execve(AProgram, AArgv, environ);
  Report(AReportFd, lrExec, errno);
  ::_exit(127);
}

std::string LaunchErrorText(const TLaunchMessage& AMessage, const std::string& AProgram,
                            const std::string& AWorkDir) {
  std::string reason = std::strerror(AMessage.Value);
  switch (AMessage.Kind) {
    case lrFork:
      return "cannot create a process: " + reason;
    case lrSetSid:
      return "cannot start a new session: " + reason;
    case lrDevNull:
      return "cannot open /dev/null: " + reason;
    case lrChDir:
      return "cannot enter folder " + AWorkDir + ": " + reason;
    default:
      return "cannot execute " + AProgram + ": " + reason;
  }
}

// Starts a program with RunDetachedChild's set-up, in a session of its own. Detached, it runs under a
// middle process that ends at once, so it is adopted by init (or the nearest subreaper) and can never take
// a controlling terminal; otherwise it stays this process's child. Returns once the program has been
// executed.
bool Launch(const std::string& AProgram, const std::vector<std::string>& AArgs, const std::string& AWorkDir,
            bool ADetached, int* APid, std::string* AError) {
  auto fail = [&](const std::string& AText) {
    if (AError) *AError = AText;
    return false;
  };
  // Everything the children need is built before forking; they may not allocate.
  std::vector<std::string> argvTexts;
  argvTexts.push_back(AProgram);
  argvTexts.insert(argvTexts.end(), AArgs.begin(), AArgs.end());
  std::vector<char*> argv;
  for (auto& text : argvTexts) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::string workDir = AWorkDir.empty() ? std::string("/") : AWorkDir;
  struct rlimit limit {};
  int maxFd = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 1u << 20)
    maxFd = static_cast<int>(limit.rlim_cur);

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0)
    return fail(std::string("cannot create a pipe: ") + std::strerror(errno));

  pid_t first = ::fork();
  if (first < 0) {
    int error = errno;
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return fail(std::string("cannot create a process: ") + std::strerror(error));
  }
  if (first == 0) {
    ::close(pipeFds[0]);
    if (::setsid() < 0) {
      Report(pipeFds[1], lrSetSid, errno);
      ::_exit(127);
    }
    if (!ADetached) RunDetachedChild(argv[0], argv.data(), workDir.c_str(), pipeFds[1], maxFd);
    pid_t child = ::fork();
    if (child < 0) {
      Report(pipeFds[1], lrFork, errno);
      ::_exit(127);
    }
    if (child == 0) RunDetachedChild(argv[0], argv.data(), workDir.c_str(), pipeFds[1], maxFd);
    Report(pipeFds[1], lrPid, child);
    ::_exit(0);
  }

  ::close(pipeFds[1]);
  int childPid = ADetached ? -1 : first;
  TLaunchMessage failure{0, 0};
  TLaunchMessage message{};
  for (;;) {
    ssize_t got = ::read(pipeFds[0], &message, sizeof(message));
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof(message))) break;  // end of file: exec succeeded or all ended
    if (message.Kind == lrPid)
      childPid = message.Value;
    else
      failure = message;
  }
  ::close(pipeFds[0]);
  if (ADetached || failure.Kind != 0) {
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (failure.Kind != 0) return fail(LaunchErrorText(failure, AProgram, workDir));
  if (childPid <= 0) return fail("cannot start " + AProgram + ": the starting process ended early");
  if (APid) *APid = childPid;
  return true;
}

}  // namespace

bool StartDetachedProcess(const std::string& AProgram, const std::vector<std::string>& AArgs,
                          const std::string& AWorkDir, int* APid, std::string* AError) {
  return Launch(AProgram, AArgs, AWorkDir, true, APid, AError);
}

int RunProgramAndWait(const std::string& AProgram, const std::vector<std::string>& AArgs,
                      const std::string& AWorkDir, int ATimeoutMs, std::string* AError) {
  int pid = -1;
  if (!Launch(AProgram, AArgs, AWorkDir, false, &pid, AError)) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0 && errno != EINTR) {
      if (AError) *AError = "cannot wait for " + AProgram + ": " + std::strerror(errno);
      return -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (AError) *AError = AProgram + " did not end within " + std::to_string(ATimeoutMs) + " ms";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool ProcessRunning(int APid) {
  if (APid <= 0) return false;
  if (::kill(APid, 0) != 0 && errno != EPERM) return false;
  // A zombie still answers kill(0) until its parent collects it, but it runs no more.
  std::ifstream stat("/proc/" + std::to_string(APid) + "/stat");
  if (!stat) return false;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return true;
  char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

std::string FindProgramInPath(const std::string& AName) {
  auto runnable = [](const std::string& APath) {
    struct stat st {};
    return ::stat(APath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(APath.c_str(), X_OK) == 0;
  };
  if (AName.empty()) return std::string();
  if (AName.find('/') != std::string::npos) return runnable(AName) ? AName : std::string();
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (const auto& dir : Split(dirs, ':')) {
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + AName;
    if (runnable(candidate)) return candidate;
  }
  return std::string();
}

}  // namespace kovira
