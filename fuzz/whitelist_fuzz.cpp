// The whitelist setting and client addresses: the first line of the input is the setting, every further
// line an address asked about. Each entry read must allow the addresses it names.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/basethreadapi.h"
#include "fuzz/fuzzcheck.h"

using namespace kovira;
using kovira::fuzz::Fail;

namespace {

std::string Dotted(uint32_t AAddress) {
  return std::to_string(AAddress >> 24) + "." + std::to_string((AAddress >> 16) & 255) + "." +
         std::to_string((AAddress >> 8) & 255) + "." + std::to_string(AAddress & 255);
}

// The text must first read back to the same number through ParseIPv4, so that a wrong verdict
// cannot come from the text itself; IsIPAllowed is then asked with a list holding this entry
// alone.
void RequireAllowed(const TIPEntry& AEntry, uint32_t AAddress, bool AExpected, const char* AWhat) {
  const std::string text = Dotted(AAddress);
  if (ParseIPv4(text) != AAddress) Fail("a dotted address does not read back", text);
  if (IsIPAllowed(std::vector<TIPEntry>{AEntry}, text) != AExpected) Fail(AWhat, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  const std::string input(reinterpret_cast<const char*>(AData), ASize);
  const std::size_t firstEnd = input.find('\n');
  const std::string setting = input.substr(0, firstEnd);
  const std::vector<TIPEntry> entries = ParseWhitelist(setting);
  // An entry is read from a piece between semicolons, so pieces that yield nothing may lower the
  // count but none may yield two entries.
  if (entries.size() > Split(setting, ';').size()) Fail("more entries than pieces in the setting");

  for (const TIPEntry& entry : entries) {
    switch (entry.Kind) {
      case ekSingle:
        RequireAllowed(entry, entry.Address, true, "a single entry refuses its own address");
        break;
      case ekRange:
        // Only a range whose ends are in order is checked against its bounds.
        if (entry.RangeStart <= entry.RangeEnd) {
          RequireAllowed(entry, entry.RangeStart, true, "a range refuses its first address");
          RequireAllowed(entry, entry.RangeEnd, true, "a range refuses its last address");
          // After UINT32_MAX the next address would wrap round to 0.
          if (entry.RangeEnd != UINT32_MAX)
            RequireAllowed(entry, entry.RangeEnd + 1, false, "a range allows the address after its last");
        }
        break;
      case ekSubnet: {
        // A mask is a run of ones from the top, and the network holds no bit outside it.
        const uint32_t mask = entry.Mask;
        // The expression is nonzero when a one bit has a zero just above it: 0xFFFFFF00 gives 0,
        // while 0x7FFFFFFF, with its top bit clear, gives a nonzero result.
        if ((mask & (~mask >> 1)) != 0 && mask != UINT32_MAX) Fail("a subnet mask with a gap");
        if ((entry.Network & ~mask) != 0) Fail("a subnet's network has host bits");
        RequireAllowed(entry, entry.Network, true, "a subnet refuses its network address");
        RequireAllowed(entry, entry.Network | ~mask, true, "a subnet refuses its last address");
        if (mask != 0)
          RequireAllowed(entry, entry.Network ^ (~mask + 1), false, "a subnet allows a neighbour");
        break;
      }
    }
  }

  // The addresses asked about begin after the first newline; an input without one asks about none.
  std::size_t pos = firstEnd == std::string::npos ? input.size() : firstEnd + 1;
  while (pos < input.size()) {
    std::size_t end = input.find('\n', pos);
    if (end == std::string::npos) end = input.size();
    (void)IsIPAllowed(entries, input.substr(pos, end - pos));
    // A final newline moves pos to the input's end, so no empty last line is asked about.
    pos = end + 1;
  }
  return 0;
}
