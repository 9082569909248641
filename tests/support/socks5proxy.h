// A SOCKS5 proxy for the tests (RFC 1928 CONNECT, with the user name and password method of RFC 1929 when
// it is given credentials), on 127.0.0.1, relaying only to 127.0.0.1. It records what clients sent.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kovira::testing {

class TSocks5Proxy {
 public:
  // With a user name, clients must log in with AUser and APassword; without, no login is offered.
  TSocks5Proxy(std::string AUser = std::string(), std::string APassword = std::string());
  ~TSocks5Proxy();  // stops accepting, ends every relay and joins its thread
  TSocks5Proxy(const TSocks5Proxy&) = delete;
  TSocks5Proxy& operator=(const TSocks5Proxy&) = delete;

  uint16_t Port() const { return FPort; }

  struct TSession {
    std::string User;      // as the client sent it (empty without a login)
    std::string Password;  // as the client sent it
    bool Accepted = false;
    std::string TargetHost;  // name or address the client asked for
    uint16_t TargetPort = 0;
  };
  std::vector<TSession> Sessions();

 private:
  void AcceptLoop();
  void Serve(int ASocket);

  const std::string FUser;
  const std::string FPassword;
  int FListen = -1;
  uint16_t FPort = 0;
  std::mutex FLock;  // guards what follows
  bool FStopping = false;
  std::vector<TSession> FSessions;
  std::vector<std::thread> FThreads;
  std::thread FAcceptThread;
};

}  // namespace kovira::testing
