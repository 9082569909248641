#include "framework/platform/appendfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kovira {

TAppendFile::~TAppendFile() { Close(); }

bool TAppendFile::Open(const std::string& APath) {
  Close();
  // O_APPEND makes each write land at the end as one piece, even with other writers on the file.
  FHandle = ::open(APath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  return FHandle >= 0;
}

void TAppendFile::Close() {
  if (FHandle >= 0) ::close(FHandle);
  FHandle = -1;
}

void TAppendFile::Append(const std::string& AText) {
  const char* data = AText.data();
  std::size_t left = AText.size();
  while (left > 0) {
    ssize_t written = ::write(FHandle, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "Cannot write to the log file");
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace kovira
