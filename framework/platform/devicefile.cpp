#include "framework/platform/devicefile.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "framework/base/strutils.h"

namespace kovira {

namespace {

std::string ErrnoText(int AError) { return std::generic_category().message(AError); }

std::string Progress(std::size_t AWritten, std::size_t ATotal) {
  return " (" + std::to_string(AWritten) + " of " + std::to_string(ATotal) + " bytes written)";
}

constexpr int kDeviceOpenFlags = O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

// Why APath did not open with AError.
std::string OpenErrorText(const std::string& APath, int AError) {
  struct stat status {};
  // A named pipe answers ENXIO while nobody reads it; a device file, when its hardware is not there.
  if (AError == ENXIO && ::stat(APath.c_str(), &status) == 0 && S_ISFIFO(status.st_mode))
    return "nobody is reading the device";
  return ErrnoText(AError);
}

}  // namespace

TDeviceFile::~TDeviceFile() { Close(); }

bool TDeviceFile::Open(const std::string& APath, std::string* AError) {
  Close();
  // Non-blocking, so that neither a pipe without reader nor a port waiting for its line holds the
  // printer's thread in open(); the writes below wait with a limit instead.
  int handle = ::open(APath.c_str(), kDeviceOpenFlags);
  if (handle < 0) {
    *AError = OpenErrorText(APath, errno);
    return false;
  }
  // Two writers on one printer would interleave their receipts byte by byte.
  if (::flock(handle, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    ::close(handle);
    *AError = error == EWOULDBLOCK ? "the device is in use by another writer" : ErrnoText(error);
    return false;
  }
  FHandle = handle;
  return true;
}

void TDeviceFile::WriteAll(const std::string& ABytes, int AIdleTimeoutMs,
                           const std::function<bool(int AIdleMs)>& AStopRequested) {
  if (FHandle < 0) throw std::runtime_error("the device is not open");
  using Clock = std::chrono::steady_clock;
  const std::size_t total = ABytes.size();
  std::size_t written = 0;
  Clock::time_point idleDeadline = Clock::now() + std::chrono::milliseconds(AIdleTimeoutMs);
  // A device that said it could take bytes and then took none cannot say when it will (a parallel port
  // whose printer is busy answers every wait at once): it gets pauses growing to kLongestBusyPauseMs
  // between tries instead, until it takes bytes again.
  int busyPauseMs = 0;     // 0 while the device's waits are believed
  bool saidReady = false;  // the last wait said the device could take bytes
  while (written < total) {
    ssize_t count = ::write(FHandle, ABytes.data() + written, total - written);
    if (count > 0) {
      written += static_cast<std::size_t>(count);
      idleDeadline = Clock::now() + std::chrono::milliseconds(AIdleTimeoutMs);
      busyPauseMs = 0;
      saidReady = false;
      continue;
    }
    int error = count < 0 ? errno : EAGAIN;
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK)
      throw std::runtime_error(ErrnoText(error) + Progress(written, total));
    if (saidReady || busyPauseMs > 0)
      busyPauseMs = busyPauseMs == 0 ? kFirstBusyPauseMs : std::min(busyPauseMs * 2, kLongestBusyPauseMs);
    saidReady = false;

    // The device's buffer is full (a printer busy printing, a pipe not read yet): wait until it takes
    // more, in slices, so that a stop is noticed and a device that never takes more is given up.
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(idleDeadline - Clock::now()).count();
      if (AStopRequested && AStopRequested(static_cast<int>(AIdleTimeoutMs - std::max<long long>(left, 0))))
        throw std::runtime_error("stopped" + Progress(written, total));
      if (left <= 0)
        throw std::runtime_error("the device took no bytes for " + std::to_string(AIdleTimeoutMs) + " ms" +
                                 Progress(written, total));
      if (busyPauseMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, busyPauseMs)));
        break;  // try the write again
      }
      int ready = WaitWritable(FHandle, static_cast<int>(std::min<long long>(left, 200)));
      if (ready < 0 && errno != EINTR) throw std::runtime_error(ErrnoText(errno) + Progress(written, total));
      if (ready > 0) {
        saidReady = true;  // writable, or an error the next write reports
        break;
      }
    }
  }
}

int TDeviceFile::WaitWritable(int AHandle, int ATimeoutMs) {
  struct pollfd descriptor {
    AHandle, POLLOUT, 0
  };
  return ::poll(&descriptor, 1, ATimeoutMs);
}

void TDeviceFile::Close() {
  if (FHandle >= 0) ::close(FHandle);  // also releases the lock
  FHandle = -1;
}

