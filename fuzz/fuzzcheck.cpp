#include "fuzz/fuzzcheck.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "framework/logger.h"

namespace kovira::fuzz {

namespace {

int GLogFile = -1;
// The moment of the last check (or of the log's creation) as the log writes it: every line since carries
// a time from then to now, which input cannot forge.
std::string GCheckedUntil;

bool Digits(const std::string& AText, std::size_t APos, std::size_t ACount) {
  for (std::size_t i = APos; i < APos + ACount; ++i)
    if (i >= AText.size() || AText[i] < '0' || AText[i] > '9') return false;
  return true;
}

// "yyyy-mm-dd hh:nn:ss.zzz [LEVEL] " at the start of ALine.
bool HasLinePrefix(const std::string& ALine) {
  if (ALine.size() < 32) return false;
  if (!Digits(ALine, 0, 4) || ALine[4] != '-' || !Digits(ALine, 5, 2) || ALine[7] != '-' ||
      !Digits(ALine, 8, 2) || ALine[10] != ' ' || !Digits(ALine, 11, 2) || ALine[13] != ':' ||
      !Digits(ALine, 14, 2) || ALine[16] != ':' || !Digits(ALine, 17, 2) || ALine[19] != '.' ||
      !Digits(ALine, 20, 3) || ALine[23] != ' ' || ALine[24] != '[' || ALine[30] != ']' || ALine[31] != ' ')
    return false;
  const std::string level = ALine.substr(25, 5);
  return level == "DEBUG" || level == "INFO " || level == "WARN " || level == "ERROR";
}

}  // namespace

void StartLogCapture() {
  if (GLogFile >= 0) return;
  if (::isatty(STDOUT_FILENO) == 1 && std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  GLogFile = ::memfd_create("kovira-fuzz-log", MFD_CLOEXEC);
  Require(GLogFile >= 0, "cannot create the memory file for the log");
  // The logger opens its file by name; this name opens the memory file itself.
  GCheckedUntil = FormatDateTimeMs(std::chrono::system_clock::now());
  InitLogger("/proc/self/fd/" + std::to_string(GLogFile));
  Require(FLogger != nullptr && FLogger->Enabled(), "the log did not open its memory file");
}

void CheckLogLines() {
  if (GLogFile < 0) return;
  const std::string since = GCheckedUntil;
  const off_t size = ::lseek(GLogFile, 0, SEEK_END);
  if (size <= 0) return;
  // Lines are written before this moment; the same text format compares in time order.
  const std::string now = FormatDateTimeMs(std::chrono::system_clock::now());
  GCheckedUntil = now;
  std::string text(static_cast<std::size_t>(size), '\0');
  Require(::pread(GLogFile, text.data(), text.size(), 0) == size, "cannot read the log back");
  Require(::ftruncate(GLogFile, 0) == 0, "cannot empty the log");
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) Fail("the log ends inside a line", Visible(text.substr(pos)));
    const std::string line = text.substr(pos, end - pos);
    if (!HasLinePrefix(line))
      Fail("a log line does not begin with its time and level (a line was broken)", Visible(line));
    if (line.find_first_of("\r\n") != std::string::npos)
      Fail("a log line holds a raw CR or LF", Visible(line));
    // A line of the right form with a time from outside the check's span was put together by input that
    // held a line break and a forged line start.
    const std::string stamp = line.substr(0, 23);
    if (stamp < since || stamp > now)
      Fail("a log line carries a time it was not written at (input forged a line)", Visible(text));
    pos = end + 2;
  }
}

void Fail(const char* AWhat, const std::string& ADetail) {
  std::fprintf(stderr, "\n*** property violated: %s\n", AWhat);
  if (!ADetail.empty()) std::fprintf(stderr, "*** %s\n", ADetail.c_str());
  std::fflush(stderr);
  std::abort();
}

const std::string& ScratchDir() {
  // Never freed: the clean-up at exit still needs it, after static objects may have gone.
  static const std::string* dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp != nullptr && *tmp != '\0'    ? tmp
                       : ::access("/dev/shm", W_OK) == 0 ? "/dev/shm"
                                                         : "/tmp";
    auto* made = new std::string(base + "/kovira-fuzz-XXXXXX");
    if (::mkdtemp(made->data()) == nullptr) Fail("cannot create a scratch folder", *made);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(ScratchDir(), ignored);
    });
    return made;
  }();
  return *dir;
}

std::string ReadFile(const std::string& APath) {
  std::ifstream in(APath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& APath, const std::string& AText) {
  std::ofstream out(APath, std::ios::binary | std::ios::trunc);
  out.write(AText.data(), static_cast<std::streamsize>(AText.size()));
  out.close();
  if (!out) Fail("cannot write a scratch file", APath);
}

// The reader stops at a NUL byte as at the end of its input: a text holding one is never JSON.
bool IsUtf8Json(const std::string& AText) {
  return AText.find('\0') == std::string::npos && nlohmann::json::accept(AText);
}

std::string Visible(const std::string& AText, std::size_t ALimit) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < AText.size() && i < ALimit; ++i) {
    const unsigned char c = static_cast<unsigned char>(AText[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (AText.size() > ALimit) out += "...(" + std::to_string(AText.size()) + " bytes)";
  return out;
}

}  // namespace kovira::fuzz
