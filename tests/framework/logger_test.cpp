#include "framework/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <thread>
#include <vector>

#include "framework/platform/paths.h"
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
  // ProgramData points below a regular file, so its folder cannot be made; the executable's "Logs"
  // folder is the next candidate.
  testing::WriteFile(home.Root() + "/blocker", "x");
  setenv("ProgramData", (home.Root() + "/blocker/sub").c_str(), 1);
  std::string local = home.SetFolder("LOCALAPPDATA");
  TThreadSafeLogger logger("fallback-test.log");
  ASSERT_TRUE(logger.Enabled());
  EXPECT_EQ(logger.FilePath(), ExeDir() + "Logs/fallback-test.log");
  std::remove(logger.FilePath().c_str());
  ::rmdir((ExeDir() + "Logs").c_str());  // only when the test made it and nothing else is in it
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

TEST(LoggerTest, SecondInitKeepsTheFirstLogger) {
  TScratchHome home;
  home.SetFolder("ProgramData");
  InitLogger("first.log");
  TThreadSafeLogger* first = FLogger;
  InitLogger("second.log");
  EXPECT_EQ(FLogger, first);
  EXPECT_EQ(ExtractFileName(FLogger->FilePath()), "first.log");
}

}  // namespace
}  // namespace kovira
