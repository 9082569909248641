#include "framework/platform/appendfile.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scratchhome.h"

namespace kovira {
namespace {

// Line ALine of thread AThread: its name, then letters of its own, of a length that varies from line to line.
std::string LineOf(int AThread, int ALine) {
  const std::size_t length = static_cast<std::size_t>(AThread * 7919 + ALine * 104729) % 1500 + 1;
  return "t" + std::to_string(AThread) + "-" + std::to_string(ALine) + " " +
         std::string(length, static_cast<char>('a' + AThread)) + "\n";
}

// Threads append lines of many lengths to a file as it reaches its size limit (as a log does on a full disk),
// so that longer lines stop short and are taken out while shorter ones still fit, all at once: every append
// that answered success is in the file, once and whole, and nothing else is, not a piece of a line.
TEST(AppendFileTest, AppendsAtTheFileSizeLimitLeaveWholeLinesOnly) {
  testing::TScratchHome home;
  const std::string path = home.Root() + "/full.log";
  const std::string reportPath = home.Root() + "/written.txt";
  constexpr int kThreads = 8;
  constexpr int kLines = 1500;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The limit is the process's: a child of its own, whose threads all meet it.
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = 256 * 1024;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
    TAppendFile file;
    if (!file.Open(path)) _exit(11);
    std::vector<std::vector<int>> written(kThreads);
    std::vector<int> cut(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          bool wasCut = false;
          if (file.Append(LineOf(t, i), &wasCut) == 0) written[t].push_back(i);
          cut[t] += wasCut;
        }
      });
    for (auto& thread : threads) thread.join();
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
    std::ofstream report(reportPath);
    for (int t = 0; t < kThreads; ++t) {
      if (cut[t] != 0) _exit(12);
      for (int i : written[t]) report << LineOf(t, i);
    }
    report.close();
    _exit(report.good() ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  ASSERT_EQ(WEXITSTATUS(status), 0) << "10, 11: set-up; 12: a piece could not be taken out; 13: report";

  auto lines = [](const std::string& AText) {
    std::multiset<std::string> result;
    std::size_t start = 0;
    for (std::size_t end; (end = AText.find('\n', start)) != std::string::npos; start = end + 1)
      result.insert(AText.substr(start, end + 1 - start));
    EXPECT_EQ(start, AText.size()) << "a piece of a line at the end";
    return result;
  };
  const std::string text = testing::ReadFile(path);
  const std::multiset<std::string> reported = lines(testing::ReadFile(reportPath));
  EXPECT_GT(reported.size(), 0u);
  EXPECT_LT(reported.size(), std::size_t{kThreads * kLines}) << "the limit was never reached";
  EXPECT_LE(text.size(), 256u * 1024u);
  EXPECT_TRUE(lines(text) == reported)
      << "lines in the file: " << lines(text).size() << ", answered written: " << reported.size();
}

}  // namespace
}  // namespace kovira
