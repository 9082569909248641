#include "framework/platform/httpserver.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include "framework/base/strutils.h"

namespace kovira {

std::string THttpRequest::Header(const std::string& AName) const {
  for (const auto& [name, value] : Headers) {
    if (SameText(name, AName)) return value;
  }
  return std::string();
}

bool THttpRequest::HasHeader(const std::string& AName) const {
  for (const auto& header : Headers) {
    if (SameText(header.first, AName)) return true;
  }
  return false;
}

std::string THttpRequest::FormField(const std::string& AName) const {
  for (const auto& [name, value] : FormFields) {
    if (name == AName) return value;
  }
  return std::string();
}

void THttpResponse::SetHeader(const std::string& AName, const std::string& AValue) {
  for (auto& header : Headers) {
    if (SameText(header.first, AName)) {
      header.second = AValue;
      return;
    }
  }
  Headers.emplace_back(AName, AValue);
}

namespace {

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

const char* const kTooLargeBody = R"({"error":"Request body too large"})";
const char* const kMalformedFormBody = R"({"error":"Malformed form data"})";
const char* const kStoppingBody = R"({"error":"Server is stopping"})";
const char* const kBusyBody = R"({"error":"Server is busy"})";

std::atomic<int> GLingeringServers{0};

bool StartsWithNoCase(const std::string& AText, const char* APrefix) {
  std::string prefix(APrefix);
  return AText.size() >= prefix.size() && SameText(AText.substr(0, prefix.size()), prefix);
}

std::string AddressText(const sockaddr* AAddress) {
  if (AAddress == nullptr) return std::string();
  char text[INET6_ADDRSTRLEN] = {};
  if (AAddress->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(AAddress);
    if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) != nullptr) return text;
  } else if (AAddress->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(AAddress);
    // Callers compare client addresses as dotted IPv4, so an IPv4 peer seen through a dual-stack socket
    // must not show up as ::ffff:a.b.c.d.
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      if (inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text) != nullptr) return text;
    } else if (inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) != nullptr) {
      return text;
    }
  }
  return std::string();
}

THttpResponse JsonReply(int ACode, const std::string& ABody) {
  THttpResponse reply;
  reply.StatusCode = ACode;
  reply.ContentType = "application/json";
  reply.Body = ABody;
  return reply;
}

THttpResponse BusyReply() {
  THttpResponse reply = JsonReply(MHD_HTTP_SERVICE_UNAVAILABLE, kBusyBody);
  reply.SetHeader("Retry-After", "1");
  return reply;
}

std::string InternalErrorBody(const std::string& AMessage) {
  return R"({"error":"Internal server error", "message":")" + JsonEscape(AMessage) + "\"}";
}

MHD_Result CollectHeader(void* ACls, MHD_ValueKind, const char* AKey, const char* AValue) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(ACls);
  headers->emplace_back(AKey != nullptr ? AKey : "", AValue != nullptr ? AValue : "");
  return MHD_YES;
}

// Bodies are large and short-lived. glibc raises its threshold for serving blocks straight from the
// system after the first large one is freed, so later bodies land in per-thread heaps that rarely give
// memory back; a fixed threshold keeps them on their own pages, returned as soon as they are freed.
void KeepLargeBlocksOutOfTheHeap() {
  static std::once_flag once;
  std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, 256 * 1024); });
}

// The connections the server may take: half the open-file limit at most, the rest staying for the log,
// the database and whatever else the process opens.
unsigned ConnectionLimitFor(unsigned AWanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return AWanted;
  const rlim_t half = limit.rlim_cur / 2;
  return static_cast<unsigned>(std::max<rlim_t>(1, std::min<rlim_t>(AWanted, half)));
}

// Counts what is reported often, and lets through a few lines a minute, the first of each minute saying
// how many were held back before it.
class TReportLimiter {
 public:
  // True when a line may be written now; AHeldBack is then the number held back since the last one.
  bool Allow(uint64_t& AHeldBack) {
    std::lock_guard lock(FLock);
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
  std::mutex FLock;
  Clock::time_point FWindowStart{};  // guarded by FLock
  int FLines = 0;                    // guarded by FLock
  uint64_t FHeldBack = 0;            // guarded by FLock
};

}  // namespace

