#include "framework/platform/privatefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace kovira {

namespace {

std::runtime_error Failure(const std::string& AWhat, const std::string& APath, int AError) {
  return std::runtime_error(AWhat + " \"" + APath + "\": " + std::strerror(AError));
}

bool WriteAll(int AHandle, const std::string& AData) {
  std::size_t done = 0;
  while (done < AData.size()) {
    ssize_t n = ::write(AHandle, AData.data() + done, AData.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes AData to a new temporary file beside APath, private and flushed to disk; answers its name.
std::string WriteTemporary(const std::string& APath, const std::string& AData) {
  std::string pattern = APath + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkstemp creates the file exclusively with mode 0600; the explicit fchmod keeps it so under any umask.
  int handle = ::mkostemp(name.data(), O_CLOEXEC);
  if (handle < 0) throw Failure("Cannot create a temporary file for", APath, errno);
  const std::string temporary(name.data());
  int error = 0;
  if (::fchmod(handle, S_IRUSR | S_IWUSR) != 0 || !WriteAll(handle, AData) || ::fsync(handle) != 0)
    error = errno;
  if (::close(handle) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    throw Failure("Cannot write", APath, error);
  }
  return temporary;
}

// The new name reaches the disk with the folder's entry.
void SyncFolderOf(const std::string& APath) {
  std::size_t slash = APath.find_last_of('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : APath.substr(0, slash);
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

// Gives ATemporary the name APath unless something has that name: 0, or the error (EEXIST when taken).
int RenameNoReplace(const std::string& ATemporary, const std::string& APath) {
  if (::renameat2(AT_FDCWD, ATemporary.c_str(), AT_FDCWD, APath.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system that cannot rename without replacing: a second link fails as well when the name is taken.
  if (::link(ATemporary.c_str(), APath.c_str()) != 0) return errno;
  ::unlink(ATemporary.c_str());
  return 0;
}

}  // namespace

void ReplacePrivateFile(const std::string& APath, const std::string& AData) {
  const std::string temporary = WriteTemporary(APath, AData);
  if (::rename(temporary.c_str(), APath.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    throw Failure("Cannot write", APath, error);
  }
  SyncFolderOf(APath);
}

bool CreatePrivateFile(const std::string& APath, const std::string& AData) {
  const std::string temporary = WriteTemporary(APath, AData);
  int error = RenameNoReplace(temporary, APath);
  if (error != 0) {
    ::unlink(temporary.c_str());
    if (error == EEXIST) return false;
    throw Failure("Cannot write", APath, error);
  }
  SyncFolderOf(APath);
  return true;
}

TFileProbe ReadPrivateFile(const std::string& APath, std::string& AText, std::string& AReason) {
  AText.clear();
  // Not blocking: a pipe or a device at the path is refused below, never waited on.
  int handle = ::open(APath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (handle < 0) {
    if (errno != ENOENT) {
      AReason = std::strerror(errno);
      return fpUnreachable;
    }
    // A symbolic link to nothing answers ENOENT too: ProbeFile tells it from a file that is not there.
    return ProbeFile(APath, &AReason) == fpUnreachable ? fpUnreachable : fpMissing;
  }
  struct stat st {};
  int error = 0;  // -1: something other than a file or a folder
  if (::fstat(handle, &st) != 0)
    error = errno;
  else if (S_ISDIR(st.st_mode))
    error = EISDIR;
  else if (!S_ISREG(st.st_mode))
    error = -1;
  char buffer[65536];
  while (error == 0) {
    ssize_t n = ::read(handle, buffer, sizeof buffer);
    if (n == 0) break;
    if (n > 0)
      AText.append(buffer, static_cast<std::size_t>(n));
    else if (errno != EINTR)
      error = errno;
  }
  ::close(handle);
  if (error == 0) return fpFile;
  AText.clear();
  AReason = error > 0 ? std::strerror(error) : "not a regular file";
  return fpUnreachable;
}

}  // namespace kovira
