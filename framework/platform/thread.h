// Thread and event stand-ins shared by every long-lived thread of the services.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "framework/base/mutex.h"

namespace kovira {

// Base of every long-lived thread. The body runs Execute() on a thread created with a 4 MiB stack.
// A thread never starts from its own constructor: the creator calls Start() (or uses CreateThread below)
// once the whole constructor chain has returned, so Execute() never sees a half-built object.
// The creator owns the object: Terminate(), WaitFor(), then destroy it.
class TThread {
 public:
  static constexpr std::size_t kDefaultStackSize = 4u * 1024u * 1024u;

  explicit TThread(std::size_t AStackSize = kDefaultStackSize);
  virtual ~TThread();  // REQUIRES: the thread has ended (WaitFor) or was never started.

  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Starts the body. Throws std::system_error when the thread cannot be created. Call at most once.
  void Start();
  // Asks the body to end and wakes any SleepFor() in progress. Safe from any thread, any number of times.
  virtual void Terminate();
  bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
  // Blocks until the body has returned. Returns at once when never started. Safe to call twice.
  void WaitFor();
  bool Started() const { return FStarted; }
  bool Finished() const { return FFinished.load(std::memory_order_acquire); }

 protected:
  virtual void Execute() = 0;
  // Sleeps up to AMilliseconds or until Terminate(); answers Terminated().
  bool SleepFor(int AMilliseconds);

 private:
  static void* ThreadProc(void* AArg);

  std::size_t FStackSize;
  pthread_t FHandle{};
  bool FStarted = false;  // only the creator's thread touches it
  bool FJoined = false;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  TMutex FSleepLock;  // guards nothing but the wake-up of SleepFor
  TCondVar FSleepWake;
};

// Receives what escaped a thread's Execute: the thread's class name and the exception's message. The
// body ends there, the process goes on. Until one is set the report goes to standard error.
using TThreadErrorReporter = void (*)(const std::string& AThreadName, const std::string& AMessage);
void SetThreadErrorReporter(TThreadErrorReporter AReporter);

// Constructs a thread object and starts it after its constructor chain has completed.
template <class T, class... Args>
std::unique_ptr<T> CreateThread(Args&&... AArgs) {
  auto thread = std::make_unique<T>(std::forward<Args>(AArgs)...);
  thread->Start();
  return thread;
}

// The owner's end of a thread: ask it to stop, wait for it, free it. Nothing when AThread is empty.
template <class T>
void TerminateAndFree(std::unique_ptr<T>& AThread) {
  if (!AThread) return;
  AThread->Terminate();
  AThread->WaitFor();
  AThread.reset();
}

// Win32-style event object, as the services' wait loops expect it.
enum class TWaitResult { wrSignaled, wrTimeout, wrAbandoned, wrError };

class TEvent {
 public:
  explicit TEvent(bool AManualReset = false, bool AInitialState = false);
  void SetEvent();
  void ResetEvent();
  // Waits up to AMilliseconds (negative = forever). An automatic-reset event is reset by the wait it
  // releases.
  TWaitResult WaitFor(int AMilliseconds);

 private:
  const bool FManualReset;
  TMutex FLock;
  TCondVar FCond;
  bool FSignaled GUARDED_BY(FLock);
};

}  // namespace kovira
