// The state the HTTP server's parts share: the server object behind THttpServer, the state of one request,
// and the helpers more than one part uses. Only the server's own units include it.
#pragma once

#include <microhttpd.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "framework/base/mutex.h"
#include "framework/platform/freememory.h"
#include "framework/platform/httpserver.h"
#include "framework/platform/thread.h"

namespace kovira {
namespace httpserverdetail {

using Clock = std::chrono::steady_clock;

enum TReportLevel { rlDebug = 0, rlInfo = 1, rlWarn = 2, rlError = 3 };

// The post processor's own buffer for one key or value piece; MHD requires at least 256 bytes.
constexpr std::size_t kPostBufferSize = 64u * 1024u;
// After a refusal in the middle of a body, what the client still sends is read and dropped for this long
// at most, so that it sees the reply instead of a reset, without letting it hold the thread.
constexpr int kLingerMilliseconds = 500;
constexpr std::size_t kLingerBytes = 4u << 20;
// While the process is out of file descriptors, the HTTP library's accept loop retries at once and
// forever; each failure it reports is followed by this pause.
constexpr int kAcceptFailurePauseMilliseconds = 100;
// The HTTP library's own messages and the refused-connection summary: so many lines per minute at most.
constexpr int kReportsPerMinute = 10;
// How often the watch over slow clients looks at every connection.
constexpr int kWatchTickMilliseconds = 200;
// While a body is watched for its pace, the library's own idle time-out (where it still runs) is pushed
// this far beyond it, so that a body that stops is answered 408 by the watch rather than dropped without a
// word.
constexpr unsigned kIdleBeyondPaceSeconds = 2;
// A connection that gave its slot up to a new one keeps its descriptor and thread until its thread has
// seen the socket shut and the library has cleaned it up: well under a millisecond, longer on a loaded
// machine. The library's own limits stand this far above ours (a quarter, at least 4), so that they never
// refuse a connection ours would take, and still bound what a flood of connections giving way to each
// other can hold at once.
inline unsigned WithRoomForLeaving(unsigned ALimit) {
  return ALimit == 0 ? 0 : ALimit + std::max(4u, ALimit / 4);
}
// How often a new connection looks again for one that waits, when each it picked had its request's head
// come in at that very moment (and so was admitted, not cut off).
constexpr int kGiveWayAttempts = 4;

// The client's address as dotted text (an IPv4 peer of a dual-stack socket too); empty when unknown.
std::string AddressText(const sockaddr* AAddress);
// AReply as it goes on the wire when it is written on the socket directly: status line, "Connection:
// close", its headers and body.
std::string RawReply(const THttpResponse& AReply);
// The answer to a body that came too slowly.
THttpResponse SlowBodyReply();
// What the kernel counts of one connection's socket.
struct TSocketCounts {
  uint64_t Received = 0;  // what has come in
  uint64_t Taken = 0;     // what the client has taken of what was sent (its own buffer holds it, read or not)
  uint64_t Owed = 0;      // what it has yet to take: sent and not acknowledged, or not sent yet
};
// The counts of the socket AFd; false when the kernel does not keep them (not TCP, or older than 4.2).
bool ReadSocketCounts(int AFd, TSocketCounts& ACounts);
// Makes the close of the socket AFd reset its connection, dropping what is still queued for the client:
// closed in order, the kernel would keep it for a client that no longer has a connection, long after the
// server stopped counting it against any limit.
void ResetWhenClosed(int AFd);

// What the watch over slow clients knows of one connection, from its opening until it is closed. The
// connection's own thread moves it from phase to phase as its requests go; the watch cuts off a
// connection whose request head or body is late, or whose client takes its answers too slowly, and a new
// connection cuts off one that only waits, to take its slot.
struct TWatchedConnection {
  enum TPhase {
    cpHead,     // waiting for a request's line and headers, since Since (once the last answer is taken)
    cpBody,     // a body arriving, within PaceDeadline and Deadline
    cpServing,  // the server's own turn (admission, handler, reply): only the pace of taking answers applies
    cpCut       // cut off (too slow, or giving way to a new connection): nothing more is taken
  };
  TWatchedConnection(int AFd, std::string AClientIP, bool ACounted, Clock::time_point ANow)
      : Fd(AFd), ClientIP(std::move(AClientIP)), Counted(ACounted), Since(ANow), LastReceived(ANow) {}

