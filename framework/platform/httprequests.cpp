// One request's way through the HTTP server: its headers admitted, its body taken within the limits, the
// handler run and the reply queued; refusals answered so that the client sees them.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>

#include "framework/base/strutils.h"
#include "framework/platform/httpserverimpl.h"

namespace kovira {

using namespace httpserverdetail;

namespace {

const char* const kTooLargeBody = R"({"error":"Request body too large"})";
const char* const kMalformedFormBody = R"({"error":"Malformed form data"})";
const char* const kStoppingBody = R"({"error":"Server is stopping"})";
const char* const kBusyBody = R"({"error":"Server is busy"})";
const char* const kSlowBody = R"({"error":"Request body too slow"})";

bool StartsWithNoCase(const std::string& AText, const char* APrefix) {
  std::string prefix(APrefix);
  return AText.size() >= prefix.size() && SameText(AText.substr(0, prefix.size()), prefix);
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

// Whether the client at the other end of AFd still waits for the reply, asked without blocking and without
// taking anything from the socket. A connection it closed or reset has ended, and so has one it only
// shut for sending (HTTP clients do not do that while they wait; one that gives up closes); one with
// nothing to read, or with its next request already there, is open.
bool PeerConnected(int AFd) {
  pollfd in{AFd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  if (::poll(&in, 1, 0) <= 0) return true;
  if ((in.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) != 0) return false;
  char byte;
  const ssize_t n = ::recv(AFd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
}

}  // namespace

namespace httpserverdetail {

std::string RawReply(const THttpResponse& AReply) {
  const char* reason = MHD_get_reason_phrase_for(static_cast<unsigned>(AReply.StatusCode));
  std::string text =
      Format("HTTP/1.1 %d %s\r\nConnection: close\r\nContent-Type: %s\r\nContent-Length: %zu\r\n",
             AReply.StatusCode, reason != nullptr ? reason : "", AReply.ContentType, AReply.Body.size());
  for (const auto& [name, value] : AReply.Headers) text += name + ": " + value + "\r\n";
  return text + "\r\n" + AReply.Body;
}

THttpResponse SlowBodyReply() { return JsonReply(MHD_HTTP_REQUEST_TIMEOUT, kSlowBody); }

}  // namespace httpserverdetail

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
  // The watch may have cut the body off and answered it a moment ago.
  if (AState.Connection != nullptr && !AState.Connection->BeginServing()) return MHD_NO;
  // MHD takes no reply while a body is arriving and would read all of it first, however long it is. The
  // reply is written on the socket directly and the connection is closed; a short linger lets the client
  // see it rather than a reset. A client that has not yet taken an earlier answer would not read it, nor
  // one that does not take it in time: the connection is reset then, as the watch resets one it cuts off.
  const MHD_ConnectionInfo* info = MHD_get_connection_info(AConnection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info != nullptr) {
    const int fd = info->connect_fd;
    TSocketCounts counts;
    const bool owes = AState.Connection != nullptr && AState.Connection->Counted &&
                      ReadSocketCounts(fd, counts) && counts.Owed > 0;
    if (!owes && SendAll(fd, RawReply(AReply), kLingerMilliseconds)) {
      ::shutdown(fd, SHUT_WR);
      Linger(fd);
    } else {
      ResetWhenClosed(fd);
    }
  }
  return MHD_NO;  // MHD closes the connection
}

MHD_Result THttpServer::TImpl::BeginRequest(MHD_Connection* AConnection, const char* AMethod,
                                            TRequestState& AState) {
  AState.HeadersSeen = true;
  // The head is in; until the body begins, the time is the server's (a token check may read a file).
  if (AState.Connection != nullptr && !AState.Connection->BeginServing()) return MHD_NO;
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
  admission.BodySeconds = Options.BodyTimeoutSeconds;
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
  const bool parseForm = admission.ParseForm && form;
  AState.ArrivalFactor = parseForm ? 2 : 1;
  AState.CostFactor = std::max(admission.BodyCost, AState.ArrivalFactor);

  // A declared length over the cap is refused before a byte of the body is read. One that fits reserves
  // nothing yet: a length is only a promise, and a client that announces large bodies and sends them
  // slowly, or never, must not keep the budget from the bodies that do arrive. MHD itself answers lengths
  // it cannot parse.
  if (!length.empty()) {
    uint64_t declared = 0;
    const auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), declared);
    if (error == std::errc::result_out_of_range || (error == std::errc() && declared > AState.Limit))
      return RefuseEarly(AConnection, AState, JsonReply(MHD_HTTP_CONTENT_TOO_LARGE, kTooLargeBody));
    if (error == std::errc()) AState.Declared = static_cast<std::size_t>(declared);
  }

