/*
 * Serves a minimal HTTP/1.1 fiscal endpoint on loopback for tests. An accept thread hands each
 * connection to a thread running Serve, which parses the head and body, decodes the body, records
 * the request and asks the current handler for a reply. FLock guards every shared field, and
 * FChanged wakes WaitForRequests, delayed replies and shutdown. The destructor sets FStopping,
 * which the 50 ms polls in AcceptLoop and Receive notice, and then joins every thread.
 */
#include "tests/support/fiscalserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cstring>
#include <stdexcept>

#include "framework/platform/codepage.h"
#include "tests/support/signaturestub.h"

namespace kovira::testing {

namespace {

// The size is checked before each append, so a head may grow to about one buffer past this before
// the connection is dropped.
constexpr std::size_t kMaxHead = 64 * 1024;
// When Content-Length exceeds this, no further body is read, and the body is only what had already
// arrived.
constexpr std::size_t kMaxBody = 32u << 20;

// Header names are compared byte by byte with ASCII case folding.
bool SameName(const std::string& A, const std::string& B) {
  if (A.size() != B.size()) return false;
  for (std::size_t i = 0; i < A.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(A[i])) != std::tolower(static_cast<unsigned char>(B[i])))
      return false;
  return true;
}

// Succeeds only when the zlib stream ends and no input is left over. On failure, AOut may hold
// partial output.
bool Inflate(const std::string& AData, std::string& AOut) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return false;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(AData.data()));
  stream.avail_in = static_cast<uInt>(AData.size());
  char buffer[16384];
  int result;
  do {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    result = inflate(&stream, Z_NO_FLUSH);
    AOut.append(buffer, sizeof buffer - stream.avail_out);
  } while (result == Z_OK);
  bool complete = result == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  return complete;
}

// MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE. On an error or the
// 5 s send timeout, the rest is dropped silently.
void SendAll(int ASocket, const std::string& AData) {
  std::size_t sent = 0;
  while (sent < AData.size()) {
    ssize_t n = ::send(ASocket, AData.data() + sent, AData.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string TFiscalRequest::Header(const std::string& AName) const {
  for (const auto& [name, value] : Headers)
    if (SameName(name, AName)) return value;
  return std::string();
}

TFiscalReply TFiscalReply::Json(const std::string& ABody, int AStatus, const std::string& AReason) {
  TFiscalReply reply;
  reply.Status = AStatus;
  reply.Reason = AReason;
  reply.Headers = {"Content-Type: application/json; charset=utf-8"};
  reply.Body = ABody;
  return reply;
}

TFiscalReply TFiscalReply::Xml(const std::string& ABody, int AStatus, const std::string& AReason) {
  TFiscalReply reply;
  reply.Status = AStatus;
  reply.Reason = AReason;
  reply.Headers = {"Content-Type: application/xml"};
  reply.Body = ABody;
  return reply;
}

// Port 0 in the address lets the kernel choose, and getsockname reads back the chosen port.
TFiscalServer::TFiscalServer(THandler AHandler, TStart AStart) : FHandler(std::move(AHandler)) {
  FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FListen < 0) throw std::runtime_error("fiscal server: no socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Bound but not listening, the port is this server's and a connection to it is refused.
  if (::bind(FListen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(FListen, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(FListen);
    throw std::runtime_error("fiscal server: cannot bind on 127.0.0.1");
  }
  FPort = ntohs(address.sin_port);
  if (AStart == TStart::Listening) Listen();
}

void TFiscalServer::Listen() {
  // Once the accept thread exists, a second call does nothing.
  if (FAcceptThread.joinable()) return;
  if (::listen(FListen, 64) != 0) throw std::runtime_error("fiscal server: cannot listen on 127.0.0.1");
  FAcceptThread = std::thread([this] { AcceptLoop(); });
}

// FStopping is set under the lock, and notify_all cuts short any DelayMs wait in Serve. The accept
// thread is joined first, so no connection is added after the swap.
TFiscalServer::~TFiscalServer() {
  {
    std::lock_guard<std::mutex> guard(FLock);
    FStopping = true;
  }
  FChanged.notify_all();
  if (FAcceptThread.joinable()) FAcceptThread.join();
  std::vector<TConnection> connections;
  {
    std::lock_guard<std::mutex> guard(FLock);
    connections.swap(FConnections);
  }
  for (auto& connection : connections) connection.Thread.join();
  ::close(FListen);
}

void TFiscalServer::SetHandler(THandler AHandler) {
  std::lock_guard<std::mutex> guard(FLock);
  FHandler = std::move(AHandler);
}

std::vector<TFiscalRequest> TFiscalServer::Requests() {
  std::lock_guard<std::mutex> guard(FLock);
  return FRequests;
}

// Returns false when ATimeout passes with fewer than ACount requests recorded.
bool TFiscalServer::WaitForRequests(std::size_t ACount, std::chrono::milliseconds ATimeout) {
  std::unique_lock<std::mutex> lock(FLock);
  return FChanged.wait_for(lock, ATimeout, [&] { return FRequests.size() >= ACount; });
}

int TFiscalServer::MaxConcurrent() {
  std::lock_guard<std::mutex> guard(FLock);
  return FMaxActive;
}

void TFiscalServer::AcceptLoop() {
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(FLock);
      if (FStopping) return;
    }
    pollfd pfd{FListen, POLLIN, 0};
    // The 50 ms poll keeps the loop checking FStopping.
    if (::poll(&pfd, 1, 50) <= 0) continue;
    int client = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // The timeouts bound blocking send and recv on this client to 5 s each.
    timeval timeout{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // Finished threads are collected under the lock and joined after it is released. Done is
    // stored only after Serve returns, so these joins do not wait long.
    std::vector<TConnection> ended;
    {
      std::lock_guard<std::mutex> guard(FLock);
      for (auto it = FConnections.begin(); it != FConnections.end();) {
        if (it->Done->load()) {
          ended.push_back(std::move(*it));
          it = FConnections.erase(it);
        } else {
          ++it;
        }
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      // Connections are numbered from 1 in the order they were accepted.
      const int number = ++FAccepted;
      FConnections.push_back({std::thread([this, client, number, done] {
                                Serve(client, number);
                                done->store(true);
                              }),
                              done});
    }
    for (auto& connection : ended) connection.Thread.join();
  }
}

// The 5 s deadline covers this call only. The first chunk that arrives is returned at once.
std::size_t TFiscalServer::Receive(int ASocket, char* ABuffer, std::size_t ASize) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> guard(FLock);
      if (FStopping) return 0;
    }
    pollfd pfd{ASocket, POLLIN, 0};
    if (::poll(&pfd, 1, 50) <= 0) continue;
    ssize_t n = ::recv(ASocket, ABuffer, ASize, 0);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  return 0;
}

void TFiscalServer::Serve(int ASocket, int AConnection) {
  // One request per connection, unless a reply keeps the connection alive.
  std::string data;
  char buffer[16384];
  for (bool more = true; more;) {
    std::size_t headEnd;
    // Bytes left over from a previous keep-alive request may already hold this head.
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      std::size_t n = Receive(ASocket, buffer, sizeof buffer);
      // A close, a timeout or a stop, like an oversized head, drops the connection without a
      // reply.
      if (n == 0 || data.size() > kMaxHead) {
        ::close(ASocket);
        return;
      }
      data.append(buffer, n);
    }
    TFiscalRequest request;
    request.Arrived = std::chrono::steady_clock::now();
    request.Connection = AConnection;
    std::string head = data.substr(0, headEnd);
    std::size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    auto firstBlank = requestLine.find(' ');
    // For "POST /fs/cmd HTTP/1.1", the blanks fall at 4 and 12, so Target is substr(5, 7), which
    // is "/fs/cmd".
    auto secondBlank = requestLine.find(' ', firstBlank + 1);
    request.Method = requestLine.substr(0, firstBlank);
    request.Target = requestLine.substr(firstBlank + 1, secondBlank - firstBlank - 1);
    std::size_t contentLength = 0;
    // pos sits on the CRLF before each header line. A head that is only the request line (lineEnd
    // npos) has no headers.
    for (std::size_t pos = lineEnd; pos != std::string::npos && pos < head.size();) {
      std::size_t start = pos + 2;
      std::size_t end = head.find("\r\n", start);
      std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        request.Headers.emplace_back(line.substr(0, colon), value);
        // Each Content-Length header overwrites the last, so the final one counts.
        if (SameName(line.substr(0, colon), "Content-Length")) contentLength = std::stoul(value);
      }
      pos = end;
    }
    // Any bytes read past the blank line stay in data as the start of the body.
    data.erase(0, headEnd + 4);
    // When the client stops early, the body is shorter than Content-Length.
    while (data.size() < contentLength && contentLength <= kMaxBody) {
      std::size_t n = Receive(ASocket, buffer, sizeof buffer);
      if (n == 0) break;
      data.append(buffer, n);
    }
    request.Body = data.substr(0, contentLength);
    // Whatever follows the body remains in data for the next request on a kept-alive connection.
    data.erase(0, request.Body.size());

    std::string signedData;
    // Decoded is set only when both inflating and unwrapping succeed. Text is the 1251 payload
    // converted to UTF-8.
    if (Inflate(request.Body, signedData) &&
        UnwrapStubSignature(signedData, &request.Signer, &request.Payload)) {
      request.Decoded = true;
      request.Text = Cp1251ToUtf8(request.Payload);
    }

    // The request is recorded before the handler runs, so WaitForRequests sees it even while its
    // reply is delayed. The handler is copied under the lock because SetHandler may replace it
    // concurrently.
    THandler handler;
    {
      std::lock_guard<std::mutex> guard(FLock);
      FRequests.push_back(request);
      handler = FHandler;
      // FActive counts requests between being recorded and finishing their reply, and FMaxActive
      // keeps the peak.
      FMaxActive = std::max(FMaxActive, ++FActive);
    }
    FChanged.notify_all();

    TFiscalReply reply = handler ? handler(request) : TFiscalReply::Json("{\"ok\":true}");
    if (reply.DelayMs > 0) {
      std::unique_lock<std::mutex> lock(FLock);
      // The wait uses FChanged, so the destructor's notify together with FStopping ends the delay
      // early.
      FChanged.wait_for(lock, std::chrono::milliseconds(reply.DelayMs), [this] { return FStopping; });
    }
    // A Raw or Close reply always ends the connection after this request.
    more = reply.KeepAlive && !reply.Close && reply.Raw.empty();
    // With Close, nothing is sent, and the connection is shut down after the loop.
    if (!reply.Close) {
      std::string out = reply.Raw;
      if (out.empty()) {
        out = "HTTP/1.1 " + std::to_string(reply.Status) + " " + reply.Reason + "\r\n";
        for (const std::string& header : reply.Headers) out += header + "\r\n";
        // Content-Length is computed from Body, and the Connection header matches whether another
        // request will be read.
        out += "Content-Length: " + std::to_string(reply.Body.size()) +
               "\r\nConnection: " + (more ? "keep-alive" : "close") + "\r\n\r\n" + reply.Body;
      }
      SendAll(ASocket, out);
    }
    // The guard lives to the end of this iteration, so the next request's head is read without
    // holding FLock.
    std::lock_guard<std::mutex> guard(FLock);
    --FActive;
  }
  ::shutdown(ASocket, SHUT_RDWR);
  ::close(ASocket);
}

std::string TFiscalServer::Gzip(const std::string& AData, const std::string& AFileName) {
  z_stream stream{};
  // Window bits of 16 + MAX_WBITS give a gzip wrapper instead of zlib.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  gz_header header{};
  std::string name = AFileName;
  if (!name.empty()) {
    // The std::string's terminating NUL ends the name field.
    header.name = reinterpret_cast<Bytef*>(name.data());
    header.name_max = static_cast<uInt>(name.size() + 1);
    deflateSetHeader(&stream, &header);
  }
  // The output is sized from deflateBound plus the name and some slack, so a single Z_FINISH call
  // completes. It is then trimmed to the bytes actually written.
  std::string out(deflateBound(&stream, static_cast<uLong>(AData.size())) + name.size() + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(AData.data()));
  stream.avail_in = static_cast<uInt>(AData.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int result = deflate(&stream, Z_FINISH);
  out.resize(out.size() - stream.avail_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

}  // namespace kovira::testing