  const int Fd;
  const std::string ClientIP;
  // The kernel counts its bytes (ReadSocketCounts): the watch sees when its client has taken an answer, and
  // how long it has sent nothing.
  const bool Counted;
  TMutex Lock;
  TPhase Phase GUARDED_BY(Lock) = cpHead;
  // Its last answer is handed to the kernel but perhaps not yet taken: the head of its next request is not
  // due, nor is it only waiting, until its client has taken it.
  bool Answering GUARDED_BY(Lock) = false;
  Clock::time_point Since GUARDED_BY(Lock);
  // What had come in on the socket when it began to wait: a connection that sent nothing since is an idle
  // one, closed without a word when it is cut off.
  uint64_t ReceivedBefore GUARDED_BY(Lock) = 0;
  // What had come in at the watch's last look while it waited, and when that last grew (or the wait began).
  uint64_t ReceivedSeen GUARDED_BY(Lock) = 0;
  Clock::time_point LastReceived GUARDED_BY(Lock);
  Clock::time_point PaceDeadline GUARDED_BY(Lock){};
  Clock::time_point Deadline GUARDED_BY(Lock){};  // of the whole body; max() when it has none
  std::size_t Received GUARDED_BY(Lock) = 0;      // of the body so far
  // Cut off while it waited, so that a new connection could take its slot: no longer counted against the
  // limits, though still open until its thread has closed it.
  bool GaveWay GUARDED_BY(Lock) = false;
  // What the client takes of the answers sent to it, once it leaves some of them waiting on the server's
  // side (its own buffer full), whatever the phase: pipelined requests are answered one after the other
  // while it reads, so each answer's own bound would start afresh.
  bool Owing GUARDED_BY(Lock) = false;
  Clock::time_point OwingSince GUARDED_BY(Lock){};
  Clock::time_point TakingDeadline GUARDED_BY(Lock){};
  uint64_t TakenBefore GUARDED_BY(Lock) = 0;  // what it had taken when it began to owe
  uint64_t TakenSeen GUARDED_BY(Lock) = 0;    // at the last look

  // The server's turn begins (the head is in, or the body): false when the watch cut it off first.
  bool BeginServing() EXCLUDES(Lock) {
    TMutexLock lock(Lock);
    if (Phase == cpCut) return false;
    Phase = cpServing;
    Answering = false;
    return true;
  }
  // The log line of a body cut off at ANow for being too slow.
  std::string SlowBodyLine(Clock::time_point ANow) const REQUIRES(Lock);
  // Its request was answered at ANow, the answer handed to the kernel (or dropped): once its client has
  // taken it, the connection waits for the next request's head. No system call here: this is on every
  // request's way, and the watch looks at the socket a few times a second anyway.
  void EndRequest(Clock::time_point ANow) EXCLUDES(Lock) {
    TMutexLock lock(Lock);
    if (Phase == cpCut) return;
    Phase = cpHead;
    Answering = true;
    Since = ANow;
  }
};

// The slots that connections hold, in all and per client address, against the server's limits. An open
// connection holds one from its opening until it closes, or until it gives its slot up to a new one. Not
// locked itself: the server's FWatchLock guards it.
class TConnectionSlots {
 public:
  enum TFull { sfNo, sfAddress, sfServer };
  // Forgets every slot; APerAddress 0 = no limit per address.
  void Reset(unsigned ALimit, unsigned APerAddress) {
    FLimit = ALimit;
    FPerAddress = APerAddress;
    FHeld = 0;
    FByAddress.clear();
  }
  // Whether a new connection from AAddress finds its address's limit full (looked at first: a slot freed
  // elsewhere would not help it), or the server's.
  TFull Full(const std::string& AAddress) const {
    if (FPerAddress != 0) {
      const auto found = FByAddress.find(AAddress);
      if (found != FByAddress.end() && found->second >= FPerAddress) return sfAddress;
    }
    return FHeld >= FLimit ? sfServer : sfNo;
  }
  // Throws std::bad_alloc, counting nothing, when the address cannot be recorded.
  void Take(const std::string& AAddress) {
    if (FPerAddress != 0) ++FByAddress[AAddress];
    ++FHeld;
  }
  void Release(const std::string& AAddress) {
    if (FPerAddress != 0) {
      const auto found = FByAddress.find(AAddress);
      if (found != FByAddress.end() && --found->second == 0) FByAddress.erase(found);
    }
    --FHeld;
  }
  unsigned Held() const { return FHeld; }

