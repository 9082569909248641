#include "framework/platform/sockets.h"

#include <csignal>

namespace kovira {

bool InitSockets() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  return sigaction(SIGPIPE, &action, nullptr) == 0;
}

}  // namespace kovira
