#include "framework/platform/httpserver.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>

#include "framework/logger.h"
#include "framework/strutils.h"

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

// The post processor's own buffer for one key or value piece; MHD requires at least 256 bytes.
constexpr std::size_t kPostBufferSize = 64u * 1024u;

const char* const kTooLargeBody = R"({"error":"Request body too large"})";
const char* const kMalformedFormBody = R"({"error":"Malformed form data"})";
const char* const kStoppingBody = R"({"error":"Server is stopping"})";

void LogText(TLogLevel ALevel, const std::string& AText) {
  if (FLogger != nullptr) FLogger->Log(ALevel, AText);
}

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

// The state of one request, from its request line to the end of its reply.
// Only the connection's own thread touches it.
struct TRequestState {
  std::string Url;
  bool HeadersSeen = false;
  bool Answered = false;  // a reply has been queued; anything arriving later is dropped
  int PendingCode = 0;    // a refusal to send once MHD accepts a reply
  std::string PendingBody;
  bool PendingClose = false;
  bool HandlerRan = false;  // counted in TImpl::FRepliesInFlight until completion
  std::size_t Limit = 0;
  std::size_t Received = 0;
  MHD_PostProcessor* PostProcessor = nullptr;
  THttpRequest Request;

  ~TRequestState() {
    if (PostProcessor != nullptr) MHD_destroy_post_processor(PostProcessor);
  }
};

MHD_Result CollectHeader(void* ACls, MHD_ValueKind, const char* AKey, const char* AValue) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(ACls);
  headers->emplace_back(AKey != nullptr ? AKey : "", AValue != nullptr ? AValue : "");
  return MHD_YES;
}

MHD_Result PostIterator(void* ACls, MHD_ValueKind, const char* AKey, const char* AFileName,
                        const char* AContentType, const char*, const char* AData, uint64_t AOffset,
                        size_t ASize) {
  auto* state = static_cast<TRequestState*>(ACls);
  // A value larger than the post processor's buffer arrives in pieces; offset 0 starts a new one.
  if (AFileName != nullptr) {
    auto& files = state->Request.Files;
    if (AOffset == 0 || files.empty()) {
      files.push_back(TUploadedFile{AKey != nullptr ? AKey : "", AFileName,
                                    AContentType != nullptr ? AContentType : "", std::string()});
    }
    if (ASize > 0) files.back().Data.append(AData, ASize);
  } else {
    auto& fields = state->Request.FormFields;
    if (AOffset == 0 || fields.empty()) fields.emplace_back(AKey != nullptr ? AKey : "", std::string());
    if (ASize > 0) fields.back().second.append(AData, ASize);
  }
  return MHD_YES;
}

std::string InternalErrorBody(const std::string& AMessage) {
  nlohmann::json message = AMessage;
  return R"({"error":"Internal server error", "message":)" +
         message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
}

// Queues a reply; false when MHD does not take one at this point of the request.
bool QueueReply(MHD_Connection* AConnection, int ACode, const std::string& AContentType,
                const std::vector<std::pair<std::string, std::string>>& AHeaders, const std::string& ABody,
                bool AClose) {
  MHD_Response* response =
      MHD_create_response_from_buffer(ABody.size(), const_cast<char*>(ABody.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return false;
  if (!AContentType.empty())
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, AContentType.c_str());
  for (const auto& [name, value] : AHeaders) {
    if (!AContentType.empty() && SameText(name, MHD_HTTP_HEADER_CONTENT_TYPE)) continue;
    // MHD refuses names and values that would break the header block (line breaks) and the headers it
    // manages itself (Content-Length); dropping such a header is safer than sending it.
    if (MHD_add_response_header(response, name.c_str(), value.c_str()) != MHD_YES) {
      LogText(llWarn, Format("HTTP reply header dropped: %s", name.c_str()));
    }
  }
  if (AClose) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  const bool queued = MHD_queue_response(AConnection, static_cast<unsigned>(ACode), response) == MHD_YES;
  MHD_destroy_response(response);
  return queued;
}

bool QueueJson(MHD_Connection* AConnection, int ACode, const std::string& ABody, bool AClose) {
  return QueueReply(AConnection, ACode, "application/json", {}, ABody, AClose);
}

}  // namespace

struct THttpServer::TImpl {
  THttpServerOptions Options;
  THttpHandler Handler;