 private:
  unsigned FLimit = 0;
  unsigned FPerAddress = 0;
  unsigned FHeld = 0;
  std::unordered_map<std::string, unsigned> FByAddress;  // addresses holding at least one slot
};

// Tells the watch over slow clients to end, and wakes it.
class TWatchStop {
 public:
  void End() EXCLUDES(FLock) {
    TMutexLock lock(FLock);
    FEnded = true;
    FWake.NotifyAll();
  }
  // Waits ATimeout or until End; answers whether it ended.
  bool Wait(std::chrono::milliseconds ATimeout) EXCLUDES(FLock) {
    TMutexLock lock(FLock);
    return FWake.WaitFor(FLock, ATimeout, [&] {
      FLock.AssertHeld();
      return FEnded;
    });
  }

 private:
  TMutex FLock;
  TCondVar FWake;
  bool FEnded GUARDED_BY(FLock) = false;
};

// Counts what is reported often, and lets through a few lines a minute, the first of each minute saying
// how many were held back before it.
class TReportLimiter {
 public:
  // True when a line may be written now; AHeldBack is then the number held back since the last one.
  bool Allow(uint64_t& AHeldBack) EXCLUDES(FLock) {
    TMutexLock lock(FLock);
    const auto now = Clock::now();
    if (now - FWindowStart >= std::chrono::minutes(1)) {
      FWindowStart = now;
      FLines = 0;
    }
    if (FLines >= kReportsPerMinute) {
      ++FHeldBack;
      return false;
    }
    ++FLines;
    AHeldBack = FHeldBack;
    FHeldBack = 0;
    return true;
  }

 private:
  TMutex FLock;
  Clock::time_point FWindowStart GUARDED_BY(FLock){};
  int FLines GUARDED_BY(FLock) = 0;
  uint64_t FHeldBack GUARDED_BY(FLock) = 0;
};

}  // namespace httpserverdetail

struct THttpServer::TImpl : std::enable_shared_from_this<TImpl> {
  using Clock = httpserverdetail::Clock;

  THttpServerOptions Options;
  THttpHandler Handler;

