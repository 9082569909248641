#include "framework/platform/appendfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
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
  // O_APPEND makes each write land at the end as one piece, even with other writers on the file. Reading
  // lets a partly written text be recognised before it is taken out; a file we may only write to is
  // appended to all the same.
  FHandle = ::open(APath.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (FHandle < 0 && errno == EACCES) FHandle = ::open(APath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  return FHandle >= 0;
}

void TAppendFile::Close() {
  if (FHandle >= 0) ::close(FHandle);
  FHandle = -1;
}

int TAppendFile::Append(const std::string& AText, bool* ACut) {
  if (ACut != nullptr) *ACut = false;
  ssize_t written = 0;
  int error = 0;
  {
    // Appends go side by side: the kernel puts each write whole at the file's end, after the others.
    TSharedLock appending(FLock);
    do {
      written = ::write(FHandle, AText.data(), AText.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0) error = errno;  // before the unlock, which may set errno of its own
  }
  if (written == static_cast<ssize_t>(AText.size())) return 0;
  if (written < 0) return error;  // nothing reached the file
  // A write stops short where the file-size limit or a full disk leaves no room for all of it: alone now,
  // the piece is taken out before anything else is added after it, and the text is tried whole once more.
  TExclusiveLock alone(FLock);
  if (written > 0 && !TakeBack(AText, static_cast<std::size_t>(written))) {
    // Another process, or a write that found room just then, added after the piece.
    if (ACut != nullptr) *ACut = true;
    return EIO;
  }
  return AppendAlone(AText, ACut);
}

int TAppendFile::AppendAlone(const std::string& AText, bool* ACut) {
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
  // A write that reaches the file-size limit or fills the disk stores what fits: the piece would stay as a
  // line cut off in the middle.
  const std::size_t written = AText.size() - left;
  if (error != 0 && written > 0 && !TakeBack(AText, written) && ACut != nullptr) *ACut = true;
  return error;
}

bool TAppendFile::TakeBack(const std::string& AText, std::size_t AWritten) {
  struct stat st {};
  if (::fstat(FHandle, &st) != 0 || static_cast<std::size_t>(st.st_size) < AWritten) return false;
  const off_t start = st.st_size - static_cast<off_t>(AWritten);
  // Only what is ours: another process appending to the same file may have written after it.
  std::string tail(AWritten, '\0');
  if (::pread(FHandle, tail.data(), AWritten, start) != static_cast<ssize_t>(AWritten) ||
      tail.compare(0, AWritten, AText, 0, AWritten) != 0)
    return false;
  while (::ftruncate(FHandle, start) != 0)
    if (errno != EINTR) return false;
  return true;
}

}  // namespace kovira