struct THttpServer::TImpl : std::enable_shared_from_this<TImpl> {
  THttpServerOptions Options;
  THttpHandler Handler;

  std::mutex FControlLock;  // serialises Start and Stop; held while Stop waits
  std::mutex FLock;
  std::condition_variable FCallbacksDone;
  MHD_Daemon* FDaemon = nullptr;  // guarded by FLock; written only under FControlLock too
  uint16_t FPort = 0;             // guarded by FLock
  unsigned FConnectionLimit = 0;  // guarded by FLock
  std::string FStartLog;          // guarded by FLock: what MHD reported while starting
  bool FStarting = false;         // guarded by FLock
  // Every request touches these, so they are atomics rather than more traffic on FLock; FLock only
  // pairs with FCallbacksDone so that Stop never misses the last decrement.
  std::atomic<bool> FStopping{false};
  std::atomic<int> FCallbacksRunning{0};   // admissions and handlers inside our callbacks right now
  std::atomic<int> FRepliesInFlight{0};    // requests whose handler began and whose reply is not done
  std::atomic<std::size_t> FBuffered{0};   // body and form bytes reserved by requests
  std::atomic<uint64_t> FRefused{0};       // connections AcceptClient refused
  std::atomic<unsigned> FConnections{0};   // connections open right now
  uint64_t FRefusedReported = 0;           // guarded by FLock: FRefused when it was last reported
  Clock::time_point FRefusedReportTime{};  // guarded by FLock
  TReportLimiter FLibraryReports;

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
  void NotifyStop() {
    if (!FStopping.load()) return;
    std::lock_guard lock(FLock);
    FCallbacksDone.notify_all();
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
  void ReportRefusal(const std::string& AAddress);
  // Waits for the counters to reach zero, until ADeadline; answers whether every callback returned.
  bool WaitForCallbacks(std::unique_lock<std::mutex>& ALock, Clock::time_point ADeadline);
  void FinishStop(MHD_Daemon* ADaemon, MHD_socket AListener);
};

// The state of one request, from its request line to the end of its reply.
// Only the connection's own thread touches it.
struct THttpServer::TImpl::TRequestState {
  explicit TRequestState(TImpl* AOwner) : Owner(AOwner) {}
  ~TRequestState() {
    if (PostProcessor != nullptr) MHD_destroy_post_processor(PostProcessor);
    Owner->Release(Reserved);
  }
  TRequestState(const TRequestState&) = delete;
  TRequestState& operator=(const TRequestState&) = delete;

