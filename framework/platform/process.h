// Starting programs that must outlive the process that starts them, and asking whether a process lives.
#pragma once

#include <string>
#include <vector>

namespace kovira {

// Starts AProgram (a path, not looked up in PATH) with AArgs as argv[1..] in the folder AWorkDir, detached:
// in a session of its own, not a child of this process (nothing here has to wait for it), stdin, stdout
// and stderr on /dev/null, no other descriptor of this process open in it, every signal unblocked and at
// its default action, and this process's environment. Returns once the program has been executed; its
// process id goes to APid. False with AError set when it could not be started (missing program, folder
// that cannot be entered, no processes left).
bool StartDetachedProcess(const std::string& AProgram, const std::vector<std::string>& AArgs,
                          const std::string& AWorkDir, int* APid = nullptr, std::string* AError = nullptr);

// Runs AProgram set up as StartDetachedProcess does, but as a child of this process, and waits up to
// ATimeoutMs for it to end. Answers its exit code (128 + signal when a signal ended it), or -1 with AError
// set when it could not be started or did not end in time (it is killed then).
int RunProgramAndWait(const std::string& AProgram, const std::vector<std::string>& AArgs,
                      const std::string& AWorkDir, int ATimeoutMs, std::string* AError = nullptr);

// True while the process exists and has not ended; a process that has ended but was not yet collected by
// its parent counts as ended.
bool ProcessRunning(int APid);

// The full path of a program found through PATH as a shell would find it; empty when there is none.
std::string FindProgramInPath(const std::string& AName);

}  // namespace kovira
