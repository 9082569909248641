/*
 * Builds the timed lock from a held flag under a mutex and condition variable: acquiring waits
 * until the flag is clear, then sets it, and releasing clears it and wakes one waiter.
 */
#include "tervik/timedlock.h"

namespace kovira::tervik {

void TTimedLock::Lock() {
  TMutexLock guard(FLock);
  FFree.Wait(FLock, [this] {
    FLock.AssertHeld();
    return !FHeld;
  });
  FHeld = true;
}

bool TTimedLock::TryLock() {
  TMutexLock guard(FLock);
  if (FHeld) return false;
  FHeld = true;
  return true;
}

bool TTimedLock::TryLockFor(std::chrono::milliseconds ATimeout) {
  TMutexLock guard(FLock);
  if (!FFree.WaitFor(FLock, ATimeout, [this] {
        FLock.AssertHeld();
        return !FHeld;
      }))
    return false;
  FHeld = true;
  return true;
}

void TTimedLock::Unlock() {
  {
    TMutexLock guard(FLock);
    FHeld = false;
  }
  // Notified after the mutex is released, so the woken waiter does not block on it at once.
  FFree.NotifyOne();
}

}  // namespace kovira::tervik