  // Forgets what the body brought, and gives its memory and its share of the budget back.
  void DropBody() {
    if (PostProcessor != nullptr) MHD_destroy_post_processor(PostProcessor);
    PostProcessor = nullptr;
    std::string().swap(Request.Body);
    Request.FormFields.clear();
    Request.FormFields.shrink_to_fit();
    Request.Files.clear();
    Request.Files.shrink_to_fit();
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
  std::size_t CostFactor = 1;  // 2 when the body is also parsed as a form
  MHD_PostProcessor* PostProcessor = nullptr;
  THttpRequest Request;
};

namespace {

MHD_Result PostIterator(void* ACls, MHD_ValueKind, const char* AKey, const char* AFileName,
                        const char* AContentType, const char*, const char* AData, uint64_t AOffset,
                        size_t ASize) {
  auto* request = static_cast<THttpRequest*>(ACls);
  try {
    // A value larger than the post processor's buffer arrives in pieces; offset 0 starts a new one.
    if (AFileName != nullptr) {
      auto& files = request->Files;
      if (AOffset == 0 || files.empty()) {
        files.push_back(TUploadedFile{AKey != nullptr ? AKey : "", AFileName,
                                      AContentType != nullptr ? AContentType : "", std::string()});
      }
      if (ASize > 0) files.back().Data.append(AData, ASize);
    } else {
      auto& fields = request->FormFields;
      if (AOffset == 0 || fields.empty()) fields.emplace_back(AKey != nullptr ? AKey : "", std::string());
      if (ASize > 0) fields.back().second.append(AData, ASize);
    }
  } catch (...) {
    return MHD_NO;  // out of memory: the form is refused as malformed
  }
  return MHD_YES;
}

// Queues a reply; false when MHD does not take one at this point of the request.
bool QueueReply(MHD_Connection* AConnection, const THttpResponse& AReply, bool AClose,
                const std::function<void(int, const std::string&)>& AReport) {
  const std::string& body = AReply.Body;
  MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return false;
  const std::string& type = AReply.ContentType;
  if (!type.empty()) MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type.c_str());
  for (const auto& [name, value] : AReply.Headers) {
    if (!type.empty() && SameText(name, MHD_HTTP_HEADER_CONTENT_TYPE)) continue;
    // MHD refuses names and values that would break the header block (line breaks) and the headers it
    // manages itself (Content-Length); dropping such a header is safer than sending it.
    if (MHD_add_response_header(response, name.c_str(), value.c_str()) != MHD_YES)
      AReport(rlWarn, "HTTP reply header dropped: " + LogInput(name));
  }
  if (AClose) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  const bool queued =
      MHD_queue_response(AConnection, static_cast<unsigned>(AReply.StatusCode), response) == MHD_YES;
  MHD_destroy_response(response);
  return queued;
}

// Writes AText to the connection's socket within ATimeoutMs; false when it could not.
bool SendAll(int AFd, const std::string& AText, int ATimeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ATimeoutMs);
  std::size_t sent = 0;
  while (sent < AText.size()) {
    const ssize_t n = ::send(AFd, AText.data() + sent, AText.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd out{AFd, POLLOUT, 0};
    ::poll(&out, 1, static_cast<int>(left));
  }
  return true;
}

// Reads and drops what the client still sends, until it closes or the bounds run out.
void Linger(int AFd) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kLingerMilliseconds);
  char buffer[16384];
  std::size_t dropped = 0;
  while (dropped < kLingerBytes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    pollfd in{AFd, POLLIN, 0};
    const int ready = ::poll(&in, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    const ssize_t n = ::recv(AFd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return;
    dropped += static_cast<std::size_t>(n);
  }
}

}  // namespace

MHD_Result THttpServer::TImpl::AcceptPolicy(void* ACls, const sockaddr* AAddress, socklen_t) {
  auto* self = static_cast<TImpl*>(ACls);
  if (!self->Options.AcceptClient) return MHD_YES;
  std::string address;
  bool allowed = false;
  try {
    address = AddressText(AAddress);
    allowed = self->Options.AcceptClient(address);
  } catch (...) {
    allowed = false;  // a predicate that fails lets nobody in rather than everybody
  }
  if (allowed) return MHD_YES;
  ++self->FRefused;
  self->ReportRefusal(address);
  return MHD_NO;
}

void THttpServer::TImpl::ReportRefusal(const std::string& AAddress) {
  // A flood of refused connections is told as one line a minute with its count, never a line each.
  uint64_t count = 0;
  {
    std::lock_guard lock(FLock);
    const auto now = Clock::now();
    if (FRefusedReported != 0 && now - FRefusedReportTime < std::chrono::minutes(1)) return;
    const uint64_t total = FRefused.load();
    count = total - FRefusedReported;
    FRefusedReported = total;
    FRefusedReportTime = now;
  }
  Report(rlWarn, Format("HTTP server: refused %llu connection(s) from addresses that are not allowed, the "
                        "last from %s; further refusals are counted and reported once a minute",
                        static_cast<unsigned long long>(count), LogInput(AAddress)));
}

void* THttpServer::TImpl::UriLog(void* ACls, const char* AUri, MHD_Connection*) {
  // Called once per request with the target as written in the request line, before MHD decodes it:
  // routes are matched against that text, query string included.
  try {
    auto* state = new TRequestState(static_cast<TImpl*>(ACls));
    state->Url = AUri != nullptr ? AUri : "";
    return state;
  } catch (...) {
    return nullptr;  // Access then closes the connection
  }
}

void THttpServer::TImpl::Completed(void* ACls, MHD_Connection*, void** ARequestContext,
                                   MHD_RequestTerminationCode) {
  auto* self = static_cast<TImpl*>(ACls);
  auto* state = static_cast<TRequestState*>(*ARequestContext);
  *ARequestContext = nullptr;
  if (state == nullptr) return;
  const bool handlerRan = state->HandlerRan;
  delete state;  // also destroys the admission's context, which may belong to the caller's code
  if (handlerRan) {
    --self->FRepliesInFlight;
    self->NotifyStop();
  }
}

void THttpServer::TImpl::ConnectionEvent(void* ACls, MHD_Connection* AConnection, void**,
                                         MHD_ConnectionNotificationCode ACode) {
  auto* self = static_cast<TImpl*>(ACls);
  if (ACode == MHD_CONNECTION_NOTIFY_CLOSED) {
    --self->FConnections;
    return;
  }
  ++self->FConnections;
  // Replies are small and connections are kept alive: without this a reply can wait ~40 ms for the
  // client's delayed ACK.
  const MHD_ConnectionInfo* info = MHD_get_connection_info(AConnection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info == nullptr) return;
  int on = 1;
  setsockopt(info->connect_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void THttpServer::TImpl::LibraryLog(void* ACls, const char* AFormat, va_list AArgs) {
  auto* self = static_cast<TImpl*>(ACls);
  char buffer[512];
  std::vsnprintf(buffer, sizeof buffer, AFormat, AArgs);
  try {
    std::string text = Trim(buffer);
    {
      std::lock_guard lock(self->FLock);
      if (self->FStarting) {
        if (!text.empty()) self->FStartLog = text;
        return;
      }
    }
    // With no descriptor left, the library's accept loop fails, says so, and retries at once: without a
    // pause it spins on one core (and, unlimited, would fill the log with these two messages).
    const bool acceptFailed = StartsWith(text, "Error accepting connection") ||
                              StartsWith(text, "Hit process or system resource limit");
    uint64_t heldBack = 0;
    if (self->FLibraryReports.Allow(heldBack)) {
      std::string line = "HTTP server: " + LogInput(text);
      if (heldBack > 0)
        line += Format(" (%llu earlier messages left out)", static_cast<unsigned long long>(heldBack));
      // Most of what the library reports is about single misbehaving clients, which it answers itself.
      self->Report(acceptFailed ? rlWarn : rlDebug, line);
    }
    if (acceptFailed) std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptFailurePauseMilliseconds));
  } catch (...) {
  }
}

MHD_Result THttpServer::TImpl::RefuseEarly(MHD_Connection* AConnection, TRequestState& AState,
                                           const THttpResponse& AReply) {
  AState.DropBody();
  AState.Answered = true;
  // Queued before the body is read: MHD sends no "100 Continue", reads none of the body, and closes
  // the connection after the reply when a body was announced.
  auto report = [this](int ALevel, const std::string& AText) { Report(ALevel, AText); };
  return QueueReply(AConnection, AReply, AState.BodyAnnounced, report) ? MHD_YES : MHD_NO;
}

MHD_Result THttpServer::TImpl::RefuseInBody(MHD_Connection* AConnection, TRequestState& AState,
                                            const THttpResponse& AReply) {
  AState.DropBody();
  AState.Answered = true;
  // MHD takes no reply while a body is arriving and would read all of it first, however long it is. The
  // reply is written on the socket directly and the connection is closed; a short linger lets the client
  // see it rather than a reset.
  const MHD_ConnectionInfo* info = MHD_get_connection_info(AConnection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info != nullptr) {
    const char* reason = MHD_get_reason_phrase_for(static_cast<unsigned>(AReply.StatusCode));
    std::string text =
        Format("HTTP/1.1 %d %s\r\nConnection: close\r\nContent-Type: %s\r\nContent-Length: %zu\r\n",
               AReply.StatusCode, reason != nullptr ? reason : "", AReply.ContentType, AReply.Body.size());
    for (const auto& [name, value] : AReply.Headers) text += name + ": " + value + "\r\n";
    text += "\r\n" + AReply.Body;
    if (SendAll(info->connect_fd, text, kLingerMilliseconds)) {
      ::shutdown(info->connect_fd, SHUT_WR);
      Linger(info->connect_fd);
    }
  }
  return MHD_NO;  // MHD closes the connection
}

MHD_Result THttpServer::TImpl::BeginRequest(MHD_Connection* AConnection, const char* AMethod,
                                            TRequestState& AState) {
  AState.HeadersSeen = true;
  THttpRequest& request = AState.Request;
  request.Method = AMethod != nullptr ? AMethod : "";
  request.Url = AState.Url;
  MHD_get_connection_values(AConnection, MHD_HEADER_KIND, CollectHeader, &request.Headers);
  const MHD_ConnectionInfo* info = MHD_get_connection_info(AConnection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info != nullptr) request.ClientIP = AddressText(info->client_addr);

  const std::string length = request.Header(MHD_HTTP_HEADER_CONTENT_LENGTH);
  AState.BodyAnnounced =
      (!length.empty() && length != "0") || request.HasHeader(MHD_HTTP_HEADER_TRANSFER_ENCODING);

  if (!EnterCallback())
    return RefuseEarly(AConnection, AState, JsonReply(MHD_HTTP_SERVICE_UNAVAILABLE, kStoppingBody));
  THttpAdmission admission;
  admission.BodyLimit = Options.MaxBodyBytes;
  if (Options.Admit) {
    try {
      Options.Admit(request, admission);
    } catch (const std::exception& e) {
      Report(rlError, "HTTP admission failed: " + LogInput(e.what()));
      admission.Refuse(JsonReply(MHD_HTTP_INTERNAL_SERVER_ERROR, InternalErrorBody(e.what())));
    } catch (...) {
      Report(rlError, "HTTP admission failed");
      admission.Refuse(JsonReply(MHD_HTTP_INTERNAL_SERVER_ERROR, InternalErrorBody("unknown error")));
    }
  }
  LeaveCallback();
  request.Context = std::move(admission.Context);
  if (admission.Refused) return RefuseEarly(AConnection, AState, admission.Reply);

  AState.Limit = admission.BodyLimit;
  const std::string contentType = request.Header(MHD_HTTP_HEADER_CONTENT_TYPE);
  const bool form = StartsWithNoCase(contentType, MHD_HTTP_POST_ENCODING_FORM_URLENCODED) ||
                    StartsWithNoCase(contentType, MHD_HTTP_POST_ENCODING_MULTIPART_FORMDATA);
  if (admission.ParseForm && form) AState.CostFactor = 2;

  // A declared length over the cap is refused before a byte of the body is read, and one that fits is
  // reserved whole, so the request either gets all the memory it needs or a 503 at once. MHD itself
  // answers lengths it cannot parse.
  if (!length.empty()) {
    uint64_t declared = 0;
    const auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), declared);
    if (error == std::errc::result_out_of_range || (error == std::errc() && declared > AState.Limit))
      return RefuseEarly(AConnection, AState, JsonReply(MHD_HTTP_CONTENT_TOO_LARGE, kTooLargeBody));
    if (error == std::errc() && declared > 0) {
      const std::size_t cost = static_cast<std::size_t>(declared) * AState.CostFactor;
      if (!Reserve(cost)) return RefuseEarly(AConnection, AState, BusyReply());
      AState.Reserved = cost;
      request.Body.reserve(static_cast<std::size_t>(declared));
    }
  }

  if (AState.CostFactor == 2) {
    AState.PostProcessor = MHD_create_post_processor(AConnection, kPostBufferSize, PostIterator, &request);
    // Only a multipart type without a usable boundary gets here.
    if (AState.PostProcessor == nullptr)
      return RefuseEarly(AConnection, AState, JsonReply(MHD_HTTP_BAD_REQUEST, kMalformedFormBody));
  }
  return MHD_YES;
}

