/*
 * Makes a fresh temporary folder per object and remembers the three folder variables so the
 * destructor can restore them and remove the folder. Beside it stand free helpers for tests:
 * whole-file reading and writing, an MD5 digest through the md5sum tool, a TCP port picker, and
 * one log path per process.
 */
#include "tests/support/scratchhome.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace kovira::testing {

namespace {
const char* const kVariables[] = {"LOCALAPPDATA", "APPDATA", "ProgramData"};
}

TScratchHome::TScratchHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kovira-test-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable buffer ending
  // in exactly that.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  FRoot = pattern;
  for (const char* name : kVariables) {
    const char* value = std::getenv(name);
    // nullopt records "was unset", so the destructor unsets the variable instead of setting it to
    // an empty value.
    FSaved[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
}

TScratchHome::~TScratchHome() {
  // Only the three names in kVariables were saved, so only those are put back, however SetFolder,
  // Unset or UnsetAll changed them.
  for (const auto& [name, value] : FSaved) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::filesystem::remove_all(FRoot, ec);
}

std::string TScratchHome::SetFolder(const std::string& AVariable) {
  std::string dir = FRoot + "/" + AVariable;
  std::filesystem::create_directories(dir);
  setenv(AVariable.c_str(), dir.c_str(), 1);
  return dir;
}

void TScratchHome::Unset(const std::string& AVariable) { unsetenv(AVariable.c_str()); }

void TScratchHome::UnsetAll() {
  for (const char* name : kVariables) unsetenv(name);
}

std::string ReadFile(const std::string& APath) {
  std::ifstream in(APath, std::ios::binary);
  std::stringstream buffer;
  // A file that cannot be opened gives an empty string.
  buffer << in.rdbuf();
  return buffer.str();
}

void WriteFile(const std::string& APath, const std::string& AText) {
  std::filesystem::create_directories(std::filesystem::path(APath).parent_path());
  std::ofstream out(APath, std::ios::binary | std::ios::trunc);
  out << AText;
}

std::string Md5Sum(const std::string& APath) {
  std::string command = "md5sum '" + APath + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::string();
  char buffer[64] = {};
  std::string digest;
  // md5sum prints the 32 hex digits, then the file name; only the digits are kept.
  if (std::fgets(buffer, sizeof(buffer), pipe)) digest.assign(buffer, 32);
  ::pclose(pipe);
  return digest;
}

std::string UpperCase(std::string AText) {
  for (char& c : AText) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return AText;
}

int FreeTcpPort() {
  // Below the kernel's ephemeral range: a port the kernel hands out itself (to the many client connections
  // the suites open side by side) could be taken again between this check and the service's bind.
  int ephemeralLow = 32768;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  range >> ephemeralLow;
  // Example: a range file reading "32768 60999" gives ports 10000 to 32767; with no such file the
  // default 32768 gives the same. The max keeps at least 1000 ports even for a low ephemeral
  // start.
  const int low = 10000, high = std::max(low + 1000, ephemeralLow) - 1;
  // Static, so seeded once per process; the process id keeps processes started together from
  // drawing the same ports.
  static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int port = std::uniform_int_distribution<int>(low, high)(random);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The services listen on every address: the port must be free on all of them.
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // The socket is closed right after the bind, so the port is only known to have been free at
    // that moment.
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
  throw std::runtime_error("no free TCP port below the ephemeral range");
}

std::string ProcessLogPath(const std::string& AName) {
  // Static initialisation runs once, so the first call's AName fixes the path and the exit handler
  // is registered only once.
  static const std::string path = "/tmp/" + AName + "_" + std::to_string(::getpid()) + ".log";
  static const bool removedAtExit = std::atexit([] { std::remove(path.c_str()); }) == 0;
  (void)removedAtExit;
  return path;
}

}  // namespace kovira::testing
