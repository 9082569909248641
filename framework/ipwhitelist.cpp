/*
 * Turns the whitelist setting text into entries and checks a client address against them.
 * ParseWhitelist splits on ';' and picks a kind for each piece: a dash without a slash makes a
 * range, a slash makes a subnet, and anything else a single address, all read through ParseIPv4.
 * IsIPAllowed reads the client address the same way and returns at the first entry that matches.
 */
#include "framework/ipwhitelist.h"

#include "framework/base/strutils.h"

namespace kovira {

uint32_t ParseIPv4(const std::string& AText) {
  std::vector<std::string> parts = Split(AText, '.');
  // Any other part count, such as "10.1.1", gives 0.
  if (parts.size() != 4) return 0;
  uint32_t result = 0;
  for (const std::string& part : parts) {
    // Values outside 0..255 are ORed in as they are; configurations written for the older service rely on
    // the same reading.
    int value = ParseInt32(part).value_or(0);
    result = (result << 8) | static_cast<uint32_t>(value);
  }
  return result;
}

uint32_t PrefixToMask(int ABits) {
  // Example: 24 gives 0xFFFFFF00; zero is handled apart because shifting a 32-bit value by 32 is
  // undefined.
  if (ABits < 0 || ABits > 32) ABits = 32;
  if (ABits == 0) return 0;
  return ~uint32_t{0} << (32 - ABits);
}

std::vector<TIPEntry> ParseWhitelist(const std::string& AText) {
  std::vector<TIPEntry> entries;
  for (const std::string& raw : Split(AText, ';')) {
    std::string piece = Trim(raw);
    if (piece.empty()) continue;
    std::size_t dash = piece.find('-');
    std::size_t slash = piece.find('/');
    TIPEntry entry;
    if (dash != std::string::npos && slash == std::string::npos) {
      // "192.168.1.1-10": the end shares everything up to the last dot of the piece.
      std::size_t lastDot = piece.rfind('.');
      std::string prefix = lastDot == std::string::npos ? std::string() : piece.substr(0, lastDot + 1);
      entry.Kind = ekRange;
      entry.RangeStart = ParseIPv4(piece.substr(0, dash));
      entry.RangeEnd = ParseIPv4(prefix + piece.substr(dash + 1));
    } else if (slash != std::string::npos) {
      entry.Kind = ekSubnet;
      // A missing or non-numeric prefix length counts as 24; masking the network here lets the
      // check be one AND and a compare.
      entry.Mask = PrefixToMask(ParseInt32(piece.substr(slash + 1)).value_or(24));
      entry.Network = ParseIPv4(piece.substr(0, slash)) & entry.Mask;
    } else {
      entry.Kind = ekSingle;
      entry.Address = ParseIPv4(piece);
    }
    entries.push_back(entry);
  }
  return entries;
}

bool IsIPAllowed(const std::vector<TIPEntry>& AWhitelist, const std::string& AAddress) {
  // A client address that does not parse becomes 0 and is compared like any other.
  uint32_t address = ParseIPv4(AAddress);
  for (const TIPEntry& entry : AWhitelist) {
    switch (entry.Kind) {
      case ekSingle:
        if (address == entry.Address) return true;
        break;
      case ekRange:
        if (entry.RangeStart <= address && address <= entry.RangeEnd) return true;
        break;
      case ekSubnet:
        if ((address & entry.Mask) == entry.Network) return true;
        break;
    }
  }
  return false;
}

}  // namespace kovira
