// A lock with a bounded wait, for the sending connection that the worker and API requests share.
#pragma once

#include <chrono>

#include "framework/base/mutex.h"

namespace kovira::tervik {

// A lock that a waiter may give up on after a time (a std::timed_mutex, built on a condition variable so that
// ThreadSanitizer sees its ordering: the timed lock of glibc's mutex is invisible to it).
class CAPABILITY("mutex") TTimedLock {
 public:
  void Lock() ACQUIRE();
  bool TryLock() TRY_ACQUIRE(true);
  bool TryLockFor(std::chrono::milliseconds ATimeout) TRY_ACQUIRE(true);
  void Unlock() RELEASE();

 private:
  TMutex FLock;
  TCondVar FFree;
  bool FHeld GUARDED_BY(FLock) = false;
};

// Holds a TTimedLock for the life of the scope.
class SCOPED_CAPABILITY TTimedLockGuard {
 public:
  explicit TTimedLockGuard(TTimedLock& ALock) ACQUIRE(ALock) : FLock(ALock) { FLock.Lock(); }
  ~TTimedLockGuard() RELEASE() { FLock.Unlock(); }
  TTimedLockGuard(const TTimedLockGuard&) = delete;
  TTimedLockGuard& operator=(const TTimedLockGuard&) = delete;

 private:
  TTimedLock& FLock;
};

}  // namespace kovira::tervik
