#include "framework/platform/tcpsocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/tcp.h>  // the system's own tcp_info, with the acknowledged byte count
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>

namespace kovira {

namespace {

using Clock = std::chrono::steady_clock;

std::string ErrorText(int AErrno) { return std::strerror(AErrno); }

// Polls AFd for AEvents and the wake signal; a wake wins over readiness so a stop is never delayed.
TSocketWait WaitFor(int AFd, short AEvents, int AMilliseconds, const TWakeSignal* AWake) {
  struct pollfd waits[2] = {{AFd, AEvents, 0}, {AWake ? AWake->Handle() : -1, POLLIN, 0}};
  int ready = ::poll(waits, AWake ? 2 : 1, AMilliseconds);
  if (ready <= 0) return TSocketWait::swTimeout;
  if (AWake && waits[1].revents) return TSocketWait::swWoken;
  return TSocketWait::swReady;
}

}  // namespace

TWakeSignal::TWakeSignal() : FFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (FFd < 0) throw ESocketError("Cannot create a wake signal: " + ErrorText(errno));
}

TWakeSignal::~TWakeSignal() { ::close(FFd); }

void TWakeSignal::Wake() {
  uint64_t one = 1;
  // Never read back: the counter stays non-zero, so every later wait returns at once as well.
  (void)!::write(FFd, &one, sizeof one);
}

TTcpConnection::TTcpConnection(int AFd) : FFd(AFd) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(FFd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    FPeerIP = text;
    FPeerPort = ntohs(peer.sin_port);
  }
  int flags = ::fcntl(FFd, F_GETFL);
  if (flags >= 0) ::fcntl(FFd, F_SETFL, flags | O_NONBLOCK);
  // Each line goes out in one write and should leave at once, not wait for more.
  int on = 1;
  ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

TTcpConnection::~TTcpConnection() { Close(); }

void TTcpConnection::Close() {
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
}

TSocketWait TTcpConnection::WaitReadable(int AMilliseconds, const TWakeSignal* AWake) {
  if (FFd < 0) return TSocketWait::swReady;  // the next Receive reports the closed connection
  return WaitFor(FFd, POLLIN, AMilliseconds, AWake);
}

std::string TTcpConnection::Receive(std::size_t AMax, bool* AClosed) {
  *AClosed = false;
  if (FFd < 0) {
    *AClosed = true;
    return std::string();
  }
  std::string data(AMax, '\0');
  ssize_t count = ::recv(FFd, data.data(), data.size(), 0);
  if (count > 0) {
    data.resize(static_cast<std::size_t>(count));
    return data;
  }
  if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return std::string();
  *AClosed = true;
  return std::string();
}

void TTcpConnection::SendAll(const std::string& AData, int ATimeoutMs) {
  if (FFd < 0) throw ESocketError("Connection is closed");
  const auto deadline = Clock::now() + std::chrono::milliseconds(ATimeoutMs);
  std::size_t sent = 0;
  while (sent < AData.size()) {
    ssize_t count = ::send(FFd, AData.data() + sent, AData.size() - sent, MSG_NOSIGNAL);
    if (count > 0) {
      sent += static_cast<std::size_t>(count);
      continue;
    }
    if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      throw ESocketError(ErrorText(errno));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) throw ESocketError("Send timed out: the client does not read");
    struct pollfd wait {
      FFd, POLLOUT, 0
    };
    ::poll(&wait, 1, static_cast<int>(left));
  }
}

void TTcpConnection::SetKeepAlive(const TTcpKeepAlive& AKeepAlive) {
  if (FFd < 0) throw ESocketError("Connection is closed");
  const int on = 1;
  const unsigned userTimeout = static_cast<unsigned>(AKeepAlive.UserTimeoutMs);
  if (::setsockopt(FFd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(FFd, IPPROTO_TCP, TCP_KEEPIDLE, &AKeepAlive.IdleSeconds, sizeof(int)) != 0 ||
      ::setsockopt(FFd, IPPROTO_TCP, TCP_KEEPINTVL, &AKeepAlive.IntervalSeconds, sizeof(int)) != 0 ||
      ::setsockopt(FFd, IPPROTO_TCP, TCP_KEEPCNT, &AKeepAlive.Probes, sizeof(int)) != 0 ||
      ::setsockopt(FFd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout) != 0)
    throw ESocketError("Cannot set keepalive: " + ErrorText(errno));
}

uint64_t TTcpConnection::BytesAcknowledged(bool* AFinal) const {
  if (AFinal) *AFinal = true;
  if (FFd < 0) return 0;
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(FFd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
    return 0;
  // The system's connection states: 7 is CLOSE (failed, reset, or over), where no acknowledgement comes.
  constexpr uint8_t kClosed = 7;
  if (AFinal) *AFinal = info.tcpi_state == kClosed;
  return info.tcpi_bytes_acked;
}

TTcpListener::~TTcpListener() { Close(); }

void TTcpListener::Listen(int APort) {
  Close();
  if (APort < 1 || APort > 65535) throw ESocketError("port out of range");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw ESocketError(ErrorText(errno));
  // A restarted service must get its port back while old connections linger in TIME_WAIT; on Linux this
  // still refuses a second listener on the same port.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(APort));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    int error = errno;
    ::close(fd);
    throw ESocketError(ErrorText(error));
  }
  FFd = fd;
}

std::unique_ptr<TTcpConnection> TTcpListener::Accept(int AMilliseconds, const TWakeSignal* AWake) {
  if (FFd < 0) return nullptr;
  if (WaitFor(FFd, POLLIN, AMilliseconds, AWake) != TSocketWait::swReady) return nullptr;
  int fd = ::accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    // Out of descriptors or memory the connection stays pending and the listener stays readable: pause
    // instead of spinning until something is freed.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      struct pollfd wait {
        AWake ? AWake->Handle() : -1, POLLIN, 0
      };
      ::poll(&wait, 1, 100);
    }
    return nullptr;
  }
  return std::make_unique<TTcpConnection>(fd);
}

void TTcpListener::Close() {
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
}

}  // namespace kovira
