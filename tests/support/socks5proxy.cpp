#include "tests/support/socks5proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace kovira::testing {

namespace {

// Returns false on EOF, on an error, or when the 5 s receive timeout set on accepted sockets
// expires.
bool ReadExactly(int ASocket, void* ABuffer, std::size_t ALength) {
  auto* out = static_cast<unsigned char*>(ABuffer);
  std::size_t got = 0;
  while (got < ALength) {
    ssize_t n = ::recv(ASocket, out + got, ALength - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteAll(int ASocket, const void* AData, std::size_t ALength) {
  const auto* in = static_cast<const unsigned char*>(AData);
  std::size_t sent = 0;
  while (sent < ALength) {
    // MSG_NOSIGNAL makes a closed peer give an error here instead of a SIGPIPE that would end the
    // test process.
    ssize_t n = ::send(ASocket, in + sent, ALength - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one length byte and then that many bytes. A failed read also yields an empty string, so a
// failure looks like an empty value.
std::string ReadCounted(int ASocket) {
  unsigned char length = 0;
  if (!ReadExactly(ASocket, &length, 1)) return std::string();
  std::string text(length, '\0');
  if (length > 0 && !ReadExactly(ASocket, text.data(), length)) return std::string();
  return text;
}

}  // namespace

TSocks5Proxy::TSocks5Proxy(std::string AUser, std::string APassword)
    : FUser(std::move(AUser)), FPassword(std::move(APassword)) {
  FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in address is zero, so the kernel picks a free one; getsockname then reads back the
  // chosen port.
  if (FListen < 0 || ::bind(FListen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(FListen, 16) != 0 ||
      ::getsockname(FListen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("SOCKS5 proxy: cannot listen on 127.0.0.1");
  FPort = ntohs(address.sin_port);
  FAcceptThread = std::thread([this] { AcceptLoop(); });
}

TSocks5Proxy::~TSocks5Proxy() {
  {
    std::lock_guard<std::mutex> guard(FLock);
    FStopping = true;
  }
  // The accept thread is joined before FThreads is swapped out, so no thread can be added after
  // the swap.
  FAcceptThread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> guard(FLock);
    threads.swap(FThreads);
  }
  for (auto& thread : threads) thread.join();
  ::close(FListen);
}

std::vector<TSocks5Proxy::TSession> TSocks5Proxy::Sessions() {
  std::lock_guard<std::mutex> guard(FLock);
  return FSessions;
}

void TSocks5Proxy::AcceptLoop() {
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(FLock);
      if (FStopping) return;
    }
    pollfd pfd{FListen, POLLIN, 0};
    if (::poll(&pfd, 1, 50) <= 0) continue;
    int client = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // The timeout keeps a client that stalls during the handshake from holding a Serve thread, and
    // with it the destructor's join.
    timeval timeout{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::lock_guard<std::mutex> guard(FLock);
    FThreads.emplace_back([this, client] { Serve(client); });
  }
}

void TSocks5Proxy::Serve(int ASocket) {
  TSession session;
  int upstream = -1;
  bool recorded = false;
  // The recorded flag keeps a refused login from being added twice, once at the refusal and again
  // in finish.
  auto record = [&] {
    std::lock_guard<std::mutex> guard(FLock);
    if (!recorded) FSessions.push_back(session);
    recorded = true;
  };
  auto finish = [&] {
    // Recorded before the client hears of a refusal, so a test sees the session once its exchange ended.
    record();
    if (upstream >= 0) ::close(upstream);
    ::close(ASocket);
  };

  unsigned char greeting[2];
  // Greeting bytes: version 5, then the number of methods, which are read next.
  if (!ReadExactly(ASocket, greeting, 2) || greeting[0] != 5) return finish();
  std::string methods(greeting[1], '\0');
  if (!ReadExactly(ASocket, methods.data(), methods.size())) return finish();
  // Method 0x00 means no login and 0x02 means user/password; with no FUser set, only 0x00 is
  // accepted.
  unsigned char wanted = FUser.empty() ? 0x00 : 0x02;
  if (methods.find(static_cast<char>(wanted)) == std::string::npos) {
    // 0xFF tells the client that none of its methods is acceptable.
    unsigned char refuse[2] = {5, 0xFF};
    WriteAll(ASocket, refuse, 2);
    return finish();
  }
  unsigned char choice[2] = {5, wanted};
  WriteAll(ASocket, choice, 2);
  if (wanted == 0x02) {
    unsigned char version = 0;
    // The user/password sub-negotiation starts with version byte 1.
    if (!ReadExactly(ASocket, &version, 1) || version != 1) return finish();
    session.User = ReadCounted(ASocket);
    session.Password = ReadCounted(ASocket);
    bool ok = session.User == FUser && session.Password == FPassword;
    unsigned char status[2] = {1, static_cast<unsigned char>(ok ? 0 : 1)};
    if (!ok) record();
    WriteAll(ASocket, status, 2);
    if (!ok) return finish();
  }

  unsigned char request[4];
  // Request bytes are version, command (1 is CONNECT), a reserved byte and the address type. Any
  // other command closes the connection with no reply.
  if (!ReadExactly(ASocket, request, 4) || request[0] != 5 || request[1] != 1) return finish();
  // Address type 1 is IPv4 and 3 is a domain name; IPv6 (type 4) and anything else close the
  // connection.
  if (request[3] == 1) {
    unsigned char ip[4];
    if (!ReadExactly(ASocket, ip, 4)) return finish();
    session.TargetHost = std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) +
                         "." + std::to_string(ip[3]);
  } else if (request[3] == 3) {
    session.TargetHost = ReadCounted(ASocket);
  } else {
    return finish();
  }
  unsigned char port[2];
  if (!ReadExactly(ASocket, port, 2)) return finish();
  // The port arrives high byte first: for example 0x1F 0x90 gives 8080.
  session.TargetPort = static_cast<uint16_t>(port[0] << 8 | port[1]);

  unsigned char reply[10] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 0};
  if (session.TargetHost != "127.0.0.1" && session.TargetHost != "localhost") {
    reply[1] = 2;  // not allowed by the rule set: this proxy relays to loopback only
    WriteAll(ASocket, reply, sizeof reply);
    return finish();
  }
  upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.sin_port = htons(session.TargetPort);
  if (::connect(upstream, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    reply[1] = 5;  // connection refused
    WriteAll(ASocket, reply, sizeof reply);
    return finish();
  }
  // The session is recorded before the success reply, so a client that has its reply can already
  // find the session.
  session.Accepted = true;
  record();
  WriteAll(ASocket, reply, sizeof reply);

  // Relay both ways until either side closes or the proxy stops.
  char buffer[16384];
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(FLock);
      if (FStopping) break;
    }
    pollfd fds[2] = {{ASocket, POLLIN, 0}, {upstream, POLLIN, 0}};
    int ready = ::poll(fds, 2, 100);
    if (ready < 0) break;
    if (ready == 0) continue;
    bool closed = false;
    for (int i = 0; i < 2 && !closed; ++i) {
      // On POLLHUP or POLLERR the recv returns 0 or -1, which ends the relay; EOF on either side
      // ends both directions.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0 || !WriteAll(i == 0 ? upstream : ASocket, buffer, static_cast<std::size_t>(n)))
        closed = true;
    }
    if (closed) break;
  }
  finish();
}

}  // namespace kovira::testing