  TMutex FControlLock;  // serialises Start and Stop; held while Stop waits
  TMutex FLock ACQUIRED_AFTER(FControlLock);
  TCondVar FCallbacksDone;
  MHD_Daemon* FDaemon GUARDED_BY(FLock) = nullptr;  // written only under FControlLock too
  uint16_t FPort GUARDED_BY(FLock) = 0;
  unsigned FConnectionLimit GUARDED_BY(FLock) = 0;
  std::string FStartLog GUARDED_BY(FLock);  // what MHD reported while starting
  bool FStarting GUARDED_BY(FLock) = false;
  // Every request touches these, so they are atomics rather than more traffic on FLock; FLock only
  // pairs with FCallbacksDone so that Stop never misses the last decrement.
  std::atomic<bool> FStopping{false};
  std::atomic<int> FCallbacksRunning{0};  // admissions and handlers inside our callbacks right now
  std::atomic<int> FRepliesInFlight{0};   // requests whose handler began and whose reply is not done
  std::atomic<std::size_t> FBuffered{0};  // body and form bytes reserved by requests
  std::atomic<uint64_t> FRefused{0};      // connections AcceptClient refused
  std::atomic<unsigned> FConnections{0};  // connections open right now
  uint64_t FRefusedReported GUARDED_BY(FLock) = 0;  // FRefused when it was last reported
  Clock::time_point FRefusedReportTime GUARDED_BY(FLock){};
  httpserverdetail::TReportLimiter FLibraryReports;
  httpserverdetail::TReportLimiter FSlowClientReports;  // when Options.LogRefusal is empty
  // Every open connection, for the watch over slow clients and for new connections that need one that
  // waits to give way. Held while a connection is cut off: a connection leaves the set before its socket
  // is closed, so nobody touches another's.
  TMutex FWatchLock;
  std::unordered_set<httpserverdetail::TWatchedConnection*> FWatched GUARDED_BY(FWatchLock);
  // The slots they hold: the limits in all and per address are kept here, not by the library, so that a
  // connection that only waits can give its slot up to a new one.
  httpserverdetail::TConnectionSlots FSlots GUARDED_BY(FWatchLock);
  // The watch's thread, from Start to the end of the stop (which takes it over).
  std::unique_ptr<TThread> FWatch GUARDED_BY(FLock);

  struct TRequestState;
  class TSlowClientWatch;

  static MHD_Result AcceptPolicy(void* ACls, const sockaddr* AAddress, socklen_t);
  static void* UriLog(void* ACls, const char* AUri, MHD_Connection*);
  static MHD_Result Access(void* ACls, MHD_Connection* AConnection, const char* AUrl, const char* AMethod,
                           const char* AVersion, const char* AUploadData, size_t* AUploadDataSize,
                           void** ARequestContext);
  static void Completed(void* ACls, MHD_Connection*, void** ARequestContext, MHD_RequestTerminationCode);
  static void ConnectionEvent(void* ACls, MHD_Connection* AConnection, void**,
                              MHD_ConnectionNotificationCode);
  static void LibraryLog(void* ACls, const char* AFormat, va_list AArgs);

  MHD_Result BeginRequest(MHD_Connection* AConnection, const char* AMethod, TRequestState& AState);
  MHD_Result TakeBody(MHD_Connection* AConnection, const char* AData, size_t ASize, TRequestState& AState);
  MHD_Result FinishRequest(MHD_Connection* AConnection, TRequestState& AState);
  MHD_Result RefuseEarly(MHD_Connection* AConnection, TRequestState& AState, const THttpResponse& AReply);
  MHD_Result RefuseInBody(MHD_Connection* AConnection, TRequestState& AState, const THttpResponse& AReply);
  // Puts the request's body under the watch: its pace from now on, and the whole within ASeconds (0 = no
  // bound). Nothing for a request that announced no body.
  void WatchBody(MHD_Connection* AConnection, TRequestState& AState, unsigned ASeconds);
  // How ASize more bytes of a body stand: in time (and counted towards its pace), late (ALine says so for
  // the log; the caller answers it), or cut off already by the watch, which has answered it.
  enum TBodyTiming { btOnTime, btLate, btCut };
  TBodyTiming BodyOnTime(TRequestState& AState, std::size_t ASize, std::string& ALine);

