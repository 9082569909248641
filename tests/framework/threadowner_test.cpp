#include "framework/threadowner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "tests/support/childprocess.h"

namespace kovira {
namespace {

using namespace std::chrono_literals;

// A body that waits far longer than any test and, when it ends, checks that the derived object still exists:
// the handle must stop the thread before the derived destructor runs.
class TLongWaiter : public TThread {
 public:
  explicit TLongWaiter(std::shared_ptr<std::atomic<int>> AEndedAlive) : FEndedAlive(std::move(AEndedAlive)) {}
  ~TLongWaiter() override { FAlive = false; }

 protected:
  void Execute() override {
    while (!Terminated()) SleepFor(60000);
    *FEndedAlive = FAlive ? 1 : -1;
  }

 private:
  std::shared_ptr<std::atomic<int>> FEndedAlive;
  std::atomic<bool> FAlive{true};
};

TEST(OwnedThreadTest, HandleStopsAndJoinsBeforeTheObjectGoes) {
  auto endedAlive = std::make_shared<std::atomic<int>>(0);
  auto thread = StartThread<TLongWaiter>(endedAlive);
  EXPECT_TRUE(thread->Started());
  auto before = std::chrono::steady_clock::now();
  thread.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << "Terminate must cut the wait short";
  EXPECT_EQ(*endedAlive, 1) << "the body ended while its object was still whole";
}

// Ends by itself after AWork, or when terminated; at its end it reports to its owner's list, as executors
// and client handlers do.
class TWorkerOnce : public TThread {
 public:
  TWorkerOnce(std::chrono::milliseconds AWork, TThreadList<TWorkerOnce>* AList)
      : FWork(AWork), FList(AList) {}

 protected:
  void Execute() override {
    SleepFor(static_cast<int>(FWork.count()));
    if (FList) FList->Count();  // would deadlock if the list joined under its lock
  }

 private:
  std::chrono::milliseconds FWork;
  TThreadList<TWorkerOnce>* FList;
};

TEST(ThreadListTest, ReapsEndedThreadsAndClearStopsTheRest) {
  TThreadList<TWorkerOnce> list;
  TWorkerOnce* quick = list.Add(StartThread<TWorkerOnce>(0ms, &list));
  list.Add(StartThread<TWorkerOnce>(60000ms, &list));
  list.Add(StartThread<TWorkerOnce>(60000ms, &list));
  EXPECT_NE(quick, nullptr);
  ASSERT_TRUE(testing::WaitUntil([&] { return list.Reap() == 2; }, 5s)) << "the quick one is freed";

  int running = 0;
  list.ForEach([&](TWorkerOnce& AThread) { running += AThread.Finished() ? 0 : 1; });
  EXPECT_EQ(running, 2);

  auto before = std::chrono::steady_clock::now();
  list.Clear();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_EQ(list.Count(), 0u);
}

TEST(CondVarTest, TimedWaitAnswersThePredicate) {
  TMutex lock;
  TCondVar changed;
  bool ready = false;
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    TMutexLock guard(lock);
    ready = true;
    changed.NotifyAll();
  });
  {
    TMutexLock guard(lock);
    EXPECT_TRUE(changed.WaitFor(lock, 10s, [&] {
      lock.AssertHeld();
      return ready;
    }));
    EXPECT_FALSE(changed.WaitFor(lock, 10ms, [] { return false; })) << "a timed-out wait answers false";
  }
  setter.join();
}

}  // namespace
}  // namespace kovira
