// HTTP/1.1 server stand-in: one handler for all requests, each connection served on a thread of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kovira {

struct TUploadedFile {
  std::string FieldName;
  std::string FileName;
  std::string ContentType;
  std::string Data;
};

struct THttpRequest {
  std::string Method;    // as sent ("GET", "get", ...)
  std::string Url;       // the request target exactly as received in the request line, query string included
  std::string ClientIP;  // dotted IPv4 text ("127.0.0.1"); other families as their usual text
  std::vector<std::pair<std::string, std::string>> Headers;     // as received
  std::string Body;                                             // raw body (empty for form posts)
  std::vector<std::pair<std::string, std::string>> FormFields;  // urlencoded or multipart fields
  std::vector<TUploadedFile> Files;                             // multipart file parts, in arrival order

  // Header value by name without regard to case; empty when absent.
  std::string Header(const std::string& AName) const;
  bool HasHeader(const std::string& AName) const;
  // First form field of that exact name; empty when absent.
  std::string FormField(const std::string& AName) const;
};

struct THttpResponse {
  int StatusCode = 200;
  std::string ContentType;  // sent as Content-Type when not empty
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;  // extra headers
  void SetHeader(const std::string& AName, const std::string& AValue);
};

// Called once per request, on that connection's own thread, after the whole body has arrived; many calls
// run at once. An exception escaping it is answered 500 with a JSON error body. Requests refused by the
// server itself (body over the cap: 413, malformed form data: 400, malformed HTTP) never reach it.
using THttpHandler = std::function<void(THttpRequest& ARequest, THttpResponse& AResponse)>;

struct THttpServerOptions {
  uint16_t Port = 0;                     // 0 = any free port (see THttpServer::Port)
  std::string BindAddress;               // empty = all IPv4 addresses
  std::size_t MaxBodyBytes = 16u << 20;  // larger bodies get 413
  // Optional per-request cap, asked once the request line and headers are in (method, URL as received).
  std::function<std::size_t(const std::string& AMethod, const std::string& AUrl)> BodyLimit;
};

class THttpServer {
 public:
  THttpServer(THttpServerOptions AOptions, THttpHandler AHandler);
  ~THttpServer();  // stops
  THttpServer(const THttpServer&) = delete;
  THttpServer& operator=(const THttpServer&) = delete;

  // Returns once the server listens; false with AError set when it cannot (port taken, no permission).
  bool Start(std::string* AError = nullptr);
  // Stops accepting, then waits until every handler in progress has returned and its reply was sent.
  // Requests that reach their handler call after Stop began are answered 503 and their connections closed.
  // Idempotent; safe to call when never started. REQUIRES: not called from inside the handler (it would
  // wait for itself).
  void Stop();
  bool Running() const;   // true from a successful Start until Stop begins
  uint16_t Port() const;  // the port actually listened on

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace kovira
