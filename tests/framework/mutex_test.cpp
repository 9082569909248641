#include "framework/base/mutex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace kovira {
namespace {

using namespace std::chrono_literals;

// Threads take the lock shared one after another without a pause, each for a system call, as connection
// threads append their log lines under load: one that comes to take it whole gets it, time after time,
// while they go on.
TEST(SharedMutexTest, TakingItWholeIsNotHeldOffBySharersThatKeepComing) {
  TSharedMutex lock;
  const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(sink, 0);
  std::atomic<bool> done{false};
  std::atomic<long> shared{0};
  std::vector<std::thread> sharers;
  for (int i = 0; i < 16; ++i)
    sharers.emplace_back([&] {
      while (!done.load()) {
        TSharedLock hold(lock);
        (void)!::write(sink, "line\n", 5);
        ++shared;
      }
    });
  auto whole = std::async(std::launch::async, [&] {
    for (int i = 0; i < 20; ++i) {
      // Each time with the sharers under way again.
      for (const long before = shared.load(); shared.load() < before + 100 && !done.load();)
        std::this_thread::yield();
      TExclusiveLock alone(lock);
    }
  });
  // Far beyond what twenty turns take on a loaded machine; the sharers never stop by themselves.
  const bool gotIt = whole.wait_for(60s) == std::future_status::ready;
  done = true;
  for (auto& sharer : sharers) sharer.join();
  ::close(sink);
  EXPECT_TRUE(gotIt) << "taking it whole waited while the sharers went on";
}

}  // namespace
}  // namespace kovira
