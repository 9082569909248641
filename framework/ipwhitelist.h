// The "Whitelist" setting: which client addresses the API serves. Parsed once at start-up, then read by
// every connection thread without a lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kovira {

enum TEntryKind { ekSingle, ekRange, ekSubnet };

// One whitelist entry; addresses have the first dotted number in the top byte. Only the fields of Kind
// are set: Address (single), RangeStart..RangeEnd (range), Network (already masked) and Mask (subnet).
struct TIPEntry {
  TEntryKind Kind = ekSingle;
  uint32_t Address = 0;
  uint32_t RangeStart = 0;
  uint32_t RangeEnd = 0;
  uint32_t Network = 0;
  uint32_t Mask = 0;
};

// Dotted text to a 32-bit value; 0 unless there are exactly four parts. A part that is no number counts
// as 0, and a part outside 0..255 spills into the higher bytes (the whitelist setting's own rules).
uint32_t ParseIPv4(const std::string& AText);
// CIDR prefix length to a mask; below 0 or above 32 counts as 32.
uint32_t PrefixToMask(int ABits);
// The entries of a "Whitelist" setting ("127.0.0.1;192.168.0.0/24;192.168.1.1-10"), in the order written.
std::vector<TIPEntry> ParseWhitelist(const std::string& AText);
// True when the first matching entry allows the dotted address; an empty list allows nobody.
bool IsIPAllowed(const std::vector<TIPEntry>& AWhitelist, const std::string& AAddress);

}  // namespace kovira
