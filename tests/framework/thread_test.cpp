/*
 * Tests TThread and TEvent from thread.h. A thread built by CreateThread must run its body only
 * after construction has finished, on a stack of at least kDefaultStackSize, and must stop
 * promptly when terminated mid-sleep. A thread that never started must accept Terminate and
 * WaitFor. Events must honour automatic and manual reset and must wake a waiter when another
 * thread sets them.
 */
#include "framework/platform/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kovira {
namespace {

// Records what the body saw, to show it ran on a 4 MiB stack only after the constructor chain finished.
class TProbeThread : public TThread {
 public:
  // FValue is 0 until the constructor body sets 42, so a body run before construction finished
  // would record 0.
  TProbeThread() { FValue = 42; }
  // These are written by the thread's body and read by the test thread, hence atomic; StackSize
  // stays 0 until Execute has measured the stack, and the test waits on that.
  std::atomic<int> SeenValue{0};
  std::atomic<std::size_t> StackSize{0};
  std::atomic<int> Loops{0};

 protected:
  void Execute() override {
    SeenValue = FValue;
    pthread_attr_t attr;
    // pthread_getattr_np reads the attributes of the running thread, so the size is the stack
    // actually in use.
    pthread_getattr_np(pthread_self(), &attr);
    std::size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    StackSize = size;
    while (!Terminated()) {
      ++Loops;
      SleepFor(10000);  // a long sleep: Terminate must cut it short
    }
  }

 private:
  int FValue = 0;
};

TEST(ThreadTest, StartsAfterConstructionWithBigStackAndStopsPromptly) {
  auto thread = CreateThread<TProbeThread>();
  while (thread->StackSize == 0) std::this_thread::yield();
  EXPECT_EQ(thread->SeenValue, 42);
  // GE rather than EQ leaves room for a stack larger than requested.
  EXPECT_GE(thread->StackSize, TThread::kDefaultStackSize);
  EXPECT_FALSE(thread->Finished());
  auto before = std::chrono::steady_clock::now();
  thread->Terminate();
  thread->WaitFor();
  // With SleepFor(10000) in the loop, a join within 5 s is only possible if Terminate interrupts
  // the sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_TRUE(thread->Finished());
  thread->WaitFor();  // a second wait returns at once
}

// Built directly, not through CreateThread, so it never starts; Terminate and WaitFor must return
// without blocking.
TEST(ThreadTest, NeverStartedThreadIsSafeToWaitAndDestroy) {
  TProbeThread thread;
  thread.Terminate();
  thread.WaitFor();
  EXPECT_FALSE(thread.Started());
}

TEST(EventTest, AutomaticAndManualReset) {
  // The first argument selects manual reset and the second the initial state, as the checks show:
  // this event starts signalled, and one successful wait clears it.
  TEvent autoEvent(false, true);
  EXPECT_EQ(autoEvent.WaitFor(0), TWaitResult::wrSignaled);
  EXPECT_EQ(autoEvent.WaitFor(10), TWaitResult::wrTimeout) << "an automatic event resets on release";

  TEvent manual(true, false);
  EXPECT_EQ(manual.WaitFor(10), TWaitResult::wrTimeout);
  manual.SetEvent();
  EXPECT_EQ(manual.WaitFor(0), TWaitResult::wrSignaled);
  EXPECT_EQ(manual.WaitFor(0), TWaitResult::wrSignaled) << "a manual event stays set";
  manual.ResetEvent();
  EXPECT_EQ(manual.WaitFor(0), TWaitResult::wrTimeout);

  // The default event is waited on with -1, which blocks until another thread's SetEvent, about 20
  // ms later.
  TEvent wake;
  std::thread setter([&wake] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    wake.SetEvent();
  });
  EXPECT_EQ(wake.WaitFor(-1), TWaitResult::wrSignaled);
  setter.join();
}

}  // namespace
}  // namespace kovira
