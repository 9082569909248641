#include "framework/platform/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kovira {

bool PokeLoopbackPort(uint16_t APort) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(APort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connect (nobody listening) is the normal case after the server stopped by itself.
  (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  return true;
}

}  // namespace kovira
