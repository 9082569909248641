/*
 * Keeps the lock as a flag under a mutex: Lock and TryLockFor wait on the condition variable until
 * the flag is clear and then set it, and Unlock clears it.
 */
#include "framework/base/timedlock.h"

namespace kovira {

void TTimedLock::Lock() {
  TMutexLock guard(FState);
  FFree.Wait(FState, [this] {
    // Tells the analysis that FState is held inside the predicate, whose body it sees apart from
    // the guard.
    FState.AssertHeld();
    return !FHeld;
  });
  FHeld = true;
}

bool TTimedLock::TryLockFor(std::chrono::milliseconds ATimeout) {
  TMutexLock guard(FState);
  if (!FFree.WaitFor(FState, ATimeout, [this] {
        FState.AssertHeld();
        return !FHeld;
      }))
    return false;
  FHeld = true;
  return true;
}

void TTimedLock::Unlock() {
  {
    TMutexLock guard(FState);
    FHeld = false;
  }
  // Notified after the mutex is released, so the woken waiter need not block on it again.
  FFree.NotifyOne();
}

}  // namespace kovira
