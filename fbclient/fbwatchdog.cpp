// The call time-out of connections (TFbConnection::SetCallTimeout): one thread per process that aborts the
// connections whose current call has run past its deadline.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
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

  void Arm(TFbConnection::TImpl* AConnection, TClock::time_point ADeadline) EXCLUDES(FLock) {
    TMutexLock Guard(FLock);
    FDeadlines[AConnection] = ADeadline;
    if (!FThread.joinable()) FThread = std::thread([this] { Run(); });
    // Deadlines are mostly later than the one the thread sleeps until; waking it for each call would cost a
    // context switch per call.
    if (ADeadline < FSleepingUntil) {
      ++FChanges;
      FChanged.NotifyAll();
    }
  }

  void Hasten(TFbConnection::TImpl* AConnection, TClock::time_point ADeadline) EXCLUDES(FLock) {
    TMutexLock Guard(FLock);
    auto It = FDeadlines.find(AConnection);
    if (It == FDeadlines.end() || It->second <= ADeadline) return;
    It->second = ADeadline;
    if (ADeadline < FSleepingUntil) {
      ++FChanges;
      FChanged.NotifyAll();
    }
  }

  // Returns once the watchdog no longer touches AConnection: an abort of it that has begun has ended.
  void Disarm(TFbConnection::TImpl* AConnection) EXCLUDES(FLock) {
    TMutexLock Guard(FLock);
    FDeadlines.erase(AConnection);
    FFired.Wait(FLock, [&] {
      FLock.AssertHeld();
      return FFiring != AConnection;
    });
  }

 private:
  TWatchdog() = default;

  // Runs for the rest of the process, holding FLock but while it aborts a connection or sleeps.
  void Run() EXCLUDES(FLock) {
    FLock.Lock();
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
        FLock.Unlock();
        Expired->TimeOut();
        FLock.Lock();
        FFiring = nullptr;
        FFired.NotifyAll();
        continue;
      }
      // With nothing to watch, sleep until the last deadline seen anyway: calls that come and go in the
      // meantime then cost no wake-up.
      if (Earliest == TClock::time_point::max() && FSleepingUntil > Now) Earliest = FSleepingUntil;
      FSleepingUntil = Earliest;
      // Until an earlier deadline comes in, or this one passes.
      const uint64_t Seen = FChanges;
      auto Changed = [&] {
        FLock.AssertHeld();
        return FChanges != Seen;
      };
      if (Earliest == TClock::time_point::max())
        FChanged.Wait(FLock, Changed);
      else
        FChanged.WaitUntil(FLock, Earliest, Changed);
    }
  }

  TMutex FLock;
  TCondVar FChanged;  // an earlier deadline came in (FChanges counts them)
  TCondVar FFired;
  // Connections in a watched call.
  std::map<TFbConnection::TImpl*, TClock::time_point> FDeadlines GUARDED_BY(FLock);
  TFbConnection::TImpl* FFiring GUARDED_BY(FLock) = nullptr;  // being aborted right now
  TClock::time_point FSleepingUntil GUARDED_BY(FLock) = TClock::time_point::max();
  uint64_t FChanges GUARDED_BY(FLock) = 0;
  // Started at the first call watched; runs for the rest of the process.
  std::thread FThread GUARDED_BY(FLock);
};

}  // namespace

TCallScope::TCallScope(TFbConnection::TImpl* AConnection, bool AAlwaysWatched) : FConnection(AConnection) {
  if (!FConnection) return;
  if (FConnection->CallDepth++ == 0 && (FConnection->CallTimeoutMs > 0 || AAlwaysWatched)) {
    TWatchdog::Instance().Arm(FConnection,
                              FConnection->CallTimeoutMs > 0
                                  ? TClock::now() + std::chrono::milliseconds(FConnection->CallTimeoutMs)
                                  : TClock::time_point::max());
    FArmed = true;
  }
}

TCallScope::~TCallScope() {
  if (!FConnection) return;
  --FConnection->CallDepth;
  if (FArmed) TWatchdog::Instance().Disarm(FConnection);
}

void HastenDeadline(TFbConnection::TImpl* AConnection, std::chrono::milliseconds ADelay) {
  TWatchdog::Instance().Hasten(AConnection, TClock::now() + ADelay);
}

}  // namespace fb
}  // namespace kovira