  if (parseForm) {
    AState.PostProcessor = MHD_create_post_processor(AConnection, kPostBufferSize, PostIterator, &request);
    // Only a multipart type without a usable boundary gets here.
    if (AState.PostProcessor == nullptr)
      return RefuseEarly(AConnection, AState, JsonReply(MHD_HTTP_BAD_REQUEST, kMalformedFormBody));
  }
  WatchBody(AConnection, AState, admission.BodySeconds);
  return MHD_YES;
}

void THttpServer::TImpl::WatchBody(MHD_Connection* AConnection, TRequestState& AState, unsigned ASeconds) {
  // A request without a body goes straight on to its handler: nothing to watch, and no lock on its way.
  if (AState.Connection == nullptr || !AState.BodyAnnounced) return;
  TWatchedConnection& connection = *AState.Connection;
  const auto now = Clock::now();
  {
    TMutexLock lock(connection.Lock);
    connection.Phase = TWatchedConnection::cpBody;
    connection.Since = now;
    connection.Received = 0;
    connection.PaceDeadline =
        PaceBound() ? now + std::chrono::seconds(Options.BodySlackSeconds) : Clock::time_point::max();
    connection.Deadline = ASeconds > 0 ? now + std::chrono::seconds(ASeconds) : Clock::time_point::max();
  }
  // A body that stops is the watch's to answer (408); the library's idle time-out, where it still runs,
  // would only drop it.
  if (PaceBound() && !WatchesIdle(connection) && Options.IdleTimeoutSeconds > 0) {
    MHD_set_connection_option(
        AConnection, MHD_CONNECTION_OPTION_TIMEOUT,
        std::max(Options.IdleTimeoutSeconds, Options.BodySlackSeconds) + kIdleBeyondPaceSeconds);
    AState.IdleTimeoutChanged = true;
  }
}

THttpServer::TImpl::TBodyTiming THttpServer::TImpl::BodyOnTime(TRequestState& AState, std::size_t ASize,
                                                               std::string& ALine) {
  if (AState.Connection == nullptr) return btOnTime;
  TWatchedConnection& connection = *AState.Connection;
  const auto now = Clock::now();
  TMutexLock lock(connection.Lock);
  if (connection.Phase == TWatchedConnection::cpCut) return btCut;
  if (now >= connection.PaceDeadline || now >= connection.Deadline) {
    connection.Phase = TWatchedConnection::cpServing;  // answered here, so the watch leaves it alone
    ALine = connection.SlowBodyLine(now);
    return btLate;
  }
  connection.Received += ASize;
  if (PaceBound()) connection.PaceDeadline = PaidFor(connection.PaceDeadline, ASize, now);
  return btOnTime;
}

MHD_Result THttpServer::TImpl::TakeBody(MHD_Connection* AConnection, const char* AData, size_t ASize,
                                        TRequestState& AState) {
  if (AState.Answered) return MHD_NO;
  std::string late;
  switch (BodyOnTime(AState, ASize, late)) {
    case btOnTime:
      break;
    case btLate:
      ReportSlowClient(AState.Request.ClientIP, late);
      return RefuseInBody(AConnection, AState, SlowBodyReply());
    case btCut:
      AState.DropBody();
      AState.Answered = true;
      return MHD_NO;  // the watch has answered it already
  }
  AState.Received += ASize;
  if (AState.Received > AState.Limit)
    return RefuseInBody(AConnection, AState, JsonReply(MHD_HTTP_CONTENT_TOO_LARGE, kTooLargeBody));
  // What has arrived is what is held: its share is reserved as it comes.
  const std::size_t needed = AState.Received * AState.ArrivalFactor;
  if (needed > AState.Reserved) {
    if (!Reserve(needed - AState.Reserved)) return RefuseInBody(AConnection, AState, BusyReply());
    AState.Reserved = needed;
  }
  std::string& body = AState.Request.Body;
  // Grown as it comes, never beyond what was announced: a body that stops early holds what it sent.
  if (body.size() + ASize > body.capacity() && AState.Declared >= body.size() + ASize)
    body.reserve(std::min(AState.Declared, std::max(body.size() + ASize, 2 * body.capacity())));
  body.append(AData, ASize);
  if (AState.PostProcessor != nullptr && MHD_post_process(AState.PostProcessor, AData, ASize) != MHD_YES)
    return RefuseInBody(AConnection, AState, JsonReply(MHD_HTTP_BAD_REQUEST, kMalformedFormBody));
  return MHD_YES;
}

MHD_Result THttpServer::TImpl::FinishRequest(MHD_Connection* AConnection, TRequestState& AState) {
  if (AState.Answered) return MHD_YES;
  // The body is in (a late one was cut off before its last byte, and answered).
  if (AState.Connection != nullptr && !AState.Connection->BeginServing()) {
    AState.DropBody();
    AState.Answered = true;
    return MHD_NO;
  }
  if (AState.IdleTimeoutChanged)
    MHD_set_connection_option(AConnection, MHD_CONNECTION_OPTION_TIMEOUT, Options.IdleTimeoutSeconds);
  auto report = [this](int ALevel, const std::string& AText) { Report(ALevel, AText); };
  // Now the handler may build on the body (a tree of its JSON): the rest of its cost is reserved.
  const std::size_t cost = AState.Received * AState.CostFactor;
  if (cost > AState.Reserved) {
    if (!Reserve(cost - AState.Reserved)) {
      AState.DropBody();
      AState.Answered = true;
      return QueueReply(AConnection, BusyReply(), true, report) ? MHD_YES : MHD_NO;
    }
    AState.Reserved = cost;
  }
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

  // The handler may ask whether its client still waits; the library does not read the socket while the
  // handler runs on the connection's thread, so the socket itself tells.
  const MHD_ConnectionInfo* fdInfo = MHD_get_connection_info(AConnection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (fdInfo != nullptr)
    AState.Request.ConnectionOpen = [fd = fdInfo->connect_fd] { return PeerConnected(fd); };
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
  AState.Request.ConnectionOpen = nullptr;  // the socket is the library's again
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

}  // namespace kovira
