#include "framework/platform/httpclient.h"

#include <curl/curl.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace kovira {

namespace {

constexpr int kDefaultTimeoutMs = 30000;
// What a reply's header lines may take, interim replies and trailers included. libcurl bounds the header
// but keeps every trailer of a chunked body, without end, as a server sends them.
constexpr std::size_t kMaxHeaderBytes = 256u << 10;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool SameName(const std::string& A, const std::string& B) {
  if (A.size() != B.size()) return false;
  for (std::size_t i = 0; i < A.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(A[i])) != std::tolower(static_cast<unsigned char>(B[i])))
      return false;
  return true;
}

struct TTransfer {
  THttpClientReply Reply;
  std::size_t MaxBody = 0;
  bool BodyTooLarge = false;
  std::size_t HeaderBytes = 0;
  bool HeadersTooLarge = false;
  bool RequestStarted = false;  // libcurl had a connection and was about to send the request
  bool SocketOpened = false;  // a connection was being made: the name (the server's or the proxy's) was found
  const std::atomic<bool>* Cancel = nullptr;
};

int OnRequestStart(void* AUser, char*, char*, int, int) {
  static_cast<TTransfer*>(AUser)->RequestStarted = true;
  return CURL_PREREQFUNC_OK;
}

int OnSocketOpened(void* AUser, curl_socket_t, curlsocktype) {
  static_cast<TTransfer*>(AUser)->SocketOpened = true;
  return CURL_SOCKOPT_OK;
}

// The failures that come before any connection to the server exists: its name (or the proxy's) not
// resolved, the connection refused or not made in time, the proxy refusing the tunnel, a cancel meanwhile.
// Only these, and only when no request began (a time-out or a cancel may also come later), leave the
// server surely without a byte of the request.
bool FailsBeforeConnecting(CURLcode AResult) {
  switch (AResult) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_PROXY:
      return true;
    default:
      return false;
  }
}

std::size_t OnHeader(char* AData, std::size_t ASize, std::size_t ACount, void* AUser) {
  auto* transfer = static_cast<TTransfer*>(AUser);
  transfer->HeaderBytes += ASize * ACount;
  if (transfer->HeaderBytes > kMaxHeaderBytes) {
    transfer->HeadersTooLarge = true;
    return 0;  // ends the transfer
  }
  std::string line(AData, ASize * ACount);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.compare(0, 5, "HTTP/") == 0) {
    // A new status line (after an interim 1xx reply, say): the headers that count are the final reply's.
    transfer->Reply.HeaderLines.clear();
    auto codeStart = line.find(' ');
    auto reasonStart = codeStart == std::string::npos ? std::string::npos : line.find(' ', codeStart + 1);
    transfer->Reply.ReasonText =
        reasonStart == std::string::npos ? std::string() : line.substr(reasonStart + 1);
  } else if (!line.empty()) {
    transfer->Reply.HeaderLines.push_back(std::move(line));
  }
  return ASize * ACount;
}

std::size_t OnBody(char* AData, std::size_t ASize, std::size_t ACount, void* AUser) {
  auto* transfer = static_cast<TTransfer*>(AUser);
  std::size_t bytes = ASize * ACount;
  if (transfer->Reply.Body.size() + bytes > transfer->MaxBody) {
    transfer->BodyTooLarge = true;
    return 0;  // ends the transfer
  }
  transfer->Reply.Body.append(AData, bytes);
  return bytes;
}

int OnProgress(void* AUser, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<TTransfer*>(AUser);
  return transfer->Cancel != nullptr && transfer->Cancel->load(std::memory_order_acquire) ? 1 : 0;
}

}  // namespace

std::string THttpClientReply::Header(const std::string& AName) const {
  for (const std::string& line : HeaderLines) {
    auto colon = line.find(':');
    if (colon != std::string::npos && SameName(line.substr(0, colon), AName)) return line.substr(colon + 1);
  }
  return std::string();
}

struct THttpClient::TImpl {
  // One handle for the client's life, so a kept-alive connection to the same server is reused.
  CURL* Handle = nullptr;
};

THttpClient::THttpClient() : FImpl(std::make_unique<TImpl>()) {
  GlobalInit();
  FImpl->Handle = curl_easy_init();
  if (FImpl->Handle == nullptr) throw std::runtime_error("Could not create an HTTP client");
}

