/*
 * Gives tests two ways to reach a server. Get, Request, PostChunked and PostMultipart each build a
 * TEasy, which owns one libcurl easy handle and its header list and points libcurl's callbacks at
 * its own THttpClientResult. The function then adds its method-specific options and calls Perform,
 * which moves the filled result out. SendRaw and TRawConnection skip libcurl and write bytes as
 * given to a loopback TCP socket, reading replies with poll-bounded waits, and RawStatus pulls the
 * status code out of such a raw reply.
 */
#include "tests/support/httpclient.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace kovira::test {

namespace {

bool SameTextAscii(const std::string& A, const std::string& B) {
  // The lengths must match before any byte is compared, so "Content-Type" equals "content-type"
  // but not "Content-Typ". The cast to unsigned char keeps bytes above 127 out of the negative
  // range that std::tolower does not accept.
  return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// curl_global_init is not safe to run beside other libcurl calls; suites may start clients on many threads.
void EnsureCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl calls this for each piece of body it receives and aborts the transfer if fewer bytes are
// reported than it handed over, so the full count is returned after appending.
size_t WriteBody(char* AData, size_t ASize, size_t ACount, void* AUser) {
  static_cast<std::string*>(AUser)->append(AData, ASize * ACount);
  return ASize * ACount;
}

// libcurl hands over one header line per call, including the status line and the blank line ending
// each block; lines without a colon, such as the blank one, are dropped.
size_t WriteHeader(char* AData, size_t ASize, size_t ACount, void* AUser) {
  auto* headers = static_cast<THeaderList*>(AUser);
  std::string line(AData, ASize * ACount);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // A "HTTP/1.1 100 Continue" block followed by "HTTP/1.1 200 OK" leaves only the 200's headers.
  if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();  // a new status line: only the final reply's headers are kept
  } else if (const auto colon = line.find(':'); colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    // Only leading spaces and tabs are removed, so "Content-Length:  12" yields "12"; the trailing
    // CR LF was stripped above, and the name keeps its case as sent.
    value.erase(0, value.find_first_not_of(" \t"));
    headers->emplace_back(line.substr(0, colon), value);
  }
  return ASize * ACount;
}

// Read position in a body that PostChunked hands to libcurl piece by piece; Data points at the
// caller's string, which must stay alive until the transfer ends.
struct TChunkSource {
  const std::string* Data;
  size_t Offset = 0;
};

size_t ReadChunk(char* ABuffer, size_t ASize, size_t ACount, void* AUser) {
  auto* source = static_cast<TChunkSource*>(AUser);
  // Each call gives the smallest of libcurl's buffer, the bytes left and 16384. A 40000-byte body
  // yields 16384, 16384 and 7232, then 0 once Offset reaches the end, which libcurl takes as the
  // end of the upload.
  const size_t piece = std::min({ASize * ACount, source->Data->size() - source->Offset, size_t{16384}});
  std::memcpy(ABuffer, source->Data->data() + source->Offset, piece);
  source->Offset += piece;
  return piece;
}

// Owns one transfer: the deleters free the easy handle and header list when TEasy goes out of
// scope, and Result is filled by the callbacks registered in the constructor.
struct TEasy {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> Handle{nullptr, curl_easy_cleanup};
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> Headers{nullptr, curl_slist_free_all};
  THttpClientResult Result;

