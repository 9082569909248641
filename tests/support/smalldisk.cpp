/*
 * Mounts a size-limited tmpfs on a test folder so a test can make that folder full or read-only.
 * The constructor tries the mount; if it fails, FMounted stays false and FWhy holds the errno
 * text. Fill and SetReadOnly check FMounted first. Fill grows a ".filler" file until writes come
 * up short and then truncates it to leave some room. Unfill deletes the filler, and FreeBytes
 * reads statvfs. The destructor detaches the mount and sets the folder back to 0755, which also
 * undoes the chmod fallback.
 */
#include "tests/support/smalldisk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace kovira::testing {

namespace {
std::string FillerPath(const std::string& ADir) { return ADir + "/.filler"; }
}  // namespace

TSmallDisk::TSmallDisk(std::string APath, std::size_t ABytes) : FPath(std::move(APath)) {
  std::filesystem::create_directories(FPath);
  const std::string options = "size=" + std::to_string(ABytes) + ",mode=0755";
  if (::mount("kovira-test", FPath.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
    FMounted = true;
  } else {
    FWhy = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
  }
}

TSmallDisk::~TSmallDisk() {
  // MNT_DETACH lets the unmount go ahead even while files in the mount are still open.
  if (FMounted) ::umount2(FPath.c_str(), MNT_DETACH);
  ::chmod(FPath.c_str(), 0755);
}

bool TSmallDisk::SetReadOnly(bool AReadOnly) {
  if (FMounted)
    return ::mount(nullptr, FPath.c_str(), nullptr,
                   MS_REMOUNT | MS_NOSUID | MS_NODEV | (AReadOnly ? MS_RDONLY : 0), nullptr) == 0;
  // Root ignores permission bits, so a chmod would not block root's writes; false tells the test
  // that read-only was not reached.
  if (::geteuid() == 0) return false;
  return ::chmod(FPath.c_str(), AReadOnly ? 0555 : 0755) == 0;
}

bool TSmallDisk::Fill(std::size_t ALeaveBytes) {
  if (!FMounted) return false;
  const std::string filler = FillerPath(FPath);
  int handle = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (handle < 0) return false;
  const std::vector<char> block(4096, 'f');
  for (;;) {
    ssize_t count = ::write(handle, block.data(), block.size());
    if (count < 0 && errno == EINTR) continue;
    // A write that returns -1 (for example ENOSPC) also ends the loop, because -1 is less than the
    // block size.
    if (count < static_cast<ssize_t>(block.size())) break;  // the disk is full
  }
  struct stat status {};
  ::fstat(handle, &status);
  ::close(handle);
  const long page = ::sysconf(_SC_PAGESIZE);
  // The leave amount is rounded down to whole pages, for example 10000 bytes with 4096-byte pages
  // gives back 8192.
  const std::size_t give = ALeaveBytes / static_cast<std::size_t>(page) * static_cast<std::size_t>(page);
  const std::size_t size = static_cast<std::size_t>(status.st_size);
  // When the filler is smaller than the amount to give back, it is truncated to zero rather than
  // to a negative size.
  return ::truncate(filler.c_str(), static_cast<off_t>(size > give ? size - give : 0)) == 0;
}

void TSmallDisk::Unfill() { ::unlink(FillerPath(FPath).c_str()); }

std::size_t TSmallDisk::FreeBytes() const {
  struct statvfs disk {};
  if (::statvfs(FPath.c_str(), &disk) != 0) return 0;
  // f_bavail counts the blocks free to a non-root user, in units of f_frsize.
  return static_cast<std::size_t>(disk.f_bavail) * disk.f_frsize;
}

}  // namespace kovira::testing