MHD_Result THttpServer::TImpl::TakeBody(MHD_Connection* AConnection, const char* AData, size_t ASize,
                                        TRequestState& AState) {
  if (AState.Answered) return MHD_NO;
  AState.Received += ASize;
  if (AState.Received > AState.Limit)
    return RefuseInBody(AConnection, AState, JsonReply(MHD_HTTP_CONTENT_TOO_LARGE, kTooLargeBody));
  // A body of unknown length (chunked) reserves its share as it arrives.
  const std::size_t needed = AState.Received * AState.CostFactor;
  if (needed > AState.Reserved) {
    if (!Reserve(needed - AState.Reserved)) return RefuseInBody(AConnection, AState, BusyReply());
    AState.Reserved = needed;
  }
  AState.Request.Body.append(AData, ASize);
  if (AState.PostProcessor != nullptr && MHD_post_process(AState.PostProcessor, AData, ASize) != MHD_YES)
    return RefuseInBody(AConnection, AState, JsonReply(MHD_HTTP_BAD_REQUEST, kMalformedFormBody));
  return MHD_YES;
}

MHD_Result THttpServer::TImpl::FinishRequest(MHD_Connection* AConnection, TRequestState& AState) {
  if (AState.Answered) return MHD_YES;
  auto report = [this](int ALevel, const std::string& AText) { Report(ALevel, AText); };
  if (AState.PostProcessor != nullptr) {
    // Destroying the processor hands over the last urlencoded value and checks that the multipart body
    // was closed by its final boundary.
    const MHD_Result complete = MHD_destroy_post_processor(AState.PostProcessor);
    AState.PostProcessor = nullptr;
    if (complete != MHD_YES) {
      AState.DropBody();
      AState.Answered = true;
      return QueueReply(AConnection, JsonReply(MHD_HTTP_BAD_REQUEST, kMalformedFormBody), false, report)
                 ? MHD_YES
                 : MHD_NO;
    }
  }
  AState.Answered = true;
  ++FRepliesInFlight;
  AState.HandlerRan = true;
  if (!EnterCallback()) {
    AState.DropBody();
    return QueueReply(AConnection, JsonReply(MHD_HTTP_SERVICE_UNAVAILABLE, kStoppingBody), true, report)
               ? MHD_YES
               : MHD_NO;
  }

  THttpResponse response;
  try {
    Handler(AState.Request, response);
  } catch (const std::exception& e) {
    Report(rlError, "Unhandled error in HTTP handler: " + LogInput(e.what()));
    response = JsonReply(500, InternalErrorBody(e.what()));
  } catch (...) {
    Report(rlError, "Unhandled error in HTTP handler");
    response = JsonReply(500, InternalErrorBody("unknown error"));
  }
  LeaveCallback();
  // The body is not needed for the reply; its memory goes back before the reply is sent.
  AState.DropBody();
  if (response.StatusCode < 100 || response.StatusCode > 999) {
    Report(rlError, Format("HTTP handler answered the invalid status %d", response.StatusCode));
    response = JsonReply(500, InternalErrorBody("invalid status code"));
  }
  if (QueueReply(AConnection, response, false, report)) return MHD_YES;
  // MHD refuses some status codes as final replies (1xx); the client still deserves an answer.
  return QueueReply(AConnection, JsonReply(500, InternalErrorBody("reply refused")), false, report) ? MHD_YES
                                                                                                    : MHD_NO;
}

