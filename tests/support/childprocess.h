// Runs one of the built programs as a child process, the way an operator would, for end-to-end tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/waituntil.h"

namespace kovira::testing {

// Path of a built program ("tervik", "pelmor", "dunvel") in the build tree.
std::string ProgramPath(const std::string& AName);

class TChildProcess {
 public:
  // Starts AArgs[0] with the rest as arguments, in AWorkDir (empty = current), standard output and error
  // captured to a file, standard input from /dev/null. Inherits the current environment.
  TChildProcess(const std::vector<std::string>& AArgs, const std::string& AWorkDir = std::string());
  ~TChildProcess();  // kills the child when still running
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  pid_t Pid() const { return FPid; }
  void Signal(int ASignal);
  // Waits up to ATimeout for the child to end; true with AExitCode set (128+signal when killed).
  bool Wait(std::chrono::milliseconds ATimeout, int* AExitCode);
  bool Running();
  std::string Output() const;  // standard output and error so far

 private:
  pid_t FPid = -1;
  bool FReaped = false;
  int FExitCode = -1;
  std::string FOutputPath;
};

// Runs a program to its end (bounded by ATimeout) and answers its exit code and output.
int RunToEnd(const std::vector<std::string>& AArgs, std::string* AOutput,
             std::chrono::milliseconds ATimeout = std::chrono::seconds(20));

}  // namespace kovira::testing
