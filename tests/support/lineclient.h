// A TCP client of the scanner forwarding protocol for tests: connects to 127.0.0.1, sends raw bytes and
// reads CR LF lines, every wait bounded.
#pragma once

#include <optional>
#include <string>

namespace kovira::testing {

class TLineClient {
 public:
  // Connects to 127.0.0.1:APort, retrying for up to ATimeoutMs while nobody listens yet. Throws
  // std::runtime_error when it cannot.
  explicit TLineClient(int APort, int ATimeoutMs = 5000);
  ~TLineClient();
  TLineClient(const TLineClient&) = delete;
  TLineClient& operator=(const TLineClient&) = delete;

  void Send(const std::string& ABytes);
  // The next line without its CR LF; nullopt when none is complete within ATimeoutMs or the server closed.
  std::optional<std::string> ReadLine(int ATimeoutMs = 5000);
  // True when the server closes the connection within ATimeoutMs (lines still unread are dropped).
  bool WaitClosed(int ATimeoutMs = 5000);
  // "127.0.0.1:<local port>", as the server names this client.
  std::string LocalAddress() const;
  void Close();
  int Handle() const { return FFd; }

 private:
  int FFd = -1;
  std::string FBuffer;
  bool FClosed = false;
};

}  // namespace kovira::testing
