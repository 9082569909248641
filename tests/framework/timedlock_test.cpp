#include "framework/base/timedlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/waituntil.h"

namespace kovira {
namespace {

using namespace std::chrono_literals;

// A request that cannot have the connection within its wait gives up; once the holder lets go, a waiter
// gets it, whether it waits without bound or for a time.
TEST(TimedLockTest, AWaiterGivesUpWhileHeldAndGetsTheLockOnceFree) {
  TTimedLock lock;
  std::atomic<int> stage{0};
  std::thread holder([&] {
    TTimedLockGuard guard(lock);
    stage = 1;
    while (stage.load() != 2) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return stage.load() == 1; }, 5s));
  EXPECT_FALSE(lock.TryLockFor(20ms)) << "held by another thread";

  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    TTimedLockGuard guard(lock);
    waited = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(waited.load()) << "Lock waits while the lock is held";
  stage = 2;
  holder.join();
  waiter.join();
  EXPECT_TRUE(waited.load());

  if (!lock.TryLockFor(0ms)) {
    ADD_FAILURE() << "free again, yet not taken";
    return;
  }
  TTimedLockGuard adopted(lock, std::adopt_lock);
}

}  // namespace
}  // namespace kovira
