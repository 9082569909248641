/*
 * Talks to a line-based server over loopback TCP for tests. The constructor retries connecting
 * until a deadline, and Send writes raw bytes. ReadLine and WaitClosed share a receive buffer and
 * a closed flag, and each bounds its waits with a deadline turned into poll timeouts by LeftMs.
 */
#include "tests/support/lineclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace kovira::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 so that an expired deadline makes poll return at once, since a negative timeout
// would wait forever.
int LeftMs(Clock::time_point ADeadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ADeadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

TLineClient::TLineClient(int APort, int ATimeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ATimeoutMs);
  for (;;) {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(APort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connect, as when nothing listens yet, closes the socket and retries after 20 ms.
    // At the deadline the last attempt's error is reported, saved before close could change errno.
    if (::connect(FFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    int error = errno;
    ::close(FFd);
    FFd = -1;
    if (LeftMs(deadline) == 0)
      throw std::runtime_error("connect to port " + std::to_string(APort) + ": " + std::strerror(error));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // TCP_NODELAY sends small writes at once instead of holding them back to merge.
  int on = 1;
  ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

TLineClient::~TLineClient() { Close(); }

void TLineClient::Close() {
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
}

void TLineClient::Send(const std::string& ABytes) {
  // A short write counts as a failure, not a partial success.
  if (::send(FFd, ABytes.data(), ABytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ABytes.size()))
    throw std::runtime_error("send failed");
}

std::optional<std::string> TLineClient::ReadLine(int ATimeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ATimeoutMs);
  for (;;) {
    // Complete lines already buffered are returned first, even after the server closed. "A\r\nB"
    // gives "A" and keeps "B" until a CR LF completes it; a trailing piece without CR LF is never
    // returned.
    std::size_t end = FBuffer.find("\r\n");
    if (end != std::string::npos) {
      std::string line = FBuffer.substr(0, end);
      FBuffer.erase(0, end + 2);
      return line;
    }
    if (FClosed) return std::nullopt;
    struct pollfd wait {
      FFd, POLLIN, 0
    };
    if (::poll(&wait, 1, LeftMs(deadline)) <= 0) return std::nullopt;
    char data[4096];
    ssize_t count = ::recv(FFd, data, sizeof data, 0);
    // A close or error sets FClosed, then the loop checks the buffer once more before returning
    // nullopt.
    if (count <= 0) {
      FClosed = true;
      continue;
    }
    FBuffer.append(data, static_cast<std::size_t>(count));
  }
}

bool TLineClient::WaitClosed(int ATimeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ATimeoutMs);
  while (!FClosed) {
    struct pollfd wait {
      FFd, POLLIN, 0
    };
    if (::poll(&wait, 1, LeftMs(deadline)) <= 0) return false;
    char data[4096];
    ssize_t count = ::recv(FFd, data, sizeof data, 0);
    // Data arriving before the close is read and discarded.
    if (count <= 0) FClosed = true;
  }
  return true;
}

std::string TLineClient::LocalAddress() const {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ::getsockname(FFd, reinterpret_cast<sockaddr*>(&local), &length);
  return "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
}

}  // namespace kovira::testing
