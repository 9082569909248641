// The HTTP server's watch over slow clients. The library's time-out restarts at every byte, so a client
// that sends a header line or a body byte every few seconds would keep its connection (and whatever its
// body holds) for as long as it likes. One thread looks at every connection a few times a second and cuts
// off a request whose head is not in by its deadline, or whose body falls too far behind its pace or
// misses its own deadline, and a client that takes the answers sent to it too slowly. Where the kernel
// counts a connection's bytes, the watch also keeps its idle time-out, counted from what the client sends
// and takes rather than from the library's last write. And since a client may simply open new connections
// as its old ones are cut off, a connection that only waits for a request's head gives its slot up when a
// new one needs it.
#include <linux/sockios.h>  // SIOCOUTQ
#include <linux/tcp.h>      // the kernel's tcp_info: the C library's lacks the counts of bytes
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>
#include <vector>

#include "framework/base/strutils.h"
#include "framework/platform/httpserverimpl.h"

namespace kovira {

using namespace httpserverdetail;

namespace {

long long MillisecondsBetween(Clock::time_point AFrom, Clock::time_point ATo) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(ATo - AFrom).count();
}

// Whether the client's FIN has come in, by the kernel's numbers for a socket's state (as /proc/net/tcp
// shows them): CLOSE_WAIT, LAST_ACK, CLOSING. The C library's names for them clash with the kernel's
// header, which alone has the counts of bytes.
bool ClientClosed(uint8_t AState) { return AState == 8 || AState == 9 || AState == 11; }

}  // namespace

