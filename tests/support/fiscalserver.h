// A fiscal server for the tests: real HTTP on 127.0.0.1, each connection on a thread of its own, every
// reply chosen by the test (status line, headers, body, a delay, a kept-alive connection, or no reply at
// all). It records what arrived and takes each request apart as the fiscal server would: inflated, the
// stand-in signature's envelope taken off, the code page 1251 text beside its UTF-8 form. It may also
// start refusing connections and listen only when the test says so, on the port it holds meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kovira::testing {

struct TFiscalRequest {
  std::string Method;
  std::string Target;  // "/fs/cmd"
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;  // as received
  std::chrono::steady_clock::time_point Arrived;
  int Connection = 0;  // the connection it came on, numbered from 1 in the order they were accepted

  // What the body holds, when it is a zlib stream around the stand-in's signed data.
  bool Decoded = false;
  std::string Signer;   // the owner text of the key that signed
  std::string Payload;  // the signed bytes (code page 1251)
  std::string Text;     // Payload in UTF-8

  std::string Header(const std::string& AName) const;  // without regard to case; empty when absent
};

struct TFiscalReply {
  int Status = 200;
  std::string Reason = "OK";
  std::vector<std::string> Headers;  // "Name: value"; Content-Length and Connection are added
  std::string Body;
  int DelayMs = 0;     // wait before answering (a stop of the server cuts it short)
  bool Close = false;  // close the connection without a reply
  std::string Raw;     // when not empty: sent as it stands instead of all of the above
  // Answer with "Connection: keep-alive" and read the client's next request from the same connection.
  bool KeepAlive = false;

  static TFiscalReply Json(const std::string& ABody, int AStatus = 200, const std::string& AReason = "OK");
  static TFiscalReply Xml(const std::string& ABody, int AStatus = 200, const std::string& AReason = "OK");
};

class TFiscalServer {
 public:
  using THandler = std::function<TFiscalReply(const TFiscalRequest&)>;
  enum class TStart {
    Listening,
    // The port is taken but not listened on, so connections to it are refused, until Listen.
    Refusing,
  };

  // Listens on 127.0.0.1 on a free port; the handler runs on the connection's thread. Without a handler
  // every request gets 200 {"ok":true} as JSON.
  explicit TFiscalServer(THandler AHandler = nullptr, TStart AStart = TStart::Listening);
  ~TFiscalServer();  // stops: no new connection, delays cut short, every connection thread joined
  TFiscalServer(const TFiscalServer&) = delete;
  TFiscalServer& operator=(const TFiscalServer&) = delete;

  uint16_t Port() const { return FPort; }
  // Begins to take connections on Port (a server started Refusing).
  void Listen();
  void SetHandler(THandler AHandler);
  std::vector<TFiscalRequest> Requests();
  // Waits up to ATimeout until ACount requests have arrived.
  bool WaitForRequests(std::size_t ACount, std::chrono::milliseconds ATimeout);
  // The most requests that were being answered at one moment.
  int MaxConcurrent();

  // A gzip member of AData, with the optional file name field in its header when AFileName is not empty.
  static std::string Gzip(const std::string& AData, const std::string& AFileName = std::string());

 private:
  void AcceptLoop();
  void Serve(int ASocket, int AConnection);
  // Reads what arrives within 5 s of silence; 0 when the client closed, the time passed or the server
  // stops.
  std::size_t Receive(int ASocket, char* ABuffer, std::size_t ASize);

  int FListen = -1;
  uint16_t FPort = 0;
  std::mutex FLock;  // guards everything below
  std::condition_variable FChanged;
  bool FStopping = false;
  THandler FHandler;
  std::vector<TFiscalRequest> FRequests;
  int FActive = 0;
  int FMaxActive = 0;
  int FAccepted = 0;
  struct TConnection {
    std::thread Thread;
    std::shared_ptr<std::atomic<bool>> Done;
  };
  std::vector<TConnection> FConnections;  // ended ones are joined as new ones come
  std::thread FAcceptThread;
};

}  // namespace kovira::testing
