// A lock that a waiter can give up on after a time (for a connection that requests share with a worker and
// must not wait for without bound), as a capability the thread-safety analysis checks.
#pragma once

#include <chrono>
#include <mutex>

#include "framework/base/mutex.h"

namespace kovira {

// Built on a condition variable: ThreadSanitizer does not see glibc's timed mutex lock.
class CAPABILITY("mutex") TTimedLock {
 public:
  TTimedLock() = default;
  TTimedLock(const TTimedLock&) = delete;
  TTimedLock& operator=(const TTimedLock&) = delete;

  void Lock() ACQUIRE() EXCLUDES(FState);
  // Waits up to ATimeout for the lock; answers whether it was taken.
  bool TryLockFor(std::chrono::milliseconds ATimeout) TRY_ACQUIRE(true) EXCLUDES(FState);
  void Unlock() RELEASE() EXCLUDES(FState);
  // Tells the analysis that the caller holds the lock where it cannot see it (a body run under it).
  void AssertHeld() ASSERT_CAPABILITY(this) {}

 private:
  TMutex FState;
  TCondVar FFree;
  bool FHeld GUARDED_BY(FState) = false;
};

// Holds a TTimedLock for the life of the scope.
class SCOPED_CAPABILITY TTimedLockGuard {
 public:
  explicit TTimedLockGuard(TTimedLock& ALock) ACQUIRE(ALock) : FLock(ALock) { FLock.Lock(); }
  // Takes over a lock the caller has taken (TryLockFor).
  TTimedLockGuard(TTimedLock& ALock, std::adopt_lock_t) REQUIRES(ALock) : FLock(ALock) {}
  ~TTimedLockGuard() RELEASE() { FLock.Unlock(); }
  TTimedLockGuard(const TTimedLockGuard&) = delete;
  TTimedLockGuard& operator=(const TTimedLockGuard&) = delete;

 private:
  TTimedLock& FLock;
};

}  // namespace kovira
