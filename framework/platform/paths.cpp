/*
 * Wraps Linux lookups and path strings: environment variables, the running executable's path read
 * from the /proc/self/exe link, folder creation, and a probe that tells a missing file from one
 * that cannot be reached. The path helpers work only on strings, with '/' as the separator. ExeDir
 * builds its result by passing ExePath's result through ExtractFileDir and then
 * IncludeTrailingPathDelimiter.
 */
#include "framework/platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace kovira {

std::optional<std::string> GetEnvVar(const std::string& AName) {
  const char* value = std::getenv(AName.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> GetNonEmptyEnvVar(const std::string& AName) {
  auto value = GetEnvVar(AName);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::string ExePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Any failure to read the link gives an empty string, which ExeDir turns into "./" and ExeName
  // passes through as empty.
  return ec ? std::string() : path.string();
}

std::string ExeDir() {
  std::string path = ExePath();
  return path.empty() ? std::string("./") : IncludeTrailingPathDelimiter(ExtractFileDir(path));
}

std::string ExeName() { return ExtractFileName(ExePath()); }

std::string IncludeTrailingPathDelimiter(const std::string& APath) {
  if (!APath.empty() && APath.back() == PathDelim) return APath;
  return APath + PathDelim;
}

std::string KoviraDir(const std::string& ABase) { return IncludeTrailingPathDelimiter(ABase) + "Kovira/"; }

bool ForceDirectories(const std::string& APath) {
  if (APath.empty()) return false;
  std::error_code ec;
  std::filesystem::create_directories(APath, ec);
  // Errors from creation are ignored: the result rests only on whether a folder stands at the
  // path, so one that already existed gives true.
  return std::filesystem::is_directory(APath, ec);
}

bool FileExists(const std::string& APath) {
  struct stat st {};
  return ::stat(APath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

// Whether a path that leads to nothing (ENOENT) does so through a symbolic link whose target is not there,
// as one to a volume not mounted yet: the deepest part of the path that exists is such a link. What is
// behind it may well exist.
bool LeadsNowhereThroughALink(std::string APath) {
  for (;;) {
    struct stat st {};
    // The deepest existing part decides: true only when it is a link whose target stat cannot
    // reach.
    if (::lstat(APath.c_str(), &st) == 0) return S_ISLNK(st.st_mode) && ::stat(APath.c_str(), &st) != 0;
    if (errno != ENOENT) return false;
    const std::size_t slash = APath.find_last_of('/');
    // Walks up one component per pass, e.g. /a/b/c then /a/b then /a; stops before the root, or
    // when a relative path has no slash left.
    if (slash == std::string::npos || slash == 0) return false;
    APath.erase(slash);
  }
}

}  // namespace

TFileProbe ProbeFile(const std::string& APath, std::string* AReason) {
  struct stat st {};
  const char* reason = nullptr;
  if (::stat(APath.c_str(), &st) != 0) {
    if (errno != ENOENT)
      reason = std::strerror(errno);
    else if (LeadsNowhereThroughALink(APath))
      reason = "a symbolic link on its way leads to nothing";
    else
      return fpMissing;
  } else if (S_ISDIR(st.st_mode)) {
    reason = std::strerror(EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    reason = "not a regular file";
  } else {
    return fpFile;
  }
  if (AReason != nullptr) *AReason = reason;
  return fpUnreachable;
}

bool IsAbsolutePath(const std::string& APath) { return !APath.empty() && APath.front() == PathDelim; }

std::string ExtractFileDir(const std::string& APath) {
  auto pos = APath.find_last_of(PathDelim);
  if (pos == std::string::npos) return std::string();
  // A file at the root, e.g. "/x", keeps "/" as its folder rather than an empty string.
  if (pos == 0) return std::string(1, PathDelim);
  return APath.substr(0, pos);
}

std::string ExtractFileName(const std::string& APath) {
  auto pos = APath.find_last_of(PathDelim);
  return pos == std::string::npos ? APath : APath.substr(pos + 1);
}

}  // namespace kovira
