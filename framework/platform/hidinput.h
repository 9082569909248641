// Keyboard-like barcode readers (HID): an input event device, or a hidraw file of keyboard reports. Either
// is read as the text it types, US layout. Scanners send control characters as Ctrl+key: Ctrl+J and
// Ctrl+M type a line end as LF and CR do on a serial line; every other key held with Ctrl, Alt or the logo
// key types nothing, as a serial scanner's bytes outside printable ASCII are dropped.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace kovira {

class EHidError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class THidFormat {
  hfInputEvents,  // input_event records of an input event device (/dev/input/event*)
  hfReports,      // input reports of a hidraw device, laid out as its report descriptor says
};

// Where the system lists input and hidraw devices and keeps their device files.
struct THidDirectories {
  std::string SysClassInput = "/sys/class/input";
  std::string DevInput = "/dev/input";
  std::string SysClassHidraw = "/sys/class/hidraw";
};

// The device file of the input event device with these USB ids: of several (a reader may offer more than
// one interface), the first that has an Enter key, else the first. Empty when none is present, and always
// for the ids 0:0, which are no reader's (virtual and built-in devices carry them).
std::string FindInputEventDevice(uint16_t AVendorId, uint16_t AProductId,
                                 const THidDirectories& ADirs = THidDirectories());

bool HidDeviceExists(const std::string& APath);

// Modifier keys as HID keyboards report them, one bit each.
enum THidModifier : uint8_t {
  hmLeftCtrl = 0x01,
  hmLeftShift = 0x02,
  hmLeftAlt = 0x04,
  hmLeftGui = 0x08,  // the logo key
  hmRightCtrl = 0x10,
  hmRightShift = 0x20,
  hmRightAlt = 0x40,
  hmRightGui = 0x80,
};

// Where a keyboard's keys stand in its input reports, as its HID report descriptor lays them out.
class THidKeyboardReport {
 public:
  // The boot keyboard report: no report ID; modifiers, a reserved byte, six key usages (8 bytes).
  static THidKeyboardReport Boot();
  // Reads a report descriptor. Throws EHidError when it is malformed or describes no keyboard keys.
  static THidKeyboardReport FromDescriptor(const std::string& ADescriptor);

  bool UsesReportIds() const { return FUsesReportIds; }
  uint8_t ReportId() const { return FReportId; }  // the keyboard's (0 without report IDs)
  // The length in bytes, report ID included, of the input report with AReportId; 0 when there is none.
  std::size_t InputLength(uint8_t AReportId) const;

  struct TState {
    uint8_t Modifiers = 0;      // THidModifier bits
    std::vector<uint8_t> Keys;  // keyboard usages held, in report order
    bool RollOver = false;      // too many keys at once: the report tells no keys
  };
  // The keys held in AReport, the keyboard's report without its report ID byte. Bits beyond its end read
  // as zero.
  TState Decode(const std::string& AReport) const;

 private:
  struct TField {
    std::size_t BitOffset = 0;
    std::size_t BitSize = 0;
    std::size_t Count = 0;
    bool Variable = false;  // one bit (or value) per usage; otherwise an array of usage numbers
    int32_t LogicalMin = 0;
    std::vector<uint32_t> Usages;  // keyboard usages, by element (variable) or by value (array)
    uint32_t UsageMin = 0;         // array: the usage of value LogicalMin, when Usages is empty
  };

  bool FUsesReportIds = false;
  uint8_t FReportId = 0;
  std::map<uint8_t, std::size_t> FInputBits;  // by report ID: the input report's bits without the ID
  std::vector<TField> FFields;                // the keyboard's fields
};

// One open reader. Not thread-safe: one thread reads it.
class THidKeyboard {
 public:
  explicit THidKeyboard(THidFormat AFormat, THidDirectories ADirs = THidDirectories());
  ~THidKeyboard();  // closes
  THidKeyboard(const THidKeyboard&) = delete;
  THidKeyboard& operator=(const THidKeyboard&) = delete;

  // Opens APath for reading. An input event device is grabbed, so that its keys reach this reader only;
  // a device another program holds grabbed is refused. A file that cannot be grabbed at all (no input
  // device driver behind it) is read all the same, and Grabbed() says so. A hidraw device's report
  // descriptor is read from the device (or, for a file standing for one, from the system's listing of
  // hidraw devices); without one, its reports are taken as boot keyboard reports. Throws EHidError.
  void Open(const std::string& APath);
  bool IsOpen() const { return FFd >= 0; }
  bool Grabbed() const { return FGrabbed; }
  // Releases the grab and closes.
  void Close();

  // Waits up to AMilliseconds for input and answers what it typed: printable ASCII, '\r' for Enter and
  // Ctrl+M, '\n' for Ctrl+J. Keys without such a character (Shift alone, function keys, keys held with
  // Ctrl, Alt or the logo key, ...) type nothing. kLostInput stands where the system dropped an input event
  // device's keys because they were not read in time: what was being typed then is missing keys. Sets
  // *AEnded when the device has gone (unplugged, or the writer of a file closed it). Throws EHidError when
  // reading fails otherwise.
  std::string Read(int AMilliseconds, bool* AEnded);
  static constexpr char kLostInput = '\x18';

 private:
  std::string DecodeInputEvents();
  // After dropped events: the modifier keys as the device holds them now (none for a file standing for one).
  void ReadHeldModifiers();
  std::string DecodeReports();
  // Types the keys of one keyboard report that were not held in the one before.
  void TypeReport(const std::string& AReport, std::string* ATyped);
  THidKeyboardReport ReadReportLayout(const std::string& APath) const;

  const THidFormat FFormat;
  const THidDirectories FDirs;
  int FFd = -1;
  bool FGrabbed = false;
  // A hidraw device hands out one report per read; a file standing for one is a stream of reports.
  bool FReportPerRead = false;
  THidKeyboardReport FLayout = THidKeyboardReport::Boot();
  std::string FPending;       // bytes of a record or report not complete yet
  uint8_t FModifiers = 0;     // input events: the modifier keys held (THidModifier bits)
  bool FDropping = false;     // input events: the system dropped events; the rest of its packet is stale
  std::bitset<256> FPressed;  // reports: the keys held in the previous report
};

}  // namespace kovira