MHD_Result THttpServer::TImpl::Access(void* ACls, MHD_Connection* AConnection, const char*,
                                      const char* AMethod, const char*, const char* AUploadData,
                                      size_t* AUploadDataSize, void** ARequestContext) {
  auto* self = static_cast<TImpl*>(ACls);
  auto* state = static_cast<TRequestState*>(*ARequestContext);
  if (state == nullptr) return MHD_NO;  // every request passes UriLog first
  // Nothing may escape into the C library: a failure here (out of memory) closes this connection only.
  try {
    if (!state->HeadersSeen) return self->BeginRequest(AConnection, AMethod, *state);
    if (*AUploadDataSize > 0) {
      const size_t size = *AUploadDataSize;
      *AUploadDataSize = 0;
      return self->TakeBody(AConnection, AUploadData, size, *state);
    }
    return self->FinishRequest(AConnection, *state);
  } catch (...) {
    return MHD_NO;
  }
}

bool THttpServer::TImpl::WaitForCallbacks(std::unique_lock<std::mutex>& ALock, Clock::time_point ADeadline) {
  if (!FCallbacksDone.wait_until(ALock, ADeadline, [&] { return FCallbacksRunning == 0; })) return false;
  FCallbacksDone.wait_until(ALock, ADeadline, [&] { return FRepliesInFlight == 0; });
  return true;
}