  std::mutex FControlLock;  // serialises Start and Stop; held while Stop waits
  std::mutex FLock;
  std::condition_variable FRepliesDone;
  MHD_Daemon* FDaemon = nullptr;  // guarded by FLock; written only under FControlLock too
  uint16_t FPort = 0;             // guarded by FLock
  // Every request touches these, so they are atomics rather than more traffic on FLock; FLock only
  // pairs with FRepliesDone so that Stop never misses the last decrement.
  std::atomic<bool> FStopping{false};
  std::atomic<int> FRepliesInFlight{0};  // requests whose handler began and whose reply is not done
  std::atomic<int> FHandlersRunning{0};  // handlers inside the request handler right now
  std::string FStartLog;                 // guarded by FLock: what MHD reported while starting

  static void* UriLog(void* ACls, const char* AUri, MHD_Connection*);
  static MHD_Result Access(void* ACls, MHD_Connection* AConnection, const char* AUrl, const char* AMethod,
                           const char* AVersion, const char* AUploadData, size_t* AUploadDataSize,
                           void** ARequestContext);
  static void Completed(void* ACls, MHD_Connection*, void** ARequestContext, MHD_RequestTerminationCode);
  static void ConnectionEvent(void* ACls, MHD_Connection* AConnection, void**,
                              MHD_ConnectionNotificationCode);
  static void MhdLog(void* ACls, const char* AFormat, va_list AArgs);

  MHD_Result BeginRequest(MHD_Connection* AConnection, const char* AMethod, TRequestState& AState);
  MHD_Result TakeBody(MHD_Connection* AConnection, const char* AData, size_t ASize, TRequestState& AState);
  MHD_Result FinishRequest(MHD_Connection* AConnection, TRequestState& AState);
  void Refuse(MHD_Connection* AConnection, TRequestState& AState, int ACode, const char* ABody);
  bool Stopping() const { return FStopping.load(); }
  // Called after a counter went down; wakes Stop when it waits for the counters.
  void NotifyStop() {
    if (!FStopping.load()) return;
    std::lock_guard lock(FLock);
    FRepliesDone.notify_all();
  }
};

void* THttpServer::TImpl::UriLog(void*, const char* AUri, MHD_Connection*) {
  // Called once per request with the target as written in the request line, before MHD decodes it:
  // routes are matched against that text, query string included.
  auto* state = new TRequestState();
  state->Url = AUri != nullptr ? AUri : "";
  return state;
}

void THttpServer::TImpl::Completed(void* ACls, MHD_Connection*, void** ARequestContext,
                                   MHD_RequestTerminationCode) {
  auto* self = static_cast<TImpl*>(ACls);
  auto* state = static_cast<TRequestState*>(*ARequestContext);
  *ARequestContext = nullptr;
  if (state == nullptr) return;
  if (state->HandlerRan) {
    --self->FRepliesInFlight;
    self->NotifyStop();
  }
  delete state;
}