  TEasy(const std::string& AUrl, const THeaderList& AHeaders, const THttpClientTimeouts& ATimeouts) {
    EnsureCurl();
    Handle.reset(curl_easy_init());
    if (!Handle) throw std::runtime_error("curl_easy_init failed");
    CURL* h = Handle.get();
    curl_easy_setopt(h, CURLOPT_URL, AUrl.c_str());
    // NOSIGNAL keeps libcurl from using signals for its timeouts, which matters when clients run
    // on several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");  // tests talk to 127.0.0.1 whatever the environment says
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ATimeouts.ConnectMs);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ATimeouts.TotalMs);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
    // The callbacks write into members of Result, so the TEasy must stay in place between
    // construction and Perform.
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &Result.Body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, WriteHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &Result.Headers);
    for (const auto& [name, value] : AHeaders) {
      // "Name;" is libcurl's way to send a header with an empty value.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      curl_slist* list = curl_slist_append(Headers.get(), line.c_str());
      if (list == nullptr) throw std::runtime_error("curl_slist_append failed");
      // curl_slist_append returns the list's head, which is new on the first call. The old pointer
      // is released rather than freed before the returned head is adopted, because both name the
      // same list after the first append.
      Headers.release();
      Headers.reset(list);
    }
    // With no headers the list stays null, which libcurl takes as no extra headers.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, Headers.get());
  }

  THttpClientResult Perform() {
    // A failed transfer sets Error but Status is still read; it stays 0 when no reply arrived. A
    // reply with an HTTP error status is not a libcurl failure, so Error stays empty then.
    const CURLcode code = curl_easy_perform(Handle.get());
    if (code != CURLE_OK) Result.Error = curl_easy_strerror(code);
    curl_easy_getinfo(Handle.get(), CURLINFO_RESPONSE_CODE, &Result.Status);
    char* contentType = nullptr;
    if (curl_easy_getinfo(Handle.get(), CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK &&
        contentType != nullptr) {
      Result.ContentType = contentType;
    }
    return std::move(Result);
  }
};

}  // namespace

// The first match in arrival order wins, so a repeated header yields only its first value. An
// absent name gives an empty string, the same as a header sent with an empty value.
std::string THttpClientResult::Header(const std::string& AName) const {
  for (const auto& [name, value] : Headers) {
    if (SameTextAscii(name, AName)) return value;
  }
  return std::string();
}

THttpClientResult Get(const std::string& AUrl, const THeaderList& AHeaders,
                      const THttpClientTimeouts& ATimeouts) {
  TEasy easy(AUrl, AHeaders, ATimeouts);
  return easy.Perform();
}

THttpClientResult Request(const std::string& AMethod, const std::string& AUrl, const std::string& ABody,
                          const THeaderList& AHeaders, const THttpClientTimeouts& ATimeouts) {
  THeaderList headers = AHeaders;
  // libcurl would label the body a urlencoded form, which a server then parses as one.
  bool typed = false;
  // Every supplied header is checked, so any casing of Content-Type counts as already typed.
  for (const auto& header : headers) typed = typed || SameTextAscii(header.first, "Content-Type");
  if (!ABody.empty() && !typed) headers.emplace_back("Content-Type", "application/octet-stream");
  TEasy easy(AUrl, headers, ATimeouts);
  CURL* h = easy.Handle.get();
  if (!ABody.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ABody.size()));
    // libcurl reads ABody.data() during Perform without copying it, which works because ABody
    // outlives this call. The explicit size sends bodies containing zero bytes whole.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, ABody.data());
  }
  // A HEAD reply carries no body; without NOBODY libcurl would wait for one.
  if (SameTextAscii(AMethod, "HEAD")) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  // Set after the body options, so the body is still sent but with AMethod as the verb instead of
  // POST or GET.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, AMethod.c_str());
  return easy.Perform();
}

THttpClientResult PostChunked(const std::string& AUrl, const std::string& ABody, const THeaderList& AHeaders,
                              const THttpClientTimeouts& ATimeouts) {
  THeaderList headers = AHeaders;
  // With this header and no known size, libcurl chunk-encodes what ReadChunk returns instead of
  // sending a Content-Length.
  headers.emplace_back("Transfer-Encoding", "chunked");
  TEasy easy(AUrl, headers, ATimeouts);
  CURL* h = easy.Handle.get();
  // source lives on this stack frame, which outlives Perform below.
  TChunkSource source{&ABody};
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadChunk);
  curl_easy_setopt(h, CURLOPT_READDATA, &source);
  return easy.Perform();
}

THttpClientResult PostMultipart(const std::string& AUrl, const THeaderList& AFields,
                                const std::vector<TMultipartFile>& AFiles, const THeaderList& AHeaders,
                                const THttpClientTimeouts& ATimeouts) {
  TEasy easy(AUrl, AHeaders, ATimeouts);
  CURL* h = easy.Handle.get();
  // mime is declared after easy, so it is freed first, while the handle it was made for still
  // exists.
  std::unique_ptr<curl_mime, decltype(&curl_mime_free)> mime(curl_mime_init(h), curl_mime_free);
  for (const auto& [name, value] : AFields) {
    curl_mimepart* part = curl_mime_addpart(mime.get());
    curl_mime_name(part, name.c_str());
    curl_mime_data(part, value.data(), value.size());
  }
  for (const auto& file : AFiles) {
    curl_mimepart* part = curl_mime_addpart(mime.get());
    curl_mime_name(part, file.FieldName.c_str());
    curl_mime_filename(part, file.FileName.c_str());
    curl_mime_data(part, file.Data.data(), file.Data.size());
    if (!file.ContentType.empty()) curl_mime_type(part, file.ContentType.c_str());
  }
  curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
  return easy.Perform();
}

