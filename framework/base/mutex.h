// The lock types of the services: std::mutex (and, where many may go side by side, std::shared_mutex) with
// the annotations that let Clang check, at compile time, that every GUARDED_BY field is touched under its
// lock and that locks are taken in the declared order. Depends on the standard library only, so every layer
// may use it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "framework/base/threadannotations.h"

namespace kovira {

class CAPABILITY("mutex") TMutex {
 public:
  TMutex() = default;
  TMutex(const TMutex&) = delete;
  TMutex& operator=(const TMutex&) = delete;

  void Lock() ACQUIRE() { FMutex.lock(); }
  void Unlock() RELEASE() { FMutex.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return FMutex.try_lock(); }
  // Tells the analysis that the caller holds the lock where it cannot see it (a callback run under it).
  void AssertHeld() ASSERT_CAPABILITY(this) {}

 private:
  friend class TCondVar;
  std::mutex FMutex;
};

// Holds a TMutex for the life of the scope.
class SCOPED_CAPABILITY TMutexLock {
 public:
  explicit TMutexLock(TMutex& AMutex) ACQUIRE(AMutex) : FMutex(AMutex) { FMutex.Lock(); }
  ~TMutexLock() RELEASE() { FMutex.Unlock(); }
  TMutexLock(const TMutexLock&) = delete;
  TMutexLock& operator=(const TMutexLock&) = delete;

 private:
  TMutex& FMutex;
};

// A lock that many may hold at once for what they may do side by side, while what must run alone takes it
// whole. Holding it shared costs no system call until somebody takes it whole. Whoever comes to take it
// whole goes before those who come to share it after: std::shared_mutex lets new sharers in while one waits
// to take it whole, so with many threads taking turns at it, that one could wait as long as they go on.
class CAPABILITY("mutex") TSharedMutex {
 public:
  TSharedMutex() = default;
  TSharedMutex(const TSharedMutex&) = delete;
  TSharedMutex& operator=(const TSharedMutex&) = delete;

  void Lock() ACQUIRE() {
    ++FWholeWanted;
    FTurnstile.lock();  // sharers that come from now on wait here
    FMutex.lock();      // until those that hold it already have let go
  }
  void Unlock() RELEASE() {
    FMutex.unlock();
    --FWholeWanted;
    FTurnstile.unlock();
  }
  void LockShared() ACQUIRE_SHARED() {
    if (FWholeWanted.load() != 0) {
      FTurnstile.lock();
      FTurnstile.unlock();
    }
    FMutex.lock_shared();
  }
  void UnlockShared() RELEASE_SHARED() { FMutex.unlock_shared(); }

 private:
  std::shared_mutex FMutex;
  std::mutex FTurnstile;  // held by whoever takes FMutex whole, from before it waits until it lets go
  std::atomic<int> FWholeWanted{0};  // threads taking it whole or waiting to
};

// Holds a TSharedMutex shared for the life of the scope.
class SCOPED_CAPABILITY TSharedLock {
 public:
  explicit TSharedLock(TSharedMutex& AMutex) ACQUIRE_SHARED(AMutex) : FMutex(AMutex) { FMutex.LockShared(); }
  ~TSharedLock() RELEASE() { FMutex.UnlockShared(); }
  TSharedLock(const TSharedLock&) = delete;
  TSharedLock& operator=(const TSharedLock&) = delete;

 private:
  TSharedMutex& FMutex;
};

// Holds a TSharedMutex whole, alone, for the life of the scope.
class SCOPED_CAPABILITY TExclusiveLock {
 public:
  explicit TExclusiveLock(TSharedMutex& AMutex) ACQUIRE(AMutex) : FMutex(AMutex) { FMutex.Lock(); }
  ~TExclusiveLock() RELEASE() { FMutex.Unlock(); }
  TExclusiveLock(const TExclusiveLock&) = delete;
  TExclusiveLock& operator=(const TExclusiveLock&) = delete;

 private:
  TSharedMutex& FMutex;
};

// A condition variable for a TMutex the caller already holds; it is held again when a wait returns.
// Predicates run under the lock, which the analysis cannot see inside a lambda: begin them with
// AMutex.AssertHeld().
class TCondVar {
 public:
  void NotifyOne() { FCond.notify_one(); }
  void NotifyAll() { FCond.notify_all(); }

  void Wait(TMutex& AMutex) REQUIRES(AMutex) {
    std::unique_lock<std::mutex> lock(AMutex.FMutex, std::adopt_lock);
    FCond.wait(lock);
    lock.release();
  }
  // Waits until APredicate holds (checked under the lock); answers it.
  template <class Predicate>
  void Wait(TMutex& AMutex, Predicate APredicate) REQUIRES(AMutex) {
    while (!APredicate()) Wait(AMutex);
  }
  // Waits until APredicate holds or ATimeout has passed; answers the predicate's last value.
  template <class Rep, class Period, class Predicate>
  bool WaitFor(TMutex& AMutex, std::chrono::duration<Rep, Period> ATimeout, Predicate APredicate)
      REQUIRES(AMutex) {
    return WaitUntil(AMutex, std::chrono::steady_clock::now() + ATimeout, APredicate);
  }
  template <class Clock, class Duration, class Predicate>
  bool WaitUntil(TMutex& AMutex, std::chrono::time_point<Clock, Duration> ADeadline, Predicate APredicate)
      REQUIRES(AMutex) {
    std::unique_lock<std::mutex> lock(AMutex.FMutex, std::adopt_lock);
    bool result = FCond.wait_until(lock, ADeadline, APredicate);
    lock.release();
    return result;
  }

 private:
  std::condition_variable FCond;
};

}  // namespace kovira
