/*
 * Starts a built program as a forked child, with standard input from /dev/null and standard output
 * and error written to one temporary file, then lets tests poll for its end, signal it and read
 * what it wrote. Wait polls waitpid without blocking through WaitUntil and records the exit code
 * once in FReaped and FExitCode, which Running, Signal and the destructor then use to leave a
 * reaped pid alone. RunToEnd bounds a whole run and answers -1 on timeout.
 */
#include "tests/support/childprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "tests/support/scratchhome.h"

#ifndef KOVIRA_BINARY_DIR_SUPPORT
#define KOVIRA_BINARY_DIR_SUPPORT ""
#endif

namespace kovira::testing {

std::string ProgramPath(const std::string& AName) {
  // Each program sits in a directory of its own name, so "pelmor" gives "<dir>/pelmor/pelmor".
  return std::string(KOVIRA_BINARY_DIR_SUPPORT) + "/" + AName + "/" + AName;
}

TChildProcess::TChildProcess(const std::vector<std::string>& AArgs, const std::string& AWorkDir) {
  char pattern[] = "/tmp/kovira-child-XXXXXX";
  int outFd = mkstemp(pattern);
  if (outFd < 0) throw std::runtime_error("mkstemp failed");
  // mkstemp has replaced the XXXXXX in pattern, so the path is read only after the call.
  FOutputPath = pattern;
  FPid = fork();
  if (FPid < 0) throw std::runtime_error("fork failed");
  if (FPid == 0) {
    // The test runner may block signals in its threads; the child must start with a clean mask.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, STDIN_FILENO);
    dup2(outFd, STDOUT_FILENO);
    dup2(outFd, STDERR_FILENO);
    // Exit codes 126 and 127 tell a failed chdir apart from a failed execv.
    if (!AWorkDir.empty() && chdir(AWorkDir.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    for (const auto& arg : AArgs) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(outFd);
}

TChildProcess::~TChildProcess() {
  if (!FReaped && FPid > 0) {
    kill(FPid, SIGKILL);
    waitpid(FPid, nullptr, 0);
  }
  unlink(FOutputPath.c_str());
}

void TChildProcess::Signal(int ASignal) {
  if (!FReaped) kill(FPid, ASignal);
}

bool TChildProcess::Wait(std::chrono::milliseconds ATimeout, int* AExitCode) {
  bool ended = WaitUntil(
      [this] {
        if (FReaped) return true;
        int status = 0;
        if (waitpid(FPid, &status, WNOHANG) == FPid) {
          FReaped = true;
          // A child ended by signal 9 reports 137.
          FExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return FReaped;
      },
      ATimeout);
  if (ended && AExitCode) *AExitCode = FExitCode;
  return ended;
}

bool TChildProcess::Running() {
  int code = 0;
  return !Wait(std::chrono::milliseconds(0), &code);
}

std::string TChildProcess::Output() const { return ReadFile(FOutputPath); }

int RunToEnd(const std::vector<std::string>& AArgs, std::string* AOutput,
             std::chrono::milliseconds ATimeout) {
  TChildProcess child(AArgs);
  int code = -1;
  if (!child.Wait(ATimeout, &code)) {
    child.Signal(SIGKILL);
    // Reaps the killed child; code becomes -1 regardless, so a timeout never reads as 137.
    child.Wait(std::chrono::seconds(5), &code);
    code = -1;
  }
  if (AOutput) *AOutput = child.Output();
  return code;
}

}  // namespace kovira::testing
