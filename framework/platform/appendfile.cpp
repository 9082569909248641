#include "framework/platform/appendfile.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace kovira {

namespace {

// The default action of SIGXFSZ ends the process when a write reaches RLIMIT_FSIZE. A service must
// survive a full log (the write then fails with EFBIG and the logger carries on), so the signal is
// ignored, unless somebody installed a handler of their own.
void IgnoreFileSizeSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGXFSZ, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      sigaction(SIGXFSZ, &ignore, nullptr);
    }
  });
}

}  // namespace

TAppendFile::~TAppendFile() { Close(); }

bool TAppendFile::Open(const std::string& APath) {
  Close();
  IgnoreFileSizeSignal();
  // O_APPEND makes each write land at the end as one piece, even with other writers on the file.
  FHandle = ::open(APath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  return FHandle >= 0;
}

void TAppendFile::Close() {
  if (FHandle >= 0) ::close(FHandle);
  FHandle = -1;
}

int TAppendFile::Append(const std::string& AText, std::size_t* AWritten) {
  const char* data = AText.data();
  std::size_t left = AText.size();
  int error = 0;
  while (left > 0) {
    ssize_t written = ::write(FHandle, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (written == 0) {
      error = EIO;
      break;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  if (AWritten != nullptr) *AWritten = AText.size() - left;
  return error;
}

}  // namespace kovira
