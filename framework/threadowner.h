// Ownership of threads: a handle that stops its thread before the object goes, and a list for threads
// that end by themselves (replication executors, scanner client handlers) so that a stop can wait for them.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "framework/base/mutex.h"
#include "framework/platform/thread.h"

namespace kovira {

// Frees a thread the safe way: asks it to end (Terminate, which each class overrides to wake what its body
// waits on), joins it, and only then destroys it, so no derived destructor runs under a live body.
struct TThreadDeleter {
  void operator()(TThread* AThread) const {
    AThread->Terminate();
    AThread->WaitFor();
    delete AThread;
  }
};

// The owner's handle of a thread. Resetting or destroying it terminates, wakes and joins the thread first.
template <class T>
using TOwnedThread = std::unique_ptr<T, TThreadDeleter>;

// Constructs a thread and starts it once its whole constructor chain has returned. A failed start (the
// system refuses a thread) throws std::system_error and leaves nothing behind.
template <class T, class... Args>
TOwnedThread<T> StartThread(Args&&... AArgs) {
  TOwnedThread<T> thread(new T(std::forward<Args>(AArgs)...));
  thread->Start();
  return thread;
}

// Owns threads that end by themselves. The owner reaps the ended ones from time to time and clears the
// list when it stops; clearing terminates every thread first, then joins and frees each. Joins happen
// outside the list's lock, so an ending thread may still call its owner (and the owner this list).
template <class T>
class TThreadList {
 public:
  TThreadList() = default;
  ~TThreadList() { Clear(); }
  TThreadList(const TThreadList&) = delete;
  TThreadList& operator=(const TThreadList&) = delete;

  // Takes ownership of a started thread; answers it for the caller's own bookkeeping.
  T* Add(TOwnedThread<T> AThread) EXCLUDES(FLock) {
    T* raw = AThread.get();
    TMutexLock guard(FLock);
    FThreads.push_back(std::move(AThread));
    return raw;
  }

  // Frees every thread whose body has returned; answers how many are still listed.
  std::size_t Reap() EXCLUDES(FLock) {
    std::vector<TOwnedThread<T>> ended;
    std::size_t remaining;
    {
      TMutexLock guard(FLock);
      for (auto it = FThreads.begin(); it != FThreads.end();) {
        if ((*it)->Finished()) {
          ended.push_back(std::move(*it));
          it = FThreads.erase(it);
        } else {
          ++it;
        }
      }
      remaining = FThreads.size();
    }
    return remaining;  // `ended` joins and frees outside the lock
  }

  // Asks every listed thread to end without waiting for any.
  void TerminateAll() EXCLUDES(FLock) {
    TMutexLock guard(FLock);
    for (auto& thread : FThreads) thread->Terminate();
  }

  // Terminates every thread, then joins and frees each; threads added meanwhile go the same way.
  void Clear() EXCLUDES(FLock) {
    for (;;) {
      std::vector<TOwnedThread<T>> all;
      {
        TMutexLock guard(FLock);
        if (FThreads.empty()) return;
        all.swap(FThreads);
      }
      for (auto& thread : all) thread->Terminate();
      all.clear();
    }
  }

  std::size_t Count() EXCLUDES(FLock) {
    TMutexLock guard(FLock);
    return FThreads.size();
  }

  // Calls AFunction(T&) for every listed thread under the list's lock; AFunction must not use the list.
  template <class Function>
  void ForEach(Function AFunction) EXCLUDES(FLock) {
    TMutexLock guard(FLock);
    for (auto& thread : FThreads) AFunction(*thread);
  }

 private:
  TMutex FLock;
  std::vector<TOwnedThread<T>> FThreads GUARDED_BY(FLock);
};

}  // namespace kovira
