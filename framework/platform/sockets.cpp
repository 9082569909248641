#include "framework/platform/sockets.h"

#include <sys/resource.h>

#include <csignal>

namespace kovira {

bool InitSockets() {
  // Distributions start processes with a soft limit of 1024 descriptors and a far higher hard one; the
  // HTTP server takes at most half of what is allowed, so the rest of the process is never starved.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  return sigaction(SIGPIPE, &action, nullptr) == 0;
}

}  // namespace kovira