namespace httpserverdetail {

bool ReadSocketCounts(int AFd, TSocketCounts& ACounts) {
  tcp_info info{};
  socklen_t size = sizeof info;
  int queued = 0;
  if (getsockopt(AFd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received ||
      ioctl(AFd, SIOCOUTQ, &queued) != 0)
    return false;
  // The kernel counts the client's FIN as a byte received: one that closed its side without a word sent
  // nothing.
  ACounts.Received = info.tcpi_bytes_received;
  if (ClientClosed(info.tcpi_state) && ACounts.Received > 0) --ACounts.Received;
  ACounts.Taken = info.tcpi_bytes_acked;
  ACounts.Owed = queued > 0 ? static_cast<uint64_t>(queued) : 0;
  return true;
}

void ResetWhenClosed(int AFd) {
  const linger reset{1, 0};
  setsockopt(AFd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

std::string TWatchedConnection::SlowBodyLine(Clock::time_point ANow) const {
  return Format("HTTP request body from %s came too slowly (%zu bytes in %lld s); refused with 408",
                LogInput(ClientIP), Received, MillisecondsBetween(Since, ANow) / 1000);
}

}  // namespace httpserverdetail

// Its loop runs in TImpl::Watch, on objects without virtual functions: under UndefinedBehaviorSanitizer
// each look at this object's members checks its dynamic type, which takes a descriptor, and the watch
// must go on when a flood has taken them all.
class THttpServer::TImpl::TSlowClientWatch : public TThread {
 public:
  explicit TSlowClientWatch(TImpl& AOwner) : FOwner(AOwner) {}
  ~TSlowClientWatch() override {
    Terminate();
    WaitFor();
  }
  void Terminate() override {
    FStop.End();
    TThread::Terminate();
  }

 protected:
  void Execute() override { FOwner.Watch(FStop); }

 private:
  TImpl& FOwner;  // outlives the watch: the stop ends it before the server's state goes
  TWatchStop FStop;
};

void THttpServer::TImpl::Watch(TWatchStop& AStop) {
  std::vector<std::pair<std::string, std::string>> reports;
  while (!AStop.Wait(std::chrono::milliseconds(kWatchTickMilliseconds))) {
    {
      TMutexLock lock(FWatchLock);
      const auto now = Clock::now();
      for (TWatchedConnection* connection : FWatched) {
        std::string line = CutWhenLate(*connection, now);
        if (!line.empty()) reports.emplace_back(connection->ClientIP, std::move(line));
      }
    }
    // The log is written without the set held: connections open and close meanwhile.
    for (const auto& [address, line] : reports) ReportSlowClient(address, line);
    reports.clear();
  }
}

std::unique_ptr<TThread> THttpServer::TImpl::CreateWatch() {
  auto watch = std::make_unique<TSlowClientWatch>(*this);
  watch->Start();
  return watch;
}

std::string THttpServer::TImpl::CutWhenLate(TWatchedConnection& AConnection, Clock::time_point ANow) {
  TMutexLock lock(AConnection.Lock);
  if (AConnection.Phase == TWatchedConnection::cpCut) return std::string();
  TSocketCounts counts;
  const bool counted = AConnection.Counted && ReadSocketCounts(AConnection.Fd, counts);
  if (counted) {
    std::string notTaking = CutWhenNotTaking(AConnection, ANow, counts);
    if (!notTaking.empty()) return notTaking;
  }
  if (AConnection.Phase == TWatchedConnection::cpHead) {
    if (AConnection.Answering) {
      // Its next head is due once its client has taken the answer: on a slow link a large one takes long
      // after it was handed to the kernel, and the client sends nothing meanwhile. Counted from the last
      // look that found some of it still untaken (or from the answer, when none did).
      if (counted && counts.Owed > 0) {
        AConnection.Since = ANow;
        return std::string();
      }
      AConnection.Answering = false;
      if (counted) AConnection.ReceivedBefore = AConnection.ReceivedSeen = counts.Received;
      AConnection.LastReceived = AConnection.Since;
    }
    const unsigned bound = Options.HeadTimeoutSeconds;
    if (bound != 0 && ANow - AConnection.Since >= std::chrono::seconds(bound)) {
      // A connection that sent nothing since it began to wait is an idle one, closed as such; one that
      // kept sending is the client this bound is for.
      if (!CutWaitingHead(AConnection, counted ? &counts : nullptr)) return std::string();
      return Format("HTTP request from %s: its line and headers were not in within %u s; connection closed",
                    LogInput(AConnection.ClientIP), bound);
    }
    // The library's idle time-out is off for it: a connection that sends nothing for as long is closed
    // here, without a word, as the library would.
    if (!counted || !WatchesIdle(AConnection) || Options.IdleTimeoutSeconds == 0) return std::string();
    if (counts.Received != AConnection.ReceivedSeen) {
      AConnection.ReceivedSeen = counts.Received;
      AConnection.LastReceived = ANow;
    } else if (ANow - AConnection.LastReceived >= std::chrono::seconds(Options.IdleTimeoutSeconds)) {
      Cut(AConnection, counts.Owed > 0);
    }
    return std::string();
  }
  if (AConnection.Phase != TWatchedConnection::cpBody) return std::string();
  if (ANow < AConnection.PaceDeadline && ANow < AConnection.Deadline) return std::string();
  // Its thread waits for bytes that do not come (or come in pieces too small to reach it): the answer is
  // written here, then the connection is shut, which ends that wait. A client that has not even taken what
  // was sent before would never read it.
  const bool owes = counted && counts.Owed > 0;
  if (!owes) {
    const std::string reply = RawReply(SlowBodyReply());
    (void)!::send(AConnection.Fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  Cut(AConnection, owes);
  return AConnection.SlowBodyLine(ANow);
}

std::string THttpServer::TImpl::CutWhenNotTaking(TWatchedConnection& AConnection, Clock::time_point ANow,
                                                 const TSocketCounts& ACounts) {
  if (!PaceBound()) return std::string();
  // What a client's own buffer holds is taken, read or not: only a client that stops reading, or reads
  // slowly, leaves answers waiting here, and holds its connection and the memory they take.
  if (ACounts.Owed == 0) {
    AConnection.Owing = false;
    return std::string();
  }
  const uint64_t taken = ACounts.Taken;
  if (!AConnection.Owing) {
    AConnection.Owing = true;
    AConnection.OwingSince = ANow;
    AConnection.TakingDeadline = ANow + std::chrono::seconds(Options.BodySlackSeconds);
    AConnection.TakenBefore = AConnection.TakenSeen = taken;
    return std::string();
  }
  if (taken > AConnection.TakenSeen)
    AConnection.TakingDeadline = PaidFor(AConnection.TakingDeadline, taken - AConnection.TakenSeen, ANow);
  AConnection.TakenSeen = taken;
  if (ANow < AConnection.TakingDeadline) return std::string();
  Cut(AConnection, true);
  return Format("HTTP answers to %s were taken too slowly (%llu bytes in %lld s); connection closed",
                LogInput(AConnection.ClientIP),
                static_cast<unsigned long long>(taken - AConnection.TakenBefore),
                MillisecondsBetween(AConnection.OwingSince, ANow) / 1000);
}

bool THttpServer::TImpl::CutWaitingHead(TWatchedConnection& AConnection, const TSocketCounts* ACounts) {
  Cut(AConnection, ACounts != nullptr && ACounts->Owed > 0);
  return ACounts != nullptr && ACounts->Received > AConnection.ReceivedBefore;
}

void THttpServer::TImpl::Cut(TWatchedConnection& AConnection, bool AOwes) {
  AConnection.Phase = TWatchedConnection::cpCut;
  // The reset comes when its thread closes the socket.
  if (AOwes) ResetWhenClosed(AConnection.Fd);
  ::shutdown(AConnection.Fd, SHUT_RDWR);
}

bool THttpServer::TImpl::GiveWay(const std::string* AAddress, Clock::time_point ANow,
                                 std::pair<std::string, std::string>& AReport) {
  for (int attempt = 0; attempt < kGiveWayAttempts; ++attempt) {
    TWatchedConnection* oldest = nullptr;
    Clock::time_point since{};
    for (TWatchedConnection* connection : FWatched) {
      if (AAddress != nullptr && connection->ClientIP != *AAddress) continue;
      TMutexLock lock(connection->Lock);
      // One whose client is still taking its answer does not only wait: cutting it would cut the answer.
      if (connection->Phase != TWatchedConnection::cpHead || connection->Answering) continue;
      if (oldest == nullptr || connection->Since < since) {
        oldest = connection;
        since = connection->Since;
      }
    }
    if (oldest == nullptr) return false;
    TMutexLock lock(oldest->Lock);
    // Its head may have come in since it was picked: it is then admitted (its thread found it waiting no
    // longer) and keeps its slot. One that began to wait anew is no longer the one that waited longest.
    if (oldest->Phase != TWatchedConnection::cpHead || oldest->Answering || oldest->Since != since) continue;
    TSocketCounts counts;
    const bool counted = oldest->Counted && ReadSocketCounts(oldest->Fd, counts);
    const bool sent = CutWaitingHead(*oldest, counted ? &counts : nullptr);
    oldest->GaveWay = true;
    FSlots.Release(oldest->ClientIP);
    if (sent) {
      AReport.first = oldest->ClientIP;
      AReport.second = Format(
          "HTTP request from %s: its line and headers were not in after %lld s; connection "
          "closed to make room for another",
          LogInput(oldest->ClientIP), MillisecondsBetween(since, ANow) / 1000);
    }
    return true;
  }
  return false;
}

void THttpServer::TImpl::ReportSlowClient(const std::string& AAddress, const std::string& AText) {
  if (!EnterCallback()) return;  // the caller's logger may be gone once the stop has begun
  if (Options.LogRefusal) {
    try {
      Options.LogRefusal(AAddress, AText);
    } catch (...) {
      // Reporting must never take a connection down.
    }
  } else {
    uint64_t heldBack = 0;
    if (FSlowClientReports.Allow(heldBack)) {
      std::string line = AText;
      if (heldBack > 0)
        line += Format(" (%llu earlier lines left out)", static_cast<unsigned long long>(heldBack));
      Report(rlWarn, line);
    }
  }
  LeaveCallback();
}

}  // namespace kovira