void THttpServer::TImpl::ConnectionEvent(void*, MHD_Connection* AConnection, void**,
                                         MHD_ConnectionNotificationCode ACode) {
  if (ACode != MHD_CONNECTION_NOTIFY_STARTED) return;
  // Replies are small and connections are kept alive: without this a reply can wait ~40 ms for the
  // client's delayed ACK.
  const MHD_ConnectionInfo* info = MHD_get_connection_info(AConnection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info == nullptr) return;
  int on = 1;
  setsockopt(info->connect_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void THttpServer::TImpl::MhdLog(void* ACls, const char* AFormat, va_list AArgs) {
  auto* self = static_cast<TImpl*>(ACls);
  char buffer[512];
  std::vsnprintf(buffer, sizeof buffer, AFormat, AArgs);
  std::string text = Trim(buffer);
  {
    std::lock_guard lock(self->FLock);
    if (self->FDaemon == nullptr && !text.empty()) self->FStartLog = text;
  }
  // Most of what MHD reports at run time is about single misbehaving clients, which it answers itself.
  LogText(llDebug, "HTTP server: " + text);
}

void THttpServer::TImpl::Refuse(MHD_Connection* AConnection, TRequestState& AState, int ACode,
                                const char* ABody) {
  if (AState.PostProcessor != nullptr) {
    MHD_destroy_post_processor(AState.PostProcessor);
    AState.PostProcessor = nullptr;
  }
  AState.Request.Body.clear();
  AState.Request.FormFields.clear();
  AState.Request.Files.clear();
  // Once headers are in, MHD sends the refusal at once and never reads the body, so the connection cannot
  // carry a further request. While a body is arriving MHD takes no reply: the rest is then read and dropped
  // and the refusal goes out when the body ends.
  if (QueueJson(AConnection, ACode, ABody, true)) {
    AState.Answered = true;
  } else {
    AState.PendingCode = ACode;
    AState.PendingBody = ABody;
    AState.PendingClose = true;
  }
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

  if (Stopping()) {
    Refuse(AConnection, AState, MHD_HTTP_SERVICE_UNAVAILABLE, kStoppingBody);
    return MHD_YES;
  }

  AState.Limit = Options.MaxBodyBytes;
  if (Options.BodyLimit) {
    try {
      AState.Limit = Options.BodyLimit(request);
    } catch (const std::exception& e) {
      LogText(llError, Format("HTTP body limit failed: %s", e.what()));
      Refuse(AConnection, AState, MHD_HTTP_INTERNAL_SERVER_ERROR, InternalErrorBody(e.what()).c_str());
      return MHD_YES;
    }
  }

  // A declared length over the cap is refused before a byte of the body is read; MHD itself answers
  // lengths it cannot parse.
  const std::string length = request.Header(MHD_HTTP_HEADER_CONTENT_LENGTH);
  if (!length.empty()) {
    uint64_t declared = 0;
    const auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), declared);
    if (error == std::errc::result_out_of_range || (error == std::errc() && declared > AState.Limit)) {
      Refuse(AConnection, AState, MHD_HTTP_CONTENT_TOO_LARGE, kTooLargeBody);
      return MHD_YES;
    }
  }

  const std::string contentType = request.Header(MHD_HTTP_HEADER_CONTENT_TYPE);
  const bool urlEncoded = StartsWithNoCase(contentType, MHD_HTTP_POST_ENCODING_FORM_URLENCODED);
  const bool multipart = StartsWithNoCase(contentType, MHD_HTTP_POST_ENCODING_MULTIPART_FORMDATA);
  if (urlEncoded || multipart) {
    AState.PostProcessor = MHD_create_post_processor(AConnection, kPostBufferSize, PostIterator, &AState);
    // Only a multipart type without a usable boundary gets here.
    if (AState.PostProcessor == nullptr)
      Refuse(AConnection, AState, MHD_HTTP_BAD_REQUEST, kMalformedFormBody);
  }
  return MHD_YES;
}

MHD_Result THttpServer::TImpl::TakeBody(MHD_Connection* AConnection, const char* AData, size_t ASize,
                                        TRequestState& AState) {
  if (AState.Answered || AState.PendingCode != 0) return MHD_YES;  // dropped: the reply is decided
  AState.Received += ASize;
  if (AState.Received > AState.Limit) {
    Refuse(AConnection, AState, MHD_HTTP_CONTENT_TOO_LARGE, kTooLargeBody);
  } else if (AState.PostProcessor != nullptr) {
    if (MHD_post_process(AState.PostProcessor, AData, ASize) != MHD_YES) {
      Refuse(AConnection, AState, MHD_HTTP_BAD_REQUEST, kMalformedFormBody);
    }
  } else {
    AState.Request.Body.append(AData, ASize);
  }
  return MHD_YES;
}

MHD_Result THttpServer::TImpl::FinishRequest(MHD_Connection* AConnection, TRequestState& AState) {
  if (AState.Answered) return MHD_YES;
  if (AState.PendingCode != 0) {
    AState.Answered = true;
    return QueueJson(AConnection, AState.PendingCode, AState.PendingBody, AState.PendingClose) ? MHD_YES
                                                                                               : MHD_NO;
  }
  if (AState.PostProcessor != nullptr) {
    // Destroying the processor hands over the last urlencoded value and checks that the multipart body
    // was closed by its final boundary.
    const MHD_Result complete = MHD_destroy_post_processor(AState.PostProcessor);
    AState.PostProcessor = nullptr;
    if (complete != MHD_YES) {
      Refuse(AConnection, AState, MHD_HTTP_BAD_REQUEST, kMalformedFormBody);
      return FinishRequest(AConnection, AState);
    }
  }
  // Counted before the stop flag is read: Stop sets the flag before it reads the counters, so either
  // this request sees the flag or Stop sees the request.
  ++FHandlersRunning;
  ++FRepliesInFlight;
  if (FStopping.load()) {
    --FHandlersRunning;
    --FRepliesInFlight;
    NotifyStop();
    Refuse(AConnection, AState, MHD_HTTP_SERVICE_UNAVAILABLE, kStoppingBody);
    return FinishRequest(AConnection, AState);
  }
  AState.HandlerRan = true;

  THttpResponse response;
  try {
    Handler(AState.Request, response);
  } catch (const std::exception& e) {
    LogText(llError, Format("Unhandled error in HTTP handler: %s", e.what()));
    response = THttpResponse{500, "application/json", InternalErrorBody(e.what()), {}};
  } catch (...) {
    LogText(llError, "Unhandled error in HTTP handler");
    response = THttpResponse{500, "application/json", InternalErrorBody("unknown error"), {}};
  }
  --FHandlersRunning;
  NotifyStop();
  if (response.StatusCode < 100 || response.StatusCode > 999) {
    LogText(llError, Format("HTTP handler answered the invalid status %d", response.StatusCode));
    response = THttpResponse{500, "application/json", InternalErrorBody("invalid status code"), {}};
  }
  AState.Answered = true;
  if (QueueReply(AConnection, response.StatusCode, response.ContentType, response.Headers, response.Body,
                 false)) {
    return MHD_YES;
  }
  // MHD refuses some status codes as final replies (1xx); the client still deserves an answer.
  return QueueJson(AConnection, 500, InternalErrorBody("reply refused"), false) ? MHD_YES : MHD_NO;
}