std::string SendRaw(uint16_t APort, const std::string& ABytes, int ATimeoutMs, bool AHalfClose) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(APort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const std::string error = std::strerror(errno);
    close(fd);
    throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(APort) + ": " + error);
  }
  // The server may answer and close before everything is sent; what it said is still worth reading.
  size_t sent = 0;
  while (sent < ABytes.size()) {
    const ssize_t n = send(fd, ABytes.data() + sent, ABytes.size() - sent, MSG_NOSIGNAL);
    // A failed or zero-length send stops sending but not reading.
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  // Half-closing tells servers that read until end of input that the request is complete, while
  // the socket stays open for the reply.
  if (AHalfClose) shutdown(fd, SHUT_WR);
  std::string reply;
  char buffer[16384];
  for (;;) {
    pollfd waiter{fd, POLLIN, 0};
    // The timeout applies to each wait, not to the whole read. With ATimeoutMs 5000, a server
    // sending a piece every 4 s keeps the loop going; a quiet 5 s or a close ends it.
    if (poll(&waiter, 1, ATimeoutMs) <= 0) break;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return reply;
}

TRawConnection::TRawConnection(uint16_t APort, const std::string& ASourceAddress) {
  FFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FFd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in source{};
  source.sin_family = AF_INET;
  if (inet_pton(AF_INET, ASourceAddress.c_str(), &source.sin_addr) != 1 ||
      bind(FFd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
    const std::string error = std::strerror(errno);
    close(FFd);
    throw std::runtime_error("bind to " + ASourceAddress + ": " + error);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(APort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect only leaves FConnected false; the socket stays open until the destructor
  // closes it.
  FConnected = connect(FFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

TRawConnection::~TRawConnection() {
  if (FFd >= 0) close(FFd);
}

std::size_t TRawConnection::Send(const std::string& ABytes, int ATimeoutMs) {
  std::size_t sent = 0;
  while (sent < ABytes.size()) {
    pollfd waiter{FFd, POLLOUT, 0};
    if (poll(&waiter, 1, ATimeoutMs) <= 0) break;
    // poll waits up to ATimeoutMs for room at each step, and MSG_DONTWAIT keeps send from blocking
    // when there is less room than data left. A stalled reader therefore ends the loop with a
    // partial count.
    const ssize_t n = send(FFd, ABytes.data() + sent, ABytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

std::string TRawConnection::Receive(int ATimeoutMs) {
  // Only bytes that arrive during this call are returned; FReceived keeps everything, so Received
  // still shows earlier data.
  const std::size_t before = FReceived.size();
  ClosedByServer(ATimeoutMs);
  return FReceived.substr(before);
}

bool TRawConnection::ClosedByServer(int ATimeoutMs) {
  char buffer[16384];
  while (!FClosed) {
    pollfd waiter{FFd, POLLIN, 0};
    // The timeout is per wait: false means the connection was still open after ATimeoutMs without
    // data.
    if (poll(&waiter, 1, ATimeoutMs) <= 0) return false;
    const ssize_t n = recv(FFd, buffer, sizeof buffer, 0);
    // An orderly close (0) and an error such as a reset (negative) both count as closed, and later
    // calls return true without polling.
    if (n <= 0) {
      FClosed = true;
      break;
    }
    FReceived.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// For "HTTP/1.1 204 No Content" the first space is at 8, and the three characters after it, "204",
// give 204. The size check guarantees those three characters exist, and text that std::stoi cannot
// read gives 0.
int RawStatus(const std::string& AReply) {
  if (AReply.rfind("HTTP/", 0) != 0) return 0;
  const auto space = AReply.find(' ');
  if (space == std::string::npos || space + 4 > AReply.size()) return 0;
  try {
    return std::stoi(AReply.substr(space + 1, 3));
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace kovira::test
