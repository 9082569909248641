// TCP sockets for the services' own small servers: a listener on all IPv4 addresses and its accepted
// connections, with every wait bounded and interruptible by a wake signal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace kovira {

class ESocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Interrupts a wait of another thread. Once signalled it stays signalled (a thread that was told to stop
// must not wait again); safe from any thread.
class TWakeSignal {
 public:
  TWakeSignal();  // throws ESocketError when the system has no descriptor left
  ~TWakeSignal();
  TWakeSignal(const TWakeSignal&) = delete;
  TWakeSignal& operator=(const TWakeSignal&) = delete;

  void Wake();
  int Handle() const { return FFd; }

 private:
  int FFd = -1;
};

enum class TSocketWait { swReady, swTimeout, swWoken };

// How a server notices a peer that has gone without a word (its network cut: no FIN, no RST). After
// IdleSeconds without traffic the system probes the peer every IntervalSeconds; a peer that answers no
// probe for UserTimeoutMs since it was last heard from, or leaves data sent to it unacknowledged that long,
// ends the connection with an error.
struct TTcpKeepAlive {
  int IdleSeconds = 10;
  int IntervalSeconds = 3;
  int Probes = 3;
  int UserTimeoutMs = 19000;  // IdleSeconds + Probes * IntervalSeconds: the probes' count is kept
};

class TTcpConnection {
 public:
  explicit TTcpConnection(int AFd);  // takes ownership of a connected socket
  ~TTcpConnection();                 // closes
  TTcpConnection(const TTcpConnection&) = delete;
  TTcpConnection& operator=(const TTcpConnection&) = delete;

  const std::string& PeerIP() const { return FPeerIP; }  // dotted IPv4 text
  int PeerPort() const { return FPeerPort; }

  // Waits up to AMilliseconds until data (or the peer's close) can be read, or AWake is signalled.
  TSocketWait WaitReadable(int AMilliseconds, const TWakeSignal* AWake);
  // Reads what is waiting, at most AMax bytes, without waiting: empty text when nothing is. Sets
  // *AClosed when the peer has closed its side (or the connection failed).
  std::string Receive(std::size_t AMax, bool* AClosed);
  // Sends all of AData, waiting at most ATimeoutMs for a peer that does not read. Throws ESocketError on
  // a failure or a time-out; the connection may then hold part of AData.
  void SendAll(const std::string& AData, int ATimeoutMs);
  // Turns on keepalive probes and the time-out for unacknowledged data. Throws ESocketError.
  void SetKeepAlive(const TTcpKeepAlive& AKeepAlive);
  // How many bytes sent on this connection the peer has acknowledged so far, also after the connection
  // failed (0 once closed). *AFinal, when given, tells whether the count can still grow: false once the
  // connection is over (failed, reset, or closed both ways).
  uint64_t BytesAcknowledged(bool* AFinal = nullptr) const;
  void Close();

 private:
  int FFd;
  std::string FPeerIP;
  int FPeerPort = 0;
};

class TTcpListener {
 public:
  TTcpListener() = default;
  ~TTcpListener();  // closes
  TTcpListener(const TTcpListener&) = delete;
  TTcpListener& operator=(const TTcpListener&) = delete;

  // Binds 0.0.0.0:APort and listens. Throws ESocketError with the system's reason (port in use, out of
  // range, ...); the listener is then closed.
  void Listen(int APort);
  bool Listening() const { return FFd >= 0; }
  // Waits up to AMilliseconds for a connection, or until AWake is signalled; answers it, or null when
  // none came (or the accept failed, which a caller simply tries again).
  std::unique_ptr<TTcpConnection> Accept(int AMilliseconds, const TWakeSignal* AWake);
  void Close();

 private:
  int FFd = -1;
};

}  // namespace kovira
