// A lock with a bounded wait, for the sending connection that the worker and API requests share.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kovira::tervik {

// A lock that a waiter may give up on after a time (a std::timed_mutex, built on a condition variable so that
// ThreadSanitizer sees its ordering: the timed lock of glibc's mutex is invisible to it). Meets Lockable.
class TTimedLock {
 public:
  void lock();
  bool try_lock();
  bool try_lock_for(std::chrono::milliseconds ATimeout);
  void unlock();

 private:
  std::mutex FLock;  // guards FHeld
  std::condition_variable FFree;
  bool FHeld = false;
};

}  // namespace kovira::tervik
