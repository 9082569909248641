#include "tervik/timedlock.h"

namespace kovira::tervik {

void TTimedLock::lock() {
  std::unique_lock<std::mutex> lock(FLock);
  FFree.wait(lock, [this] { return !FHeld; });
  FHeld = true;
}

bool TTimedLock::try_lock() {
  std::lock_guard<std::mutex> guard(FLock);
  if (FHeld) return false;
  FHeld = true;
  return true;
}

bool TTimedLock::try_lock_for(std::chrono::milliseconds ATimeout) {
  std::unique_lock<std::mutex> lock(FLock);
  if (!FFree.wait_for(lock, ATimeout, [this] { return !FHeld; })) return false;
  FHeld = true;
  return true;
}

void TTimedLock::unlock() {
  {
    std::lock_guard<std::mutex> guard(FLock);
    FHeld = false;
  }
  FFree.notify_one();
}

}  // namespace kovira::tervik