namespace {

// Writes ABytes into the open AHandle and has them on the disk; 0 or the error.
int WriteAndSync(int AHandle, const std::string& ABytes) {
  std::size_t written = 0;
  while (written < ABytes.size()) {
    ssize_t count = ::write(AHandle, ABytes.data() + written, ABytes.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return count < 0 ? errno : EIO;
    written += static_cast<std::size_t>(count);
  }
  // A disk that runs full, or a network folder that fails, may tell only when the data goes to the disk.
  if (::fsync(AHandle) != 0 && errno != EINVAL) return errno;
  return 0;
}

int CloseKeepingError(int AHandle, int AError) {
  if (::close(AHandle) != 0 && AError == 0 && errno != EINTR) return errno;
  return AError;
}

// File systems without hard links (FAT on a USB stick, some network shares) answer link() with these.
bool NoHardLinks(int AError) { return AError == EPERM || AError == ENOTSUP || AError == EOPNOTSUPP; }

// Where hard links cannot be made: the file is written under its own name, and removed again when it
// could not be written whole.
TNewFileResult WriteInPlace(const std::string& APath, const std::string& ABytes, std::string* AError) {
  int handle = ::open(APath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (handle < 0) {
    if (errno == EEXIST) return TNewFileResult::nfExists;
    *AError = ErrnoText(errno);
    return TNewFileResult::nfFailed;
  }
  if (int error = CloseKeepingError(handle, WriteAndSync(handle, ABytes)); error != 0) {
    ::unlink(APath.c_str());
    *AError = ErrnoText(error);
    return TNewFileResult::nfFailed;
  }
  return TNewFileResult::nfCreated;
}

}  // namespace

TNewFileResult WriteNewFile(const std::string& APath, const std::string& ABytes, std::string* AError) {
  // Whatever collects the files may read one the moment its name appears: the bytes go into a hidden file
  // beside it first, and only a whole file, on the disk, gets the name (a hard link, which unlike a rename
  // never replaces a file of that name).
  const std::size_t slash = APath.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : APath.substr(0, slash);
  std::string temporary = (slash == std::string::npos ? std::string() : APath.substr(0, slash + 1)) + "." +
                          APath.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
  int handle = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (handle < 0) {
    *AError = ErrnoText(errno);
    return TNewFileResult::nfFailed;
  }
  ::fchmod(handle, 0644);  // as a file created for the receipt itself, not mkostemp's 0600
  if (int error = CloseKeepingError(handle, WriteAndSync(handle, ABytes)); error != 0) {
    ::unlink(temporary.c_str());
    *AError = ErrnoText(error);
    return TNewFileResult::nfFailed;
  }
  const int linked = ::link(temporary.c_str(), APath.c_str()) == 0 ? 0 : errno;
  ::unlink(temporary.c_str());
  if (linked == EEXIST) return TNewFileResult::nfExists;
  if (NoHardLinks(linked)) return WriteInPlace(APath, ABytes, AError);
  if (linked != 0) {
    *AError = ErrnoText(linked);
    return TNewFileResult::nfFailed;
  }
  // The new name itself is on the disk only once its folder is.
  if (int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); directory >= 0) {
    ::fsync(directory);
    ::close(directory);
  }
  return TNewFileResult::nfCreated;
}

std::string DeviceOpenProblem(const std::string& APath, int* AHeldPipe) {
  if (AHeldPipe) *AHeldPipe = -1;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPipeReaderReturnMs);
  int handle = -1;
  for (;;) {
    handle = ::open(APath.c_str(), kDeviceOpenFlags);
    const int error = errno;
    struct stat status {};
    if (handle >= 0 || error != ENXIO || ::stat(APath.c_str(), &status) != 0 || !S_ISFIFO(status.st_mode) ||
        std::chrono::steady_clock::now() >= giveUp) {
      errno = error;
      break;
    }
    // A reader that takes each job up to the end of its input opens the pipe again a moment later.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (handle >= 0) {
    struct stat status {};
    if (AHeldPipe && ::fstat(handle, &status) == 0 && S_ISFIFO(status.st_mode)) {
      *AHeldPipe = handle;
    } else {
      ::close(handle);
    }
    return std::string();
  }
  int error = errno;
  if (error == EBUSY || error == EINTR || error == EAGAIN) return std::string();
  return OpenErrorText(APath, error);
}

std::string FolderWriteProblem(const std::string& ADir, std::uint64_t ABytes, std::uint64_t AFiles) {
  struct stat status {};
  if (::stat(ADir.c_str(), &status) != 0) return ErrnoText(errno);
  if (!S_ISDIR(status.st_mode)) return "not a folder";
  if (::access(ADir.c_str(), W_OK | X_OK) != 0) return ErrnoText(errno);  // also a read-only mount
  struct statvfs disk {};
  if (::statvfs(ADir.c_str(), &disk) != 0) return std::string();  // nothing known of its room
  const std::uint64_t block = disk.f_frsize != 0 ? disk.f_frsize : disk.f_bsize;
  if (block == 0) return std::string();
  // A file wants whole blocks: each one after the first may waste up to a block more than the bytes
  // show. A file system that counts no inodes (f_files 0) has no limit on them.
  const std::uint64_t files = std::max<std::uint64_t>(AFiles, 1);
  const std::uint64_t blocks = (ABytes + block - 1) / block + (files - 1);
  if (disk.f_files > 0 && disk.f_favail < files) return "the disk has no room for another file";
  if (disk.f_bavail < blocks)
    return Format("the disk is full (%s bytes free, %s needed)",
                  std::to_string(static_cast<std::uint64_t>(disk.f_bavail) * block),
                  std::to_string(files == 1 ? ABytes : blocks * block));
  return std::string();
}

}  // namespace kovira