  void Report(int ALevel, const std::string& AText) noexcept {
    if (!Options.Log) return;
    try {
      Options.Log(ALevel, AText);
    } catch (...) {
      // Reporting must never take a connection down.
    }
  }
  // Counts a call into the caller's code; false (counting nothing) once Stop has begun. Counted before
  // the stop flag is read: Stop sets the flag before it reads the counter, so either the call sees the
  // flag or Stop sees the call.
  bool EnterCallback() {
    ++FCallbacksRunning;
    if (!FStopping.load()) return true;
    LeaveCallback();
    return false;
  }
  void LeaveCallback() {
    --FCallbacksRunning;
    NotifyStop();
  }
  // Called after a counter went down; wakes Stop (or the clean-up after it) when it waits for them.
  void NotifyStop() EXCLUDES(FLock) {
    if (!FStopping.load()) return;
    TMutexLock lock(FLock);
    FCallbacksDone.NotifyAll();
  }
  bool Reserve(std::size_t ABytes) {
    std::size_t current = FBuffered.load();
    do {
      if (ABytes > Options.MaxBufferedBytes || current > Options.MaxBufferedBytes - ABytes) return false;
    } while (!FBuffered.compare_exchange_weak(current, current + ABytes));
    return true;
  }
  void Release(std::size_t ABytes) {
    if (ABytes != 0) FBuffered -= ABytes;  // most requests reserve nothing: no traffic on a shared line
  }
  void ReportRefusal(const std::string& AAddress) EXCLUDES(FLock);
  // Whether bodies, and the taking of answers, are held to a pace at all.
  bool PaceBound() const { return Options.MinBodyBytesPerSecond > 0 && Options.BodySlackSeconds > 0; }
  // ADeadline of a pace, once ABytes more came (or were taken) at ANow: they buy time at the least pace,
  // but never more than the slack from now, so that what came early cannot pay for a stop later.
  Clock::time_point PaidFor(Clock::time_point ADeadline, uint64_t ABytes, Clock::time_point ANow) const {
    const auto bought = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(ABytes) / Options.MinBodyBytesPerSecond));
    const auto cap = ANow + std::chrono::seconds(Options.BodySlackSeconds);
    return ADeadline > cap - bought ? cap : ADeadline + bought;
  }
  // A client cut off for being too slow, through Options.LogRefusal (or Log, within a few lines a minute).
  void ReportSlowClient(const std::string& AAddress, const std::string& AText) EXCLUDES(FLock);
  // The watch's loop: looks at every connection a few times a second until AStop ends it.
  void Watch(httpserverdetail::TWatchStop& AStop) EXCLUDES(FWatchLock);
  // The watch over slow clients, running. An admission may bound a body when the options bound none, so
  // there is always one.
  std::unique_ptr<TThread> CreateWatch();
  // Whether the watch keeps every idle rule of AConnection, the library's own time-out being off for it:
  // the library's counts from its last write into the kernel, long before a slow client on a kept-alive
  // connection has taken a large answer, while the watch sees what the client takes.
  bool WatchesIdle(const httpserverdetail::TWatchedConnection& AConnection) const {
    return AConnection.Counted && PaceBound();
  }
  // Cuts off what is late of AConnection at ANow; answers the line to report, empty when nothing was cut
  // or nothing is to be said (a connection that sent nothing is closed quietly, as an idle one).
  std::string CutWhenLate(httpserverdetail::TWatchedConnection& AConnection, Clock::time_point ANow)
      REQUIRES(FWatchLock);
  // Cuts off AConnection when its client has left answers waiting on the server's side and takes them
  // too slowly (ACounts, read at ANow); answers the line to report, empty when it takes them in time (or
  // owes nothing).
  std::string CutWhenNotTaking(httpserverdetail::TWatchedConnection& AConnection, Clock::time_point ANow,
                               const httpserverdetail::TSocketCounts& ACounts) REQUIRES(AConnection.Lock);
  // Cuts off AConnection, which waits for a request's line and headers, without an answer; answers whether
  // it sent anything since it began to wait (one that did not is an idle one, closed without a word).
  // ACounts: its socket's counts, read just now; null where the kernel does not keep them (then it is
  // closed in order, and counts as having sent nothing).
  static bool CutWaitingHead(httpserverdetail::TWatchedConnection& AConnection,
                             const httpserverdetail::TSocketCounts* ACounts) REQUIRES(AConnection.Lock);
  // Ends AConnection: its thread sees its socket shut, and closes it. One that still owes its client
  // bytes (AOwes) is reset rather than closed in order.
  static void Cut(httpserverdetail::TWatchedConnection& AConnection, bool AOwes) REQUIRES(AConnection.Lock);
  // A new connection from AAddress on AFd, whose bytes the kernel counts or not (ACounted): it takes a slot,
  // if need be the slot of a connection that waits (the one that has waited longest), and is watched from
  // now on (*ASocketContext). False when every slot it could have is held by a connection whose request
  // was admitted, or whose answer its client is still taking, or memory runs out: it is then to be closed
  // at once.
  bool TakeSlot(int AFd, const sockaddr* AAddress, bool ACounted, void** ASocketContext) EXCLUDES(FWatchLock);
  // Cuts off the connection that has waited longest for a request's head, among those from AAddress (from
  // any address when null), and takes its slot back; false when none waits. AReport is set to its address
  // and the line to log, when it had sent part of a head.
  bool GiveWay(const std::string* AAddress, Clock::time_point ANow,
               std::pair<std::string, std::string>& AReport) REQUIRES(FWatchLock);
  // AConnection has closed: its slot is free, unless it gave it up already.
  void ReleaseSlot(httpserverdetail::TWatchedConnection& AConnection) REQUIRES(FWatchLock);
  // A new connection closed at once because every slot it could have is held by an admitted request: told
  // as the library's own messages are, a few lines a minute.
  void ReportNoSlot(const std::string& AText);
  // Waits for the counters to reach zero, until ADeadline; answers whether every callback returned.
  bool WaitForCallbacks(Clock::time_point ADeadline) REQUIRES(FLock);
  void FinishStop(MHD_Daemon* ADaemon, MHD_socket AListener, std::unique_ptr<TThread> AWatch);
};

