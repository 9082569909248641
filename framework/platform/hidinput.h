// Keyboard-like barcode readers (HID): an input event device, or a hidraw file of boot-protocol keyboard
// reports. Either is read as the text it types, US layout with Shift honoured.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace kovira {

class EHidError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class THidFormat {
  hfInputEvents,  // input_event records of an input event device (/dev/input/event*)
  hfBootReports,  // 8-byte boot keyboard reports of a hidraw device: modifiers, reserved, six key usages
};

// Where the system lists input devices and keeps their device files.
struct THidDirectories {
  std::string SysClassInput = "/sys/class/input";
  std::string DevInput = "/dev/input";
};

// The device file of the input event device with these USB ids: of several (a reader may offer more than
// one interface), the first that has an Enter key, else the first. Empty when none is present.
std::string FindInputEventDevice(uint16_t AVendorId, uint16_t AProductId,
                                 const THidDirectories& ADirs = THidDirectories());

bool HidDeviceExists(const std::string& APath);

// One open reader. Not thread-safe: one thread reads it.
class THidKeyboard {
 public:
  explicit THidKeyboard(THidFormat AFormat) : FFormat(AFormat) {}
  ~THidKeyboard();  // closes
  THidKeyboard(const THidKeyboard&) = delete;
  THidKeyboard& operator=(const THidKeyboard&) = delete;

  // Opens APath for reading. An input event device is grabbed, so that its keys reach this reader only;
  // a device another program holds grabbed is refused. A file that cannot be grabbed at all (no input
  // device driver behind it) is read all the same, and Grabbed() says so. Throws EHidError.
  void Open(const std::string& APath);
  bool IsOpen() const { return FFd >= 0; }
  bool Grabbed() const { return FGrabbed; }
  // Releases the grab and closes.
  void Close();

  // Waits up to AMilliseconds for input and answers what it typed: printable ASCII, and '\r' for each
  // Enter. Keys without such a character (Shift alone, function keys, ...) type nothing. Sets *AEnded
  // when the device has gone (unplugged, or the writer of a file closed it). Throws EHidError when reading
  // fails otherwise.
  std::string Read(int AMilliseconds, bool* AEnded);

 private:
  std::string DecodeInputEvents();
  std::string DecodeBootReports();

  const THidFormat FFormat;
  int FFd = -1;
  bool FGrabbed = false;
  std::string FPending;            // bytes of a record or report not complete yet
  bool FShiftDown = false;         // input events: a Shift key is held
  unsigned char FPressed[6] = {};  // boot reports: the key usages of the previous report
};

}  // namespace kovira
