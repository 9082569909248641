#include "framework/platform/privatefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

void ReplacePrivateFile(const std::string& APath, const std::string& AData) {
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
  if (error == 0 && ::rename(temporary.c_str(), APath.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    throw Failure("Cannot write", APath, error);
  }
  // The rename itself reaches the disk with the folder's entry.
  std::size_t slash = APath.find_last_of('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : APath.substr(0, slash);
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace kovira
