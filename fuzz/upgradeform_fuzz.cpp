// The upgrade upload's form as the service reads it: through the HTTP server's own form parsing (the
// HTTP library's, which works only on a connection: a socket pair stands for the client, no network) to
// the reading of the form's file and md5 field. The first line of the input is the Content-Type value,
// the rest the body. Every value the form yields must be bytes of the body, and every request must be
// answered, with JSON.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "framework/basethreadapi.h"
#include "framework/logger.h"
#include "framework/platform/httpserver.h"
#include "framework/upgrade.h"
#include "fuzz/fuzzcheck.h"

using namespace kovira;
using kovira::fuzz::Fail;
using kovira::fuzz::Visible;

namespace {

bool IsMultipart(const std::string& AContentType) {
  return AContentType.size() >= 19 && LowerCase(AContentType.substr(0, 19)) == "multipart/form-data";
}

// Runs on the connection's thread: a failure there ends the process like one on the fuzzer's own.
void Handle(THttpRequest& ARequest, THttpResponse& AResponse) {
  // A multipart form carries its values unencoded: each one must be a run of the body's own bytes.
  if (IsMultipart(ARequest.Header("Content-Type"))) {
    for (const auto& [name, value] : ARequest.FormFields)
      if (ARequest.Body.find(value) == std::string::npos)
        Fail("a form field the body does not hold", Visible(value));
    for (const TUploadedFile& file : ARequest.Files)
      if (ARequest.Body.find(file.Data) == std::string::npos) Fail("an uploaded file the body does not hold");
  }
  const TUpgradeUpload upload = ReadUpgradeUpload(ARequest);
  // Never installed: the reading is what is under test.
  SendJSON(AResponse, upload.Accepted ? R"({"status":"ok", "message":"Upgrade initiated"})" : upload.Body,
           upload.Accepted ? 201 : upload.StatusCode);
}

THttpServer& Server() {
  static THttpServer* server = [] {
    fuzz::StartLogCapture();
    THttpServerOptions options;
    options.Listen = false;
    options.MaxBodyBytes = TBaseApiThread::kUpgradeBodyLimit;
    options.MaxBufferedBytes = TBaseApiThread::kMaxBufferedBytes;
    // As the upload route's admission: the form is parsed besides the raw body.
    options.Admit = [](THttpRequest&, THttpAdmission& AAdmission) { AAdmission.ParseForm = true; };
    options.Log = [](int ALevel, const std::string& AText) {
      FLogger->Log(static_cast<TLogLevel>(ALevel), AText);
    };
    auto* made = new THttpServer(std::move(options), Handle);
    std::string error;
    if (!made->Start(&error)) Fail("the HTTP server does not start", error);
    return made;
  }();
  return *server;
}

// The whole reply, read until the server closes the connection; a reply that does not come within 10 s
// is a hang. libFuzzer checks its own -timeout with a SIGALRM every (timeout / 2 + 1) seconds, to any of
// the process's threads; poll never resumes after a signal handler (EINTR), so a wait it interrupts has
// seen neither a reply nor the lack of one and goes on until the deadline.
std::string ReadReply(int AFd) {
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buffer[16384];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) Fail("no reply within 10 s", Visible(reply));
    pollfd in{AFd, POLLIN, 0};
    const int ready = ::poll(&in, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) Fail("cannot wait for the reply", std::strerror(errno));
    if (ready == 0) continue;  // the deadline has passed: the next round says so
    const ssize_t n = ::read(AFd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return reply;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  THttpServer& server = Server();
  const std::string input(reinterpret_cast<const char*>(AData), ASize);
  const std::size_t lineEnd = input.find('\n');
  std::string contentType = input.substr(0, lineEnd);
  for (char& c : contentType)
    if (c == '\r' || c == '\0') c = ' ';  // a header value holds neither
  const std::string body = lineEnd == std::string::npos ? std::string() : input.substr(lineEnd + 1);
  const std::string request =
      "POST /api/admin/upgrade HTTP/1.1\r\nHost: till\r\nConnection: close\r\n"
      "Content-Type: " +
      contentType + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) Fail("no socket pair");
  if (!server.AddConnection(pair[0], "127.0.0.1")) Fail("the server did not take the connection");
  // Written from a thread of its own would be needed for bodies beyond the socket buffer; the inputs stay
  // far below it, and the server reads the whole request before it answers.
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(pair[1], request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server refused the request before its end and closed
    sent += static_cast<std::size_t>(n);
  }
  const std::string reply = ReadReply(pair[1]);
  ::close(pair[1]);
  // The connection's last clean-up runs on the server's threads after the close; the input is done, and
  // its memory accounted, only once it has.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.Connections() != 0) {
    if (std::chrono::steady_clock::now() > deadline) Fail("a closed connection is still held after 10 s");
    std::this_thread::yield();
  }
  // A request's share of the body budget that is not given back would starve every later request.
  if (server.BufferedBytes() != 0) Fail("the body budget is not given back after the connection closed");

  if (reply.compare(0, 9, "HTTP/1.1 ") != 0) Fail("no HTTP reply", Visible(reply));
  const std::size_t headEnd = reply.find("\r\n\r\n");
  if (headEnd == std::string::npos) Fail("a reply without its end of headers", Visible(reply));
  if (!fuzz::IsUtf8Json(reply.substr(headEnd + 4))) Fail("a reply body that is not JSON", Visible(reply));
  fuzz::CheckLogLines();
  return 0;
}
