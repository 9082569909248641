// The call time-out of connections (TFbConnection::SetCallTimeout): one thread per process that aborts the
// connections whose current call has run past its deadline.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "fbclient/fbapi.h"

namespace kovira {
namespace fb {

namespace {

using TClock = std::chrono::steady_clock;

class TWatchdog {
 public:
  static TWatchdog& Instance() {
    // Never destroyed: connections may still make calls while the process exits.
    static TWatchdog* const Watchdog = new TWatchdog;
    return *Watchdog;
  }

  void Arm(TFbConnection::TImpl* AConnection, TClock::time_point ADeadline) {
    std::lock_guard<std::mutex> Guard(FLock);
    FDeadlines[AConnection] = ADeadline;
    if (!FThread.joinable()) FThread = std::thread([this] { Run(); });
    // Deadlines are mostly later than the one the thread sleeps until; waking it for each call would cost a
    // context switch per call.
    if (ADeadline < FSleepingUntil) FChanged.notify_all();
  }

  // Returns once the watchdog no longer touches AConnection: an abort of it that has begun has ended.
  void Disarm(TFbConnection::TImpl* AConnection) {
    std::unique_lock<std::mutex> Lock(FLock);
    FDeadlines.erase(AConnection);
    FFired.wait(Lock, [&] { return FFiring != AConnection; });
  }

 private:
  TWatchdog() = default;

  void Run() {
    std::unique_lock<std::mutex> Lock(FLock);
    for (;;) {
      TClock::time_point Now = TClock::now();
      TFbConnection::TImpl* Expired = nullptr;
      TClock::time_point Earliest = TClock::time_point::max();
      for (const auto& [Connection, Deadline] : FDeadlines) {
        if (Deadline <= Now) {
          Expired = Connection;
          break;
        }
        Earliest = std::min(Earliest, Deadline);
      }
      if (Expired) {
        FDeadlines.erase(Expired);
        FFiring = Expired;
        Lock.unlock();
        Expired->Abort(TFbConnection::TImpl::asTimedOut);
        Lock.lock();
        FFiring = nullptr;
        FFired.notify_all();
        continue;
      }
      // With nothing to watch, sleep until the last deadline seen anyway: calls that come and go in the
      // meantime then cost no wake-up.
      if (Earliest == TClock::time_point::max() && FSleepingUntil > Now) Earliest = FSleepingUntil;
      FSleepingUntil = Earliest;
      if (Earliest == TClock::time_point::max())
        FChanged.wait(Lock);
      else
        FChanged.wait_until(Lock, Earliest);
    }
  }

  std::mutex FLock;  // guards everything below
  std::condition_variable FChanged;
  std::condition_variable FFired;
  std::map<TFbConnection::TImpl*, TClock::time_point> FDeadlines;  // connections in a watched call
  TFbConnection::TImpl* FFiring = nullptr;                         // being aborted right now
  TClock::time_point FSleepingUntil = TClock::time_point::max();
  std::thread FThread;  // started at the first call watched; runs for the rest of the process
};

}  // namespace

TCallScope::TCallScope(TFbConnection::TImpl* AConnection) : FConnection(AConnection) {
  if (!FConnection) return;
  if (FConnection->CallDepth++ == 0 && FConnection->CallTimeoutMs > 0) {
    TWatchdog::Instance().Arm(FConnection,
                              TClock::now() + std::chrono::milliseconds(FConnection->CallTimeoutMs));
    FArmed = true;
  }
}

TCallScope::~TCallScope() {
  if (!FConnection) return;
  --FConnection->CallDepth;
  if (FArmed) TWatchdog::Instance().Disarm(FConnection);
}

}  // namespace fb
}  // namespace kovira
