// A reader's HID report descriptor, as the device hands it out, and a report read with it. The input is
// the descriptor's length (two bytes, low first), the descriptor, then the report. A descriptor is read
// or refused with EHidError; a report read with it holds keys that are keys (no empty slot, no roll-over
// error, no modifier) and modifiers only as their bits.
#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/platform/hidinput.h"
#include "fuzz/fuzzcheck.h"

using kovira::EHidError;
using kovira::THidKeyboardReport;
using kovira::fuzz::Fail;
using kovira::fuzz::Visible;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  if (ASize < 2) return 0;
  const std::string input(reinterpret_cast<const char*>(AData) + 2, ASize - 2);
  const std::size_t length =
      (static_cast<std::size_t>(AData[0]) | static_cast<std::size_t>(AData[1]) << 8) % (input.size() + 1);
  const std::string descriptor = input.substr(0, length), report = input.substr(length);
  THidKeyboardReport layout = THidKeyboardReport::Boot();
  try {
    layout = THidKeyboardReport::FromDescriptor(descriptor);
  } catch (const EHidError&) {
    return 0;
  }
  if (layout.UsesReportIds() != (layout.ReportId() != 0)) Fail("a report ID where reports carry none");
  if (layout.InputLength(layout.ReportId()) > 16384 + 1) Fail("a report longer than a device sends");
  const THidKeyboardReport::TState state = layout.Decode(report);
  for (uint8_t key : state.Keys)
    if (key <= 0x01 || (key >= 0xE0 && key <= 0xE7))
      Fail("a key that is no key", Visible(descriptor) + " / " + Visible(report));
  return 0;
}
