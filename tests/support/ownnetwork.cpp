/*
 * Builds an isolated network for tests on Linux. RunInOwnNetwork moves a fresh thread into a new
 * network namespace and brings its loopback up before running the scenario there.
 * TSilentNameServers, built on that thread, reads the resolver's name servers, adds each
 * non-loopback address to the loopback and binds a UDP socket on its port 53 that never replies.
 * RunWithSilentNameServers combines the two and stretches the resolver's time-outs through
 * RES_OPTIONS while the scenario runs.
 */
#include "tests/support/ownnetwork.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace kovira::testing {

namespace {

// The kernel's request to add an IPv6 address to an interface (struct in6_ifreq of <linux/ipv6.h>, whose
// other declarations clash with the C library's).
struct TIpv6AddressRequest {
  // Field order and types follow the kernel's struct, since the ioctl reads it by layout.
  in6_addr Address;
  uint32_t PrefixLength;
  int InterfaceIndex;
};

std::vector<std::string> ConfiguredNameServers() {
  std::vector<std::string> servers;
  std::ifstream file("/etc/resolv.conf");
  std::string line;
  while (servers.size() < 3 && std::getline(file, line)) {
    std::istringstream words(line);
    std::string keyword, address;
    if (words >> keyword >> address && keyword == "nameserver" &&
        std::find(servers.begin(), servers.end(), address) == servers.end())
      servers.push_back(address);
  }
  if (servers.empty()) servers.push_back("127.0.0.1");  // where the resolver asks when none is named
  return servers;
}

// Puts AAddress on the loopback (a second address of it, or the first of an alias "lo:<ANumber>").
bool AddToLoopback(int AFamily, const void* AAddress, int ANumber) {
  const int fd = ::socket(AFamily, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int result;
  if (AFamily == AF_INET) {
    ifreq request{};
    // Each IPv4 address gets its own alias, lo:1, lo:2 and so on.
    std::snprintf(request.ifr_name, IFNAMSIZ, "lo:%d", ANumber);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    std::memcpy(&address.sin_addr, AAddress, sizeof address.sin_addr);
    std::memcpy(&request.ifr_addr, &address, sizeof address);
    result = ::ioctl(fd, SIOCSIFADDR, &request);
  } else {
    TIpv6AddressRequest request{};
    std::memcpy(&request.Address, AAddress, sizeof request.Address);
    // A /128 prefix claims just the one address.
    request.PrefixLength = 128;
    request.InterfaceIndex = static_cast<int>(::if_nametoindex("lo"));
    result = ::ioctl(fd, SIOCSIFADDR, &request);
  }
  // errno is saved across close and restored, so callers printing strerror(errno) see the ioctl's
  // error. An address already present (EEXIST) counts as success.
  const int error = errno;
  ::close(fd);
  errno = error;
  return result == 0 || error == EEXIST;
}

}  // namespace

bool SetLoopback(bool AUp) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // The flags are read first and only IFF_UP is changed, so the interface's other flags are
  // written back unchanged.
  bool done = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (done) {
    if (AUp)
      request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    else
      request.ifr_flags = static_cast<short>(request.ifr_flags & ~IFF_UP);
    done = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  ::close(fd);
  return done;
}

bool RunInOwnNetwork(const std::function<void()>& AScenario) {
  bool made = false;
  // unshare acts on the calling thread, so a new thread takes the new namespace and the caller's
  // thread stays in the original network.
  std::thread own([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    made = SetLoopback(true);
    if (made) AScenario();
  });
  own.join();
  // made is written only by the joined thread, so reading it after join is ordered. It is false
  // when unshare was refused or the loopback did not come up.
  return made;
}

TSilentNameServers::TSilentNameServers() {
  int number = 0;
  for (const std::string& server : ConfiguredNameServers()) {
    sockaddr_storage address{};
    socklen_t length;
    in_addr ipv4{};
    in6_addr ipv6{};
    if (::inet_pton(AF_INET, server.c_str(), &ipv4) == 1) {
      // The whole of 127.0.0.0/8 is on the loopback already.
      if ((ntohl(ipv4.s_addr) >> 24) != 127 && !AddToLoopback(AF_INET, &ipv4, ++number)) {
        FFailure = "cannot put name server " + server + " on the loopback: " + std::strerror(errno);
        // Returning early keeps the sockets already bound; the destructor closes them.
        return;
      }
      auto* in = reinterpret_cast<sockaddr_in*>(&address);
      in->sin_family = AF_INET;
      in->sin_port = htons(53);
      in->sin_addr = ipv4;
      length = sizeof *in;
    } else if (::inet_pton(AF_INET6, server.c_str(), &ipv6) == 1) {
      if (!IN6_IS_ADDR_LOOPBACK(&ipv6) && !AddToLoopback(AF_INET6, &ipv6, 0)) {
        FFailure = "cannot put name server " + server + " on the loopback: " + std::strerror(errno);
        return;
      }
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(53);
      in6->sin6_addr = ipv6;
      length = sizeof *in6;
    } else {
      FFailure = "name server \"" + server + "\" is no address that can be taken over here";
      return;
    }
    // The socket family follows the parsed address, and binding to port 53 there makes this socket
    // receive the queries sent to that server.
    const int fd = ::socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
      FFailure = "cannot listen as name server " + server + ": " + std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return;
    }
    FSockets.push_back(fd);
  }
}

TSilentNameServers::~TSilentNameServers() {
  for (int fd : FSockets) ::close(fd);
}

int TSilentNameServers::Queries() {
  char datagram[1024];
  for (int fd : FSockets)
    while (::recv(fd, datagram, sizeof datagram, MSG_DONTWAIT) >= 0) ++FQueries;
  return FQueries;
}

std::string RunWithSilentNameServers(const std::function<void(TSilentNameServers&)>& AScenario) {
  std::string failure;
  const bool ran = RunInOwnNetwork([&] {
    TSilentNameServers nameServers;
    failure = nameServers.Failure();
    if (!failure.empty()) return;
    // 30 s for each answer, five tries: minutes for a lookup, unless it is cut short.
    ::setenv("RES_OPTIONS", "timeout:30 attempts:5", 1);
    // The destructor unsets RES_OPTIONS when the lambda leaves, including when AScenario throws.
    struct TRestore {
      ~TRestore() { ::unsetenv("RES_OPTIONS"); }
    } restore;
    AScenario(nameServers);
  });
  // ran is false when the namespace or loopback could not be set up; a take-over failure from
  // inside the namespace is reported separately below.
  if (!ran) return "no network namespace of its own (needs root)";
  return failure.empty() ? std::string() : "the name servers cannot be taken over: " + failure;
}

}  // namespace kovira::testing
