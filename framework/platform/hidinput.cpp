#include "framework/platform/hidinput.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

namespace kovira {

namespace {

// A key's character without and with Shift; 0 types nothing. '\r' is Enter.
struct TKeyChars {
  char Plain = 0;
  char Shifted = 0;
};

using TKeyTable = std::vector<TKeyChars>;

void Put(TKeyTable& ATable, int ACode, char APlain, char AShifted) { ATable[ACode] = {APlain, AShifted}; }

// Puts a run of keys with consecutive codes.
void PutRun(TKeyTable& ATable, int AFirst, const char* APlain, const char* AShifted) {
  for (std::size_t i = 0; APlain[i]; ++i) Put(ATable, AFirst + static_cast<int>(i), APlain[i], AShifted[i]);
}

// Input event key codes (US layout).
const TKeyTable& InputEventKeys() {
  static const TKeyTable table = [] {
    TKeyTable t(KEY_MAX + 1);
    PutRun(t, KEY_1, "1234567890-=", "!@#$%^&*()_+");
    PutRun(t, KEY_Q, "qwertyuiop[]", "QWERTYUIOP{}");
    PutRun(t, KEY_A, "asdfghjkl;'`", "ASDFGHJKL:\"~");
    PutRun(t, KEY_BACKSLASH, "\\zxcvbnm,./", "|ZXCVBNM<>?");
    Put(t, KEY_SPACE, ' ', ' ');
    Put(t, KEY_ENTER, '\r', '\r');
    Put(t, KEY_KPENTER, '\r', '\r');
    PutRun(t, KEY_KP7, "789-456+1230.", "789-456+1230.");
    Put(t, KEY_KPASTERISK, '*', '*');
    Put(t, KEY_KPSLASH, '/', '/');
    return t;
  }();
  return table;
}

// HID keyboard usages of boot reports (US layout).
const TKeyTable& BootReportKeys() {
  static const TKeyTable table = [] {
    TKeyTable t(256);
    PutRun(t, 0x04, "abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    PutRun(t, 0x1E, "1234567890", "!@#$%^&*()");
    Put(t, 0x28, '\r', '\r');
    PutRun(t, 0x2C, " -=[]\\", " _+{}|");
    PutRun(t, 0x33, ";'`,./", ":\"~<>?");
    PutRun(t, 0x54, "/*-+", "/*-+");
    Put(t, 0x58, '\r', '\r');
    PutRun(t, 0x59, "1234567890.", "1234567890.");
    return t;
  }();
  return table;
}

char KeyChar(const TKeyTable& ATable, unsigned ACode, bool AShift) {
  if (ACode >= ATable.size()) return 0;
  return AShift ? ATable[ACode].Shifted : ATable[ACode].Plain;
}

std::string ReadSmallFile(const std::string& APath) {
  std::ifstream file(APath);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

bool ReadHexId(const std::string& APath, unsigned* AValue) {
  std::string text = ReadSmallFile(APath);
  if (text.empty()) return false;
  char* end = nullptr;
  unsigned long value = std::strtoul(text.c_str(), &end, 16);
  if (end == text.c_str()) return false;
  *AValue = static_cast<unsigned>(value);
  return true;
}

// The key capability bitmap lists words of the system's long size, most significant first; Enter is a
// bit of the last word.
bool HasEnterKey(const std::string& ACapabilitiesPath) {
  std::istringstream words(ReadSmallFile(ACapabilitiesPath));
  std::vector<std::string> list;
  for (std::string word; words >> word;) list.push_back(word);
  if (list.empty()) return false;
  unsigned long long last = std::strtoull(list.back().c_str(), nullptr, 16);
  return (last >> KEY_ENTER) & 1u;
}

}  // namespace

std::string FindInputEventDevice(uint16_t AVendorId, uint16_t AProductId, const THidDirectories& ADirs) {
  std::vector<std::pair<int, std::string>> events;  // number, name
  if (DIR* dir = ::opendir(ADirs.SysClassInput.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name.rfind("event", 0) != 0 || name.size() == 5) continue;
      if (!std::all_of(name.begin() + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
      events.emplace_back(std::atoi(name.c_str() + 5), name);
    }
    ::closedir(dir);
  }
  std::sort(events.begin(), events.end());
  std::string first;
  for (const auto& [number, name] : events) {
    const std::string device = ADirs.SysClassInput + "/" + name + "/device/";
    unsigned vendor = 0, product = 0;
    if (!ReadHexId(device + "id/vendor", &vendor) || !ReadHexId(device + "id/product", &product)) continue;
    if (vendor != AVendorId || product != AProductId) continue;
    std::string path = ADirs.DevInput + "/" + name;
    if (!HidDeviceExists(path)) continue;
    if (HasEnterKey(device + "capabilities/key")) return path;
    if (first.empty()) first = path;
  }
  return first;
}

bool HidDeviceExists(const std::string& APath) {
  struct stat info {};
  return !APath.empty() && ::stat(APath.c_str(), &info) == 0;
}

THidKeyboard::~THidKeyboard() { Close(); }

void THidKeyboard::Open(const std::string& APath) {
  Close();
  int fd = ::open(APath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw EHidError(std::string("Cannot open device: ") + std::strerror(errno));
  if (FFormat == THidFormat::hfInputEvents) {
    if (::ioctl(fd, EVIOCGRAB, 1) == 0) {
      FGrabbed = true;
    } else if (errno == EBUSY) {
      ::close(fd);
      throw EHidError("Device is grabbed by another program");
    }
  }
  FFd = fd;
  FPending.clear();
  FShiftDown = false;
  std::memset(FPressed, 0, sizeof FPressed);
}

void THidKeyboard::Close() {
  if (FFd < 0) return;
  if (FGrabbed) ::ioctl(FFd, EVIOCGRAB, 0);
  ::close(FFd);
  FFd = -1;
  FGrabbed = false;
  FPending.clear();
}

std::string THidKeyboard::Read(int AMilliseconds, bool* AEnded) {
  *AEnded = false;
  if (FFd < 0) throw EHidError("Device is not open");
  struct pollfd wait {
    FFd, POLLIN, 0
  };
  if (::poll(&wait, 1, AMilliseconds) <= 0) return std::string();
  char buffer[4096];
  ssize_t count = ::read(FFd, buffer, sizeof buffer);
  if (count < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::string();
    if (errno == ENODEV || errno == EIO) {
      *AEnded = true;
      return std::string();
    }
    throw EHidError(std::string("Read failed: ") + std::strerror(errno));
  }
  if (count == 0) {
    *AEnded = true;
    return std::string();
  }
  FPending.append(buffer, static_cast<std::size_t>(count));
  return FFormat == THidFormat::hfInputEvents ? DecodeInputEvents() : DecodeBootReports();
}

std::string THidKeyboard::DecodeInputEvents() {
  std::string typed;
  std::size_t offset = 0;
  for (; offset + sizeof(input_event) <= FPending.size(); offset += sizeof(input_event)) {
    input_event event;
    std::memcpy(&event, FPending.data() + offset, sizeof event);
    if (event.type != EV_KEY) continue;
    if (event.code == KEY_LEFTSHIFT || event.code == KEY_RIGHTSHIFT) {
      FShiftDown = event.value != 0;
      continue;
    }
    if (event.value != 1) continue;  // releases and auto-repeats type nothing
    if (char c = KeyChar(InputEventKeys(), event.code, FShiftDown)) typed += c;
  }
  FPending.erase(0, offset);
  return typed;
}

std::string THidKeyboard::DecodeBootReports() {
  constexpr std::size_t kReportSize = 8;
  constexpr unsigned char kShiftBits = 0x02 | 0x20;  // left and right Shift
  constexpr unsigned char kRollOver = 0x01;          // too many keys at once: the report holds no keys
  std::string typed;
  std::size_t offset = 0;
  for (; offset + kReportSize <= FPending.size(); offset += kReportSize) {
    const auto* report = reinterpret_cast<const unsigned char*>(FPending.data() + offset);
    const unsigned char* keys = report + 2;
    if (std::count(keys, keys + 6, kRollOver) > 0) continue;
    const bool shift = report[0] & kShiftBits;
    // A report lists the keys held down; a key types when it appears, not while it stays.
    for (int i = 0; i < 6; ++i) {
      if (keys[i] == 0 || std::find(FPressed, FPressed + 6, keys[i]) != FPressed + 6) continue;
      if (char c = KeyChar(BootReportKeys(), keys[i], shift)) typed += c;
    }
    std::memcpy(FPressed, keys, 6);
  }
  FPending.erase(0, offset);
  return typed;
}

}  // namespace kovira