// The state of one request, from its request line to the end of its reply.
// Only the connection's own thread touches it.
struct THttpServer::TImpl::TRequestState {
  explicit TRequestState(TImpl* AOwner) : Owner(AOwner) {}
  ~TRequestState() {
    DropBody();
    // The body, and whatever the handler built from it, are freed by now.
    ReturnFreeMemoryAfter(Received);
  }
  TRequestState(const TRequestState&) = delete;
  TRequestState& operator=(const TRequestState&) = delete;

  // Forgets what the body brought, and gives its memory and its share of the budget back. Called once
  // the request is answered (or given up), so the admission's context goes too: nothing reads it after
  // the handler, and what it holds (such as the one upload's turn) is free again before the reply is out.
  void DropBody() {
    if (PostProcessor != nullptr) MHD_destroy_post_processor(PostProcessor);
    PostProcessor = nullptr;
    std::string().swap(Request.Body);
    Request.FormFields.clear();
    Request.FormFields.shrink_to_fit();
    Request.Files.clear();
    Request.Files.shrink_to_fit();
    Request.Context.reset();
    Owner->Release(Reserved);
    Reserved = 0;
  }

  TImpl* const Owner;
  // Its connection's record; lives until the connection is closed, after this request's completion.
  httpserverdetail::TWatchedConnection* Connection = nullptr;
  std::string Url;
  bool HeadersSeen = false;
  bool Answered = false;    // a reply has been queued or written; nothing more is taken
  bool HandlerRan = false;  // counted in TImpl::FRepliesInFlight until completion
  bool BodyAnnounced = false;
  bool IdleTimeoutChanged = false;  // WatchBody lifted the library's idle time-out for the body
  std::size_t Limit = 0;
  std::size_t Declared = 0;  // the body's Content-Length; 0 when it has none
  std::size_t Received = 0;
  std::size_t Reserved = 0;       // this request's share of TImpl::FBuffered
  std::size_t ArrivalFactor = 1;  // what each byte costs while the body arrives: 2 when parsed as a form
  std::size_t CostFactor = 1;     // once it is in: the admission's BodyCost, at least ArrivalFactor
  MHD_PostProcessor* PostProcessor = nullptr;
  THttpRequest Request;
};

}  // namespace kovira
