#include "framework/platform/hidinput.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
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

// HID keyboard usages (US layout).
const TKeyTable& ReportKeys() {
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

// What a key types with the modifiers held. Scanners send control characters as Ctrl+key: of them only
// the line ends count (Ctrl+J is LF, Ctrl+M is CR); any other Ctrl, Alt or logo combination types nothing,
// so neither a stray letter nor a separator's key lands in the code.
char TypedChar(const TKeyTable& ATable, unsigned ACode, uint8_t AModifiers) {
  if (ACode >= ATable.size()) return 0;
  const TKeyChars& key = ATable[ACode];
  if (AModifiers & (hmLeftAlt | hmRightAlt | hmLeftGui | hmRightGui)) return 0;
  if (AModifiers & (hmLeftCtrl | hmRightCtrl)) return key.Plain == 'j' ? '\n' : key.Plain == 'm' ? '\r' : 0;
  return (AModifiers & (hmLeftShift | hmRightShift)) ? key.Shifted : key.Plain;
}

// The modifier bit of an input event key code, or 0 for other keys.
uint8_t ModifierOfKey(unsigned ACode) {
  switch (ACode) {
    case KEY_LEFTCTRL:
      return hmLeftCtrl;
    case KEY_LEFTSHIFT:
      return hmLeftShift;
    case KEY_LEFTALT:
      return hmLeftAlt;
    case KEY_LEFTMETA:
      return hmLeftGui;
    case KEY_RIGHTCTRL:
      return hmRightCtrl;
    case KEY_RIGHTSHIFT:
      return hmRightShift;
    case KEY_RIGHTALT:
      return hmRightAlt;
    case KEY_RIGHTMETA:
      return hmRightGui;
    default:
      return 0;
  }
}

std::string ReadSmallFile(const std::string& APath) {
  std::ifstream file(APath, std::ios::binary);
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

// HID usage numbers the readers need.
constexpr uint32_t kKeyboardPage = 0x07;
constexpr uint32_t kErrorRollOver = 0x01;
constexpr uint32_t kLeftControl = 0xE0;  // the eight modifiers are E0 to E7, in the bit order of THidModifier
constexpr uint32_t kRightGui = 0xE7;
// The largest report a hidraw device hands out.
constexpr std::size_t kMaxReportBits = 16384 * 8;

}  // namespace

std::string FindInputEventDevice(uint16_t AVendorId, uint16_t AProductId, const THidDirectories& ADirs) {
  if (AVendorId == 0 && AProductId == 0) return std::string();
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

// --- report descriptors ---

THidKeyboardReport THidKeyboardReport::Boot() {
  THidKeyboardReport report;
  report.FInputBits[0] = 64;
  TField modifiers;
  modifiers.BitOffset = 0;
  modifiers.BitSize = 1;
  modifiers.Count = 8;
  modifiers.Variable = true;
  for (uint32_t usage = kLeftControl; usage <= kRightGui; ++usage) modifiers.Usages.push_back(usage);
  TField keys;
  keys.BitOffset = 16;
  keys.BitSize = 8;
  keys.Count = 6;
  report.FFields = {modifiers, keys};
  return report;
}

THidKeyboardReport THidKeyboardReport::FromDescriptor(const std::string& ADescriptor) {
  struct TGlobals {
    uint32_t UsagePage = 0;
    int32_t LogicalMin = 0;
    uint32_t ReportSize = 0;
    uint32_t ReportCount = 0;
    uint8_t ReportId = 0;
  };
  // A usage as written: a 4-byte one names its page itself, a shorter one takes the page in effect when
  // its main item comes.
  struct TUsage {
    uint32_t Value = 0;
    bool Extended = false;
    bool Given = false;  // for the range's ends: the item came
  };
  auto malformed = [](const char* AWhy) {
    return EHidError(std::string("Malformed report descriptor: ") + AWhy);
  };

  THidKeyboardReport report;
  TGlobals globals;
  std::vector<TGlobals> stack;
  std::vector<TUsage> usages;
  TUsage usageMin, usageMax;
  std::vector<std::pair<uint8_t, TField>> keyboardFields;  // by report ID, in descriptor order

  const auto* data = reinterpret_cast<const unsigned char*>(ADescriptor.data());
  const std::size_t size = ADescriptor.size();
  std::size_t at = 0;
  while (at < size) {
    const unsigned char prefix = data[at++];
    if (prefix == 0xFE) {  // a long item: its size, its tag, its data; no keyboard uses one
      if (at + 2 > size) throw malformed("a long item is cut off");
      at += 2 + data[at];
      if (at > size) throw malformed("a long item is cut off");
      continue;
    }
    const std::size_t length = (prefix & 3) == 3 ? 4 : (prefix & 3);
    if (at + length > size) throw malformed("an item is cut off");
    uint32_t value = 0;
    for (std::size_t i = 0; i < length; ++i) value |= static_cast<uint32_t>(data[at + i]) << (8 * i);
    const int32_t signedValue = length == 1   ? static_cast<int8_t>(value)
                                : length == 2 ? static_cast<int16_t>(value)
                                              : static_cast<int32_t>(value);
    at += length;
    const int type = (prefix >> 2) & 3, tag = prefix >> 4;

    if (type == 1) {  // global
      switch (tag) {
        case 0:
          globals.UsagePage = value & 0xFFFF;
          break;
        case 1:
          globals.LogicalMin = signedValue;
          break;
        case 7:
          globals.ReportSize = value;
          break;
        case 8:
          if (value == 0 || value > 255) throw malformed("a report ID out of range");
          globals.ReportId = static_cast<uint8_t>(value);
          report.FUsesReportIds = true;
          break;
        case 9:
          globals.ReportCount = value;
          break;
        case 10:
          if (stack.size() >= 16) throw malformed("pushed too deep");
          stack.push_back(globals);
          break;
        case 11:
          if (stack.empty()) throw malformed("a pop without a push");
          globals = stack.back();
          stack.pop_back();
          break;
        default:
          break;
      }
      continue;
    }
    if (type == 2) {  // local
      const TUsage usage{length == 4 ? value : value & 0xFFFF, length == 4, true};
      if (tag == 0 && usages.size() < 1024) usages.push_back(usage);
      if (tag == 1) usageMin = usage;
      if (tag == 2) usageMax = usage;
      continue;
    }
    if (type != 0) continue;  // reserved

    // A main item: an Input adds a field to its report; every main item ends the local items.
    if (tag == 8) {
      if (globals.ReportSize > 1024 || globals.ReportCount > 65536) throw malformed("a field too large");
      const std::size_t bits = static_cast<std::size_t>(globals.ReportSize) * globals.ReportCount;
      std::size_t& reportBits = report.FInputBits[globals.ReportId];
      if (reportBits + bits > kMaxReportBits) throw malformed("a report too large");
      TField field;
      field.BitOffset = reportBits;
      field.BitSize = globals.ReportSize;
      field.Count = globals.ReportCount;
      field.Variable = value & 0x02;
      field.LogicalMin = globals.LogicalMin;
      reportBits += bits;
      auto full = [&globals](const TUsage& AUsage) {
        return AUsage.Extended ? AUsage.Value : (globals.UsagePage << 16) | AUsage.Value;
      };
      // The keyboard usage a full usage stands for, or 0 when it is of another page.
      auto keyboard = [](uint32_t AFull) { return (AFull >> 16) == kKeyboardPage ? AFull & 0xFFFF : 0; };
      const bool constant = value & 0x01;
      bool keys = false;
      if (!constant && field.Count > 0 && field.BitSize >= 1 && field.BitSize <= 32) {
        if (field.Variable) {
          // One value per usage: the usages listed, then the range, the last repeated for the rest.
          const uint32_t first = usageMin.Given ? full(usageMin) : 0;
          const uint32_t last = usageMax.Given ? full(usageMax) : first;
          for (std::size_t i = 0; i < field.Count && i < 1024; ++i) {
            uint32_t usage = 0;
            if (i < usages.size())
              usage = full(usages[i]);
            else if (usageMin.Given && first + (i - usages.size()) <= last)
              usage = first + static_cast<uint32_t>(i - usages.size());
            else if (!usages.empty())
              usage = full(usages.back());
            field.Usages.push_back(keyboard(usage));
            keys = keys || field.Usages.back() != 0;
          }
        } else if (!usages.empty()) {
          for (const TUsage& usage : usages) field.Usages.push_back(keyboard(full(usage)));
          keys = std::any_of(field.Usages.begin(), field.Usages.end(), [](uint32_t u) { return u != 0; });
        } else if (usageMin.Given) {
          field.UsageMin = keyboard(full(usageMin));
          keys = (full(usageMin) >> 16) == kKeyboardPage;
        }
      }
      if (keys) keyboardFields.emplace_back(globals.ReportId, std::move(field));
    }
    usages.clear();
    usageMin = TUsage();
    usageMax = TUsage();
  }

  // Once reports carry IDs every input report does: one without would be read as another's.
  if (report.FUsesReportIds && report.FInputBits.count(0) && report.FInputBits[0] > 0)
    throw malformed("reports with and without an ID");
  if (keyboardFields.empty()) throw EHidError("The device's reports carry no keyboard keys");
  report.FReportId = keyboardFields.front().first;
  for (auto& [id, field] : keyboardFields)
    if (id == report.FReportId) report.FFields.push_back(std::move(field));
  return report;
}

std::size_t THidKeyboardReport::InputLength(uint8_t AReportId) const {
  auto it = FInputBits.find(AReportId);
  if (it == FInputBits.end()) return 0;
  return (it->second + 7) / 8 + (FUsesReportIds ? 1 : 0);
}

THidKeyboardReport::TState THidKeyboardReport::Decode(const std::string& AReport) const {
  const auto* data = reinterpret_cast<const unsigned char*>(AReport.data());
  auto bits = [&](std::size_t AOffset, std::size_t ACount) {
    uint32_t value = 0;
    for (std::size_t i = 0; i < ACount; ++i) {
      const std::size_t bit = AOffset + i;
      if (bit / 8 < AReport.size() && (data[bit / 8] >> (bit % 8)) & 1) value |= uint32_t{1} << i;
    }
    return value;
  };
  TState state;
  auto hold = [&state](uint32_t AUsage) {
    if (AUsage == 0) return;
    if (AUsage == kErrorRollOver)
      state.RollOver = true;
    else if (AUsage >= kLeftControl && AUsage <= kRightGui)
      state.Modifiers |= static_cast<uint8_t>(1u << (AUsage - kLeftControl));
    else if (AUsage < 256)
      state.Keys.push_back(static_cast<uint8_t>(AUsage));
  };
  for (const TField& field : FFields) {
    for (std::size_t i = 0; i < field.Count; ++i) {
      uint32_t raw = bits(field.BitOffset + i * field.BitSize, field.BitSize);
      if (field.Variable) {
        if (raw != 0 && i < field.Usages.size()) hold(field.Usages[i]);
        continue;
      }
      int64_t number = raw;
      // A field whose values may be negative holds them in two's complement of its width.
      if (field.LogicalMin < 0 && field.BitSize < 32 && (raw >> (field.BitSize - 1)) & 1)
        number -= int64_t{1} << field.BitSize;
      else if (field.LogicalMin < 0 && field.BitSize == 32)
        number = static_cast<int32_t>(raw);
      const int64_t index = number - field.LogicalMin;
      if (index < 0) continue;
      if (!field.Usages.empty()) {
        if (static_cast<uint64_t>(index) < field.Usages.size()) hold(field.Usages[index]);
      } else if (field.UsageMin + static_cast<uint64_t>(index) <= 0xFFFF) {
        hold(field.UsageMin + static_cast<uint32_t>(index));
      }
    }
  }
  return state;
}

// --- the reader ---

THidKeyboard::THidKeyboard(THidFormat AFormat, THidDirectories ADirs)
    : FFormat(AFormat), FDirs(std::move(ADirs)) {}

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
  try {
    if (FFormat == THidFormat::hfReports) FLayout = ReadReportLayout(APath);
  } catch (...) {
    Close();
    throw;
  }
  struct stat info {};
  FReportPerRead = FFormat == THidFormat::hfReports && ::fstat(FFd, &info) == 0 && S_ISCHR(info.st_mode);
  FPending.clear();
  FModifiers = 0;
  FDropping = false;
  FPressed.reset();
}

THidKeyboardReport THidKeyboard::ReadReportLayout(const std::string& APath) const {
  int size = 0;
  if (::ioctl(FFd, HIDIOCGRDESCSIZE, &size) == 0) {
    auto descriptor = std::make_unique<hidraw_report_descriptor>();
    descriptor->size = static_cast<uint32_t>(std::clamp(size, 0, HID_MAX_DESCRIPTOR_SIZE));
    if (::ioctl(FFd, HIDIOCGRDESC, descriptor.get()) != 0)
      throw EHidError(std::string("Cannot read the report descriptor: ") + std::strerror(errno));
    return THidKeyboardReport::FromDescriptor(
        std::string(reinterpret_cast<const char*>(descriptor->value), descriptor->size));
  }
  // Not a hidraw device itself (a file standing for one, a link to it): the system lists the descriptor
  // of each hidraw device under the device's name.
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::canonical(APath, error);
  const std::string name = (error ? std::filesystem::path(APath) : resolved).filename().string();
  const std::string listed = FDirs.SysClassHidraw + "/" + name + "/device/report_descriptor";
  if (!name.empty() && HidDeviceExists(listed))
    return THidKeyboardReport::FromDescriptor(ReadSmallFile(listed));
  return THidKeyboardReport::Boot();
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
  char buffer[16384];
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
  if (FReportPerRead) {
    // One read, one report, whatever its length (some devices pad their reports).
    std::string report(buffer, static_cast<std::size_t>(count));
    std::string typed;
    if (FLayout.UsesReportIds()) {
      if (static_cast<uint8_t>(report[0]) != FLayout.ReportId()) return typed;
      report.erase(0, 1);
    }
    TypeReport(report, &typed);
    return typed;
  }
  FPending.append(buffer, static_cast<std::size_t>(count));
  return FFormat == THidFormat::hfInputEvents ? DecodeInputEvents() : DecodeReports();
}

std::string THidKeyboard::DecodeInputEvents() {
  std::string typed;
  std::size_t offset = 0;
  for (; offset + sizeof(input_event) <= FPending.size(); offset += sizeof(input_event)) {
    input_event event;
    std::memcpy(&event, FPending.data() + offset, sizeof event);
    // A reader that falls behind loses events: the system says so with SYN_DROPPED and the events up to
    // the next SYN_REPORT are no longer whole. The keys lost may be a code's digits or a modifier's release.
    if (event.type == EV_SYN && event.code == SYN_DROPPED) {
      FDropping = true;
      typed += kLostInput;
      continue;
    }
    if (event.type == EV_SYN && event.code == SYN_REPORT && FDropping) {
      FDropping = false;
      ReadHeldModifiers();
      continue;
    }
    if (FDropping || event.type != EV_KEY) continue;
    if (uint8_t modifier = ModifierOfKey(event.code)) {
      if (event.value != 0)
        FModifiers |= modifier;
      else
        FModifiers &= static_cast<uint8_t>(~modifier);
      continue;
    }
    if (event.value != 1) continue;  // releases and auto-repeats type nothing
    if (char c = TypedChar(InputEventKeys(), event.code, FModifiers)) typed += c;
  }
  FPending.erase(0, offset);
  return typed;
}

void THidKeyboard::ReadHeldModifiers() {
  FModifiers = 0;
  unsigned char keys[KEY_MAX / 8 + 1] = {};
  if (::ioctl(FFd, EVIOCGKEY(sizeof keys), keys) < 0) return;
  for (unsigned code : {KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_LEFTALT, KEY_LEFTMETA, KEY_RIGHTCTRL, KEY_RIGHTSHIFT,
                        KEY_RIGHTALT, KEY_RIGHTMETA})
    if ((keys[code / 8] >> (code % 8)) & 1) FModifiers |= ModifierOfKey(code);
}

std::string THidKeyboard::DecodeReports() {
  // A stream of whole reports, each known by its report ID (when the device uses them) and its length.
  std::string typed;
  const std::size_t idLength = FLayout.UsesReportIds() ? 1 : 0;
  while (!FPending.empty()) {
    const uint8_t id = idLength ? static_cast<uint8_t>(FPending[0]) : 0;
    const std::size_t length = FLayout.InputLength(id);
    if (length <= idLength) {
      FPending.erase(0, 1);  // no report of the device begins so: look for the next that does
      continue;
    }
    if (FPending.size() < length) break;
    if (id == FLayout.ReportId()) TypeReport(FPending.substr(idLength, length - idLength), &typed);
    FPending.erase(0, length);
  }
  return typed;
}

void THidKeyboard::TypeReport(const std::string& AReport, std::string* ATyped) {
  const THidKeyboardReport::TState state = FLayout.Decode(AReport);
  if (state.RollOver) return;  // too many keys at once: the report tells nothing
  // A report lists the keys held down; a key types when it appears, not while it stays.
  std::bitset<256> held;
  for (uint8_t key : state.Keys) {
    if (held.test(key)) continue;
    held.set(key);
    if (FPressed.test(key)) continue;
    if (char c = TypedChar(ReportKeys(), key, state.Modifiers)) *ATyped += c;
  }
  FPressed = held;
}

}  // namespace kovira
