// The state the HTTP server's parts share: the server object behind THttpServer, the state of one request,
// and the helpers more than one part uses. Only the server's own units include it.
#pragma once

#include <microhttpd.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "framework/base/mutex.h"
#include "framework/platform/freememory.h"
#include "framework/platform/httpserver.h"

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

// The client's address as dotted text (an IPv4 peer of a dual-stack socket too); empty when unknown.
std::string AddressText(const sockaddr* AAddress);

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

  struct TRequestState;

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
  // Waits for the counters to reach zero, until ADeadline; answers whether every callback returned.
  bool WaitForCallbacks(Clock::time_point ADeadline) REQUIRES(FLock);
  void FinishStop(MHD_Daemon* ADaemon, MHD_socket AListener);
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
  std::string Url;
  bool HeadersSeen = false;
  bool Answered = false;    // a reply has been queued or written; nothing more is taken
  bool HandlerRan = false;  // counted in TImpl::FRepliesInFlight until completion
  bool BodyAnnounced = false;
  std::size_t Limit = 0;
  std::size_t Received = 0;
  std::size_t Reserved = 0;    // this request's share of TImpl::FBuffered
  std::size_t CostFactor = 1;  // the admission's BodyCost; at least 2 when the body is also parsed as a form
  MHD_PostProcessor* PostProcessor = nullptr;
  THttpRequest Request;
};

}  // namespace kovira
