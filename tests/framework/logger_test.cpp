#include "framework/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "framework/platform/paths.h"
#include "framework/platform/thread.h"
#include "tests/support/scratchhome.h"

namespace kovira {
namespace {

using testing::ReadFile;
using testing::TScratchHome;

TEST(LoggerTest, LineFormatLevelsAndAppend) {
  TScratchHome home;
  std::string pd = home.SetFolder("ProgramData");
  std::string path = pd + "/Kovira/Logs/unit.log";
  testing::WriteFile(path, "earlier line\r\n");
  {
    TThreadSafeLogger logger("unit.log");
    ASSERT_TRUE(logger.Enabled());
    EXPECT_EQ(logger.FilePath(), path);
    logger.Log(llDebug, "d");
    logger.Log(llInfo, "Daemon started, PID=4120");
    logger.Log(llWarn, "w");
    logger.Log(llError, "e");
    logger.Log(static_cast<TLogLevel>(7), "odd level");
    logger.Log(llInfo, "");
    logger.LogFmt(llInfo, "%s has %d items", std::string("list"), 3);
  }
  std::string text = ReadFile(path);
  ASSERT_EQ(text.rfind("earlier line\r\n", 0), 0u) << "an existing log is continued, not replaced";
  std::vector<std::string> expected = {
      "[DEBUG] d", "[INFO ] Daemon started, PID=4120", "[WARN ] w", "[ERROR] e", "[] odd level",
      "[INFO ] ",  "[INFO ] list has 3 items"};
  std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )");
  std::size_t pos = std::string("earlier line\r\n").size();
  for (const auto& tail : expected) {
    std::size_t eol = text.find("\r\n", pos);
    ASSERT_NE(eol, std::string::npos);
    std::string line = text.substr(pos, eol - pos);
    EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    EXPECT_EQ(line.substr(24), tail);
    pos = eol + 2;
  }
  EXPECT_EQ(pos, text.size());
}

TEST(LoggerTest, FolderOrderFallsBackAndCreatesParents) {
  TScratchHome home;
  testing::WriteFile(home.Root() + "/blocker", "x");
  // ProgramData points below a regular file, so its folder cannot be made; or it is empty, which must
  // not mean /Kovira/Logs at the root. Either way the executable's "Logs" folder is the next candidate.
  for (const std::string& programData : {home.Root() + "/blocker/sub", std::string()}) {
    SCOPED_TRACE("ProgramData=" + programData);
    setenv("ProgramData", programData.c_str(), 1);
    std::string local = home.SetFolder("LOCALAPPDATA");
    TThreadSafeLogger logger("fallback-test.log");
    ASSERT_TRUE(logger.Enabled());
    EXPECT_EQ(logger.FilePath(), ExeDir() + "Logs/fallback-test.log");
    std::remove(logger.FilePath().c_str());
    ::rmdir((ExeDir() + "Logs").c_str());  // only when the test made it and nothing else is in it
  }
}

TEST(LoggerTest, AbsoluteSettingIsUsedAsItStands) {
  TScratchHome home;
  home.UnsetAll();
  std::string path = home.Root() + "/deep/er/own.log";
  TThreadSafeLogger logger(path);
  ASSERT_TRUE(logger.Enabled());
  EXPECT_EQ(logger.FilePath(), path);
}

TEST(LoggerTest, LinesFromManyThreadsNeverInterleave) {
  TScratchHome home;
  std::string pd = home.SetFolder("ProgramData");
  {
    TThreadSafeLogger logger("threads.log");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < 200; ++i)
          logger.LogFmt(llInfo, "thread %d line %d %s", t, i, std::string(100, 'x'));
      });
    for (auto& thread : threads) thread.join();
  }
  std::string text = ReadFile(pd + "/Kovira/Logs/threads.log");
  std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[INFO \] thread \d line \d+ x{100}\r\n)");
  auto begin = std::sregex_iterator(text.begin(), text.end(), line);
  std::size_t covered = 0, count = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) covered += it->length(), ++count;
  EXPECT_EQ(count, 1600u);
  EXPECT_EQ(covered, text.size());
}

// The log reaches the process's file-size limit (as a full disk would stop it): the process goes on,
// says so once on standard error, the line that crossed the limit is taken out again rather than left cut
// off, and once the file can grow again the log tells how much was lost. Runs in a child process, whose
// limit and standard error the test owns.
TEST(LoggerTest, FullFileNeverEndsTheProcessNorKeepsACutLine) {
  TScratchHome home;
  const std::string pd = home.SetFolder("ProgramData");
  const std::string errPath = home.Root() + "/stderr.txt";
  constexpr rlim_t kLimit = 3950;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0 || dup2(err, STDERR_FILENO) < 0) _exit(10);
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    const rlim_t hard = limit.rlim_max;
    limit.rlim_cur = kLimit;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(11);
    {
      TThreadSafeLogger logger("full.log");
      if (!logger.Enabled()) _exit(12);
      // 100 lines of 100 bytes: the limit would cut the 40th in the middle, the rest fail outright or would
      // be cut too, each with the line before it that tells of the loss.
      for (int i = 0; i < 100; ++i) logger.LogFmt(llInfo, "line %03d %s", i, std::string(57, 'x'));
      if (logger.DroppedLines() != 61) _exit(13);
      struct stat st {};
      if (::stat(logger.FilePath().c_str(), &st) != 0 || st.st_size != 3900) _exit(14);
      limit.rlim_cur = hard;
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(15);
      logger.Log(llInfo, "after the disk was cleaned up");
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  ASSERT_EQ(WEXITSTATUS(status), 0);

  const std::string err = ReadFile(errPath);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("cannot write to the log file \"" + pd + "/Kovira/Logs/full.log\": File too large"),
            std::string::npos)
      << err;

  const std::string text = ReadFile(pd + "/Kovira/Logs/full.log");
  EXPECT_EQ(text.find("line 039"), std::string::npos) << "the line that crossed the limit is taken out";
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )";
  const std::regex whole(
      "(" + stamp + R"(\[INFO \] line 0[0-3]\d x{57}\r\n){39})" + stamp +
      R"(\[WARN \] The log file could not be written for a while: 61 lines were lost\r\n)" + stamp +
      R"(\[INFO \] after the disk was cleaned up\r\n)");
  EXPECT_TRUE(std::regex_match(text, whole)) << text.substr(3800);
}

TEST(LoggerTest, SecondInitKeepsTheFirstLogger) {
  TScratchHome home;
  home.SetFolder("ProgramData");
  InitLogger("first.log");
  TThreadSafeLogger* first = FLogger;
  InitLogger("second.log");
  EXPECT_EQ(FLogger, first);
  EXPECT_EQ(ExtractFileName(FLogger->FilePath()), "first.log");
}

class TThrowingThread : public TThread {
 protected:
  void Execute() override { throw std::runtime_error("worker broke\r\nforged line"); }
};

TEST(LoggerTest, ExceptionEscapingAThreadIsLogged) {
  // The process-wide logger is made once; its file lives in the scratch home of the test that made it.
  if (FLogger != nullptr) GTEST_SKIP() << "needs a process of its own, as CTest runs every test";
  TScratchHome home;
  const std::string pd = home.SetFolder("ProgramData");
  InitLogger("threads-error.log");
  auto thread = CreateThread<TThrowingThread>();
  thread->WaitFor();
  EXPECT_TRUE(thread->Finished());
  const std::string text = ReadFile(FLogger->FilePath());
  EXPECT_NE(text.find("[ERROR] Unhandled exception in thread kovira::(anonymous namespace)::TThrowingThread: "
                      "worker broke\\r\\nforged line\r\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace kovira