MHD_Result THttpServer::TImpl::Access(void* ACls, MHD_Connection* AConnection, const char*,
                                      const char* AMethod, const char*, const char* AUploadData,
                                      size_t* AUploadDataSize, void** ARequestContext) {
  auto* self = static_cast<TImpl*>(ACls);
  auto* state = static_cast<TRequestState*>(*ARequestContext);
  if (state == nullptr) return MHD_NO;  // every request passes UriLog first
  if (!state->HeadersSeen) return self->BeginRequest(AConnection, AMethod, *state);
  if (*AUploadDataSize > 0) {
    const size_t size = *AUploadDataSize;
    *AUploadDataSize = 0;
    return self->TakeBody(AConnection, AUploadData, size, *state);
  }
  return self->FinishRequest(AConnection, *state);
}

THttpServer::THttpServer(THttpServerOptions AOptions, THttpHandler AHandler)
    : FImpl(std::make_unique<TImpl>()) {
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
  }

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(impl.Options.Port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  const std::string& bind = impl.Options.BindAddress;
  if (!bind.empty() && inet_pton(AF_INET, bind.c_str(), &address.sin_addr) != 1) {
    return fail(Format("Invalid HTTP bind address \"%s\"", bind.c_str()));
  }

  // poll rather than select: select cannot watch descriptors numbered 1024 and above.
  const unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL |
                         MHD_USE_ITC | MHD_USE_ERROR_LOG;
  MHD_Daemon* daemon = MHD_start_daemon(
      flags, impl.Options.Port, nullptr, nullptr, &TImpl::Access, &impl, MHD_OPTION_EXTERNAL_LOGGER,
      &TImpl::MhdLog, &impl, MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&address),
      MHD_OPTION_URI_LOG_CALLBACK, &TImpl::UriLog, &impl, MHD_OPTION_NOTIFY_COMPLETED, &TImpl::Completed,
      &impl, MHD_OPTION_NOTIFY_CONNECTION, &TImpl::ConnectionEvent, &impl, MHD_OPTION_END);
  const std::string where = Format("%s:%d", bind.empty() ? "0.0.0.0" : bind.c_str(), int{impl.Options.Port});
  if (daemon == nullptr) {
    std::lock_guard lock(impl.FLock);
    return fail("Cannot listen on " + where + (impl.FStartLog.empty() ? "" : ": " + impl.FStartLog));
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
  std::lock_guard lock(impl.FLock);
  impl.FDaemon = daemon;
  impl.FPort = info != nullptr ? info->port : impl.Options.Port;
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
  // handlers finish and their replies go out.
  const MHD_socket listener = MHD_quiesce_daemon(daemon);
  {
    // Handlers are waited for however long they take: they may be inside a worker that the caller is
    // about to stop. Replies already produced get a grace time only, so a client that never reads its
    // answers cannot hold the service's stop.
    std::unique_lock lock(impl.FLock);
    impl.FRepliesDone.wait(lock, [&] { return impl.FHandlersRunning == 0; });
    impl.FRepliesDone.wait_for(lock, std::chrono::milliseconds(impl.Options.StopGraceMilliseconds),
                               [&] { return impl.FRepliesInFlight == 0; });
  }
  MHD_stop_daemon(daemon);
  if (listener != MHD_INVALID_SOCKET) close(listener);
  std::lock_guard lock(impl.FLock);
  impl.FDaemon = nullptr;
}

bool THttpServer::Running() const {
  std::lock_guard lock(FImpl->FLock);
  return FImpl->FDaemon != nullptr && !FImpl->FStopping;
}

uint16_t THttpServer::Port() const {
  std::lock_guard lock(FImpl->FLock);
  return FImpl->FPort;
}

}  // namespace kovira