void THttpServer::TImpl::FinishStop(MHD_Daemon* ADaemon, MHD_socket AListener) {
  MHD_stop_daemon(ADaemon);
  if (AListener != MHD_INVALID_SOCKET) close(AListener);
}

THttpServer::THttpServer(THttpServerOptions AOptions, THttpHandler AHandler)
    : FImpl(std::make_shared<TImpl>()) {
  FImpl->Options = std::move(AOptions);
  FImpl->Handler = std::move(AHandler);
}

THttpServer::~THttpServer() { Stop(); }

bool THttpServer::Start(std::string* AError) {
  TImpl& impl = *FImpl;
  std::lock_guard control(impl.FControlLock);
  auto fail = [&](const std::string& AText) {
    if (AError != nullptr) *AError = AText;
    return false;
  };
  {
    std::lock_guard lock(impl.FLock);
    if (impl.FDaemon != nullptr) return fail("HTTP server already running");
    impl.FStartLog.clear();
    impl.FStarting = true;
  }
  KeepLargeBlocksOutOfTheHeap();

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(impl.Options.Port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  const std::string& bind = impl.Options.BindAddress;
  if (!bind.empty() && inet_pton(AF_INET, bind.c_str(), &address.sin_addr) != 1) {
    std::lock_guard lock(impl.FLock);
    impl.FStarting = false;
    return fail(Format("Invalid HTTP bind address \"%s\"", bind));
  }

  const unsigned connectionLimit = ConnectionLimitFor(impl.Options.MaxConnections);
  // poll rather than select: select cannot watch descriptors numbered 1024 and above.
  const unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL |
                         MHD_USE_ITC | MHD_USE_ERROR_LOG |
                         (impl.Options.Listen ? 0u : static_cast<unsigned>(MHD_USE_NO_LISTEN_SOCKET));
  MHD_Daemon* daemon = MHD_start_daemon(
      flags, impl.Options.Port, &TImpl::AcceptPolicy, &impl, &TImpl::Access, &impl,
      MHD_OPTION_EXTERNAL_LOGGER, &TImpl::LibraryLog, &impl, MHD_OPTION_SOCK_ADDR,
      reinterpret_cast<sockaddr*>(&address), MHD_OPTION_URI_LOG_CALLBACK, &TImpl::UriLog, &impl,
      MHD_OPTION_NOTIFY_COMPLETED, &TImpl::Completed, &impl, MHD_OPTION_NOTIFY_CONNECTION,
      &TImpl::ConnectionEvent, &impl, MHD_OPTION_CONNECTION_LIMIT, connectionLimit,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, impl.Options.MaxConnectionsPerAddress,
      MHD_OPTION_CONNECTION_TIMEOUT, impl.Options.IdleTimeoutSeconds, MHD_OPTION_THREAD_STACK_SIZE,
      impl.Options.ThreadStackSize, MHD_OPTION_END);
  const std::string where = Format("%s:%d", bind.empty() ? "0.0.0.0" : bind.c_str(), int{impl.Options.Port});
  std::lock_guard lock(impl.FLock);
  impl.FStarting = false;
  if (daemon == nullptr)
    return fail("Cannot listen on " + where + (impl.FStartLog.empty() ? "" : ": " + impl.FStartLog));
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
  impl.FDaemon = daemon;
  impl.FPort = info != nullptr ? info->port : impl.Options.Port;
  impl.FConnectionLimit = connectionLimit;
  impl.FStopping = false;
  return true;
}

void THttpServer::Stop() {
  TImpl& impl = *FImpl;
  std::lock_guard control(impl.FControlLock);
  MHD_Daemon* daemon = nullptr;
  {
    std::lock_guard lock(impl.FLock);
    daemon = impl.FDaemon;
    impl.FStopping = true;
  }
  if (daemon == nullptr) return;
  // MHD_stop_daemon shuts down every connection socket before it joins the connection threads, which
  // would cut off a reply a handler is still producing: first stop accepting, then let the running
  // handlers finish and their replies go out. The listening socket stays open (MHD may still hold it)
  // but stops listening, so new clients are refused at once instead of waiting in its queue.
  const MHD_socket listener = MHD_quiesce_daemon(daemon);
  if (listener != MHD_INVALID_SOCKET) ::shutdown(listener, SHUT_RDWR);
  const auto deadline = Clock::now() + std::chrono::milliseconds(impl.Options.StopWaitMilliseconds);
  bool handlersDone = false;
  {
    std::unique_lock lock(impl.FLock);
    handlersDone = impl.WaitForCallbacks(lock, deadline);
    impl.FDaemon = nullptr;
  }
  if (handlersDone) {
    // Replies still unsent by now belong to clients that do not read them; they are cut off.
    impl.FinishStop(daemon, listener);
    return;
  }
  // A handler hangs (on a database that does not answer, say). The caller must not wait for it, and
  // stopping the library now would wait for its thread. So the library, the request states and this
  // object's shared part stay alive until the last handler has returned; a thread of its own then
  // finishes the stop.
  impl.Report(rlWarn, Format("HTTP server: %d request(s) still running after %d ms; the server stops "
                             "without waiting for them",
                             impl.FCallbacksRunning.load(), impl.Options.StopWaitMilliseconds));
  ++GLingeringServers;
  try {
    std::thread([self = FImpl, daemon, listener] {
      {
        std::unique_lock lock(self->FLock);
        self->FCallbacksDone.wait(lock, [&] { return self->FCallbacksRunning == 0; });
        // The late handler's reply still gets its chance to reach the client.
        self->WaitForCallbacks(lock,
                               Clock::now() + std::chrono::milliseconds(self->Options.StopWaitMilliseconds));
      }
      self->FinishStop(daemon, listener);
      --GLingeringServers;
    }).detach();
  } catch (...) {
    // No thread for the clean-up: the library stays running until the process ends, which is safe.
    --GLingeringServers;
  }
}

bool THttpServer::AddConnection(int ASocket, const std::string& AClientIP) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Held so that a stop cannot free the library while it takes the socket.
  std::lock_guard control(FImpl->FControlLock);
  MHD_Daemon* daemon = nullptr;
  {
    std::lock_guard lock(FImpl->FLock);
    if (FImpl->FDaemon != nullptr && !FImpl->FStopping) daemon = FImpl->FDaemon;
  }
  if (daemon == nullptr || inet_pton(AF_INET, AClientIP.c_str(), &address.sin_addr) != 1) {
    ::close(ASocket);
    return false;
  }
  // The library closes the socket itself when it cannot take it.
  return MHD_add_connection(daemon, ASocket, reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
         MHD_YES;
}

bool THttpServer::Running() const {
  std::lock_guard lock(FImpl->FLock);
  return FImpl->FDaemon != nullptr && !FImpl->FStopping;
}

uint16_t THttpServer::Port() const {
  std::lock_guard lock(FImpl->FLock);
  return FImpl->FPort;
}

unsigned THttpServer::ConnectionLimit() const {
  std::lock_guard lock(FImpl->FLock);
  return FImpl->FConnectionLimit;
}

unsigned THttpServer::Connections() const { return FImpl->FConnections.load(); }

uint64_t THttpServer::RefusedConnections() const { return FImpl->FRefused.load(); }

std::size_t THttpServer::BufferedBytes() const { return FImpl->FBuffered.load(); }

int THttpServer::LingeringServers() { return GLingeringServers.load(); }

}  // namespace kovira
