#include "framework/platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "tests/support/waituntil.h"

namespace kovira {
namespace {

namespace fs = std::filesystem;
using kovira::testing::WaitUntil;

std::string ReadProcFile(int APid, const std::string& AName) {
  std::ifstream in("/proc/" + std::to_string(APid) + "/" + AName, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string StatusField(int APid, const std::string& AField) {
  std::istringstream status(ReadProcFile(APid, "status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind(AField + ":", 0) == 0)
      return line.substr(line.find_first_not_of(" \t", AField.size() + 1));
  return std::string();
}

// Field 6 (session id) of /proc/<pid>/stat, counted after the parenthesised command name.
long SessionOf(int APid) {
  std::string stat = ReadProcFile(APid, "stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0;
  rest >> state >> ppid >> pgrp >> session;
  return session;
}

// What a service's process looks like when it starts its replacement: stop signals blocked, a descriptor
// open without close-on-exec, its own environment. None of that may leak into the started program except
// the environment.
TEST(StartDetachedProcess, StartsAProgramThatSharesNothingButTheEnvironment) {
  fs::path dir = fs::temp_directory_path() / ("kovira_process_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // A file of the test's own, deliberately without O_CLOEXEC: the started program must not hold it.
  const fs::path marker = dir / "inherited-marker";
  int leaked = ::open(marker.c_str(), O_RDONLY | O_CREAT, 0600);
  ASSERT_GE(leaked, 3);
  sigset_t stopSignals, previous;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);
  ::signal(SIGQUIT, SIG_IGN);
  ::setenv("KOVIRA_PROCESS_TEST", "passed on", 1);

  int pid = 0;
  std::string error;
  bool started = StartDetachedProcess("/bin/sleep", {"30"}, dir.string(), &pid, &error);

  ::signal(SIGQUIT, SIG_DFL);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(leaked);
  ASSERT_TRUE(started) << error;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(ProcessRunning(pid));

  EXPECT_NE(SessionOf(pid), SessionOf(::getpid()));
  EXPECT_NE(StatusField(pid, "PPid"), std::to_string(::getpid())) << "must not be a child of the starter";
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), dir);
  std::string environment = ReadProcFile(pid, "environ");
  EXPECT_NE(environment.find(std::string("KOVIRA_PROCESS_TEST=passed on") + '\0'), std::string::npos);
  EXPECT_EQ(StatusField(pid, "SigBlk"), "0000000000000000");
  EXPECT_EQ(StatusField(pid, "SigIgn"), "0000000000000000");

  // The program's own start-up may hold files of its own for a moment (locale data), so only what it
  // could have inherited is checked: the three standard ones on /dev/null, and never the marker.
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    const std::string fd = entry.path().filename().string();
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (ec) continue;  // closed while we looked
    EXPECT_NE(target, marker) << "descriptor " << fd << " was inherited";
    if (fd == "0" || fd == "1" || fd == "2") {
      EXPECT_EQ(target, "/dev/null") << "descriptor " << fd;
    }
  }
  for (const char* fd : {"0", "1", "2"})
    EXPECT_TRUE(fs::exists("/proc/" + std::to_string(pid) + "/fd/" + fd)) << "descriptor " << fd;

  ::kill(pid, SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return !ProcessRunning(pid); }, std::chrono::seconds(10)));
  ::unsetenv("KOVIRA_PROCESS_TEST");
  fs::remove_all(dir);
}

TEST(StartDetachedProcess, ReportsWhyAProgramCannotBeStarted) {
  struct TCase {
    std::string Program;
    std::string WorkDir;
    std::string ErrorPart;
  };
  const TCase cases[] = {
      {"/nonexistent/program", "/", "cannot execute /nonexistent/program"},
      {"/bin/true", "/nonexistent/folder", "cannot enter folder /nonexistent/folder"},
  };
  for (const auto& c : cases) {
    int pid = -1;
    std::string error;
    EXPECT_FALSE(StartDetachedProcess(c.Program, {}, c.WorkDir, &pid, &error)) << c.Program;
    EXPECT_NE(error.find(c.ErrorPart), std::string::npos) << error;
    EXPECT_EQ(pid, -1);
  }
}

TEST(RunProgramAndWait, AnswersTheExitCodeWithinItsTimeLimit) {
  struct TCase {
    std::string Program;
    std::vector<std::string> Args;
    int TimeoutMs;
    int Code;
    std::string ErrorPart;
  };
  const TCase cases[] = {
      {"/bin/sh", {"-c", "exit 3"}, 10000, 3, ""},
      {"/bin/sh", {"-c", "kill -TERM $$"}, 10000, 128 + SIGTERM, ""},
      {"/bin/sleep", {"30"}, 200, -1, "/bin/sleep did not end within 200 ms"},
      {"/nonexistent/program", {}, 10000, -1, "cannot execute /nonexistent/program"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(RunProgramAndWait(c.Program, c.Args, "/", c.TimeoutMs, &error), c.Code) << c.Program;
    if (!c.ErrorPart.empty()) {
      EXPECT_NE(error.find(c.ErrorPart), std::string::npos) << error;
    }
  }
}

// The upgrade waits for the old service to end; a parent that has not collected it yet must not make it
// wait forever.
TEST(ProcessRunning, CountsAnUncollectedProcessAsEnded) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_TRUE(ProcessRunning(child));
  ::kill(child, SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return !ProcessRunning(child); }, std::chrono::seconds(10)));
  EXPECT_EQ(ReadProcFile(child, "stat").empty(), false) << "still there as a zombie until collected";
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_FALSE(ProcessRunning(child));
  EXPECT_FALSE(ProcessRunning(0));
}

}  // namespace
}  // namespace kovira