THttpClient::~THttpClient() { curl_easy_cleanup(FImpl->Handle); }

void THttpClient::SetTimeout(int AMilliseconds) {
  FTimeoutMs = AMilliseconds > 0 ? AMilliseconds : kDefaultTimeoutMs;
}

void THttpClient::SetSocks5Proxy(const std::string& AHost, int APort, const std::string& AUser,
                                 const std::string& APassword) {
  FProxyHost = AHost;
  FProxyPort = APort;
  FProxyUser = AUser;
  FProxyPassword = APassword;
}

THttpClientReply THttpClient::Post(const std::string& AUrl, const std::vector<std::string>& AHeaders,
                                   const std::string& AContentType, const std::string& ABody,
                                   const std::atomic<bool>* ACancel, TConnectionUse AConnection) {
  TTransfer transfer;
  transfer.MaxBody = FMaxReplyBytes;
  transfer.Cancel = ACancel;
  if (ACancel != nullptr && ACancel->load(std::memory_order_acquire)) {
    transfer.Reply.Cancelled = true;
    transfer.Reply.Error = "cancelled";
    return std::move(transfer.Reply);
  }

  CURL* h = FImpl->Handle;
  curl_easy_reset(h);
  curl_slist* headers = nullptr;
  for (const std::string& header : AHeaders) headers = curl_slist_append(headers, header.c_str());
  headers = curl_slist_append(headers, ("Content-Type: " + AContentType).c_str());
  // Sent at once: a server that does not know 100-continue would otherwise cost a second of waiting.
  headers = curl_slist_append(headers, "Expect:");
  char errorText[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, AUrl.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, ABody.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ABody.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(FTimeoutMs));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(FTimeoutMs));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  // Tells when the request begins to go out; without it every failure counts as one the server may have
  // seen.
  const bool startTold = curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, OnRequestStart) == CURLE_OK &&
                         curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer) == CURLE_OK;
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, OnSocketOpened);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &transfer);
  // The name is looked up on a thread of libcurl's, which the system's resolver may keep for tens of
  // seconds when its name servers do not answer. Once the time-out or a cancel ends the exchange, that
  // thread is left to end by itself rather than waited for, so that neither holds the caller longer.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, AConnection == TConnectionUse::Fresh ? 1L : 0L);
  if (FProxyHost.empty()) {
    // Only the configured proxy counts: an empty proxy also keeps libcurl from the environment's.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  } else {
    curl_easy_setopt(h, CURLOPT_PROXY, FProxyHost.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYPORT, static_cast<long>(FProxyPort));
    curl_easy_setopt(h, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_SOCKS5_HOSTNAME));
    if (!FProxyUser.empty()) {
      curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, FProxyUser.c_str());
      curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, FProxyPassword.c_str());
    }
  }

  CURLcode result = curl_easy_perform(h);
  curl_slist_free_all(headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

  THttpClientReply& reply = transfer.Reply;
  if (result == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    reply.Replied = true;
    reply.Sent = true;
    reply.StatusCode = static_cast<int>(code);
    return std::move(reply);
  }
  reply.Sent = !startTold || transfer.RequestStarted || !FailsBeforeConnecting(result);
  reply.HeaderLines.clear();
  reply.Body.clear();
  reply.ReasonText.clear();
  // A lookup that did not end in time is a name not found, as the system's resolver would say after its
  // own time-outs, not a server that was too slow to answer.
  const bool lookupUnfinished = !transfer.SocketOpened && !transfer.RequestStarted;
  reply.TimedOut = result == CURLE_OPERATION_TIMEDOUT && !lookupUnfinished;
  reply.Cancelled = result == CURLE_ABORTED_BY_CALLBACK;
  if (transfer.BodyTooLarge)
    reply.Error = "Reply larger than " + std::to_string(FMaxReplyBytes) + " bytes";
  else if (transfer.HeadersTooLarge)
    reply.Error = "Reply headers larger than " + std::to_string(kMaxHeaderBytes) + " bytes";
  else if (reply.Cancelled)
    reply.Error = "cancelled";
  else
    reply.Error = errorText[0] != '\0' ? std::string(errorText) : std::string(curl_easy_strerror(result));
  return std::move(reply);
}

}  // namespace kovira
