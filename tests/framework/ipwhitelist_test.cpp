/*
 * Tests the IPv4 whitelist: turning dotted text into 32-bit values, prefix lengths into masks, a
 * semicolon-separated setting into single, range and subnet entries, and deciding whether an
 * address is allowed. The Ip helper turns each 32-bit result back into dotted text, so every
 * expectation reads as an address. Malformed input gets a defined result rather than an error.
 */
#include "framework/ipwhitelist.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kovira {
namespace {

std::string Ip(uint32_t AValue) {
  return std::to_string(AValue >> 24) + "." + std::to_string((AValue >> 16) & 255) + "." +
         std::to_string((AValue >> 8) & 255) + "." + std::to_string(AValue & 255);
}

TEST(Whitelist, ParseIPv4) {
  struct Case {
    const char* Text;
    const char* Expected;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"}, {"255.255.255.255", "255.255.255.255"},
      {"1.2.4.256", "1.2.5.0"},  // a part above 255 spills into the next byte
      {"1.2.3", "0.0.0.0"},       {"1.2.3.4.5", "0.0.0.0"},
      {"::1", "0.0.0.0"},         {"", "0.0.0.0"},
      {"a.b.c.d", "0.0.0.0"},     {"10.x.0.1", "10.0.0.1"},  // a part that is no number counts as 0
  };
  for (const Case& c : cases) EXPECT_EQ(Ip(ParseIPv4(c.Text)), c.Expected) << c.Text;
}

TEST(Whitelist, PrefixToMask) {
  EXPECT_EQ(Ip(PrefixToMask(0)), "0.0.0.0");
  EXPECT_EQ(Ip(PrefixToMask(1)), "128.0.0.0");
  EXPECT_EQ(Ip(PrefixToMask(24)), "255.255.255.0");
  EXPECT_EQ(Ip(PrefixToMask(32)), "255.255.255.255");
  // Prefixes above 32 and negative ones both give a mask of all ones, the same as /32.
  EXPECT_EQ(Ip(PrefixToMask(40)), "255.255.255.255");
  EXPECT_EQ(Ip(PrefixToMask(-1)), "255.255.255.255");
}

TEST(Whitelist, EntryForms) {
  // One segment for each form; the spaces around the first entry are dropped, and even "junk"
  // still yields an entry.
  std::vector<TIPEntry> entries =
      ParseWhitelist(" 127.0.0.1 ; 192.168.1.1-10;10.0.0.0/8;192.168.0.0/;10.0.0.5/40;1.2.3.4-5/16;junk");
  ASSERT_EQ(entries.size(), 7u);
  EXPECT_EQ(entries[0].Kind, ekSingle);
  EXPECT_EQ(Ip(entries[0].Address), "127.0.0.1");
  EXPECT_EQ(entries[1].Kind, ekRange);
  EXPECT_EQ(Ip(entries[1].RangeStart), "192.168.1.1");
  EXPECT_EQ(Ip(entries[1].RangeEnd), "192.168.1.10");
  EXPECT_EQ(entries[2].Kind, ekSubnet);
  EXPECT_EQ(Ip(entries[2].Network), "10.0.0.0");
  EXPECT_EQ(Ip(entries[2].Mask), "255.0.0.0");
  EXPECT_EQ(Ip(entries[3].Mask), "255.255.255.0");  // empty prefix length means /24
  EXPECT_EQ(Ip(entries[4].Network), "10.0.0.5");    // /40 is /32
  EXPECT_EQ(Ip(entries[4].Mask), "255.255.255.255");
  EXPECT_EQ(entries[5].Kind, ekSubnet);  // "-" and "/" together make a subnet
  EXPECT_EQ(entries[6].Kind, ekSingle);  // no address: an entry of zeros
  EXPECT_EQ(entries[6].Address, 0u);
}

TEST(Whitelist, IsIPAllowed) {
  struct Case {
    const char* Setting;
    const char* Address;
    bool Allowed;
  };
  // Range ends count as inside. Text that is not four dotted parts compares as 0.0.0.0.
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"192.168.1.1-10", "192.168.1.1", true},
      {"192.168.1.1-10", "192.168.1.10", true},
      {"192.168.1.1-10", "192.168.1.11", false},
      {"192.168.1.1-10", "192.168.1.0", false},
      {"10.0.0.0/8 ; 127.0.0.1", "10.1.2.3", true},
      {"10.0.0.0/8 ; 127.0.0.1", "127.0.0.1", true},
      {"10.0.0.0/8 ; 127.0.0.1", "11.0.0.1", false},
      {"10.0.0.5/0", "203.0.113.9", true},  // /0 covers everything
      {"10.0.0.5/40", "10.0.0.5", true},
      {"10.0.0.5/40", "10.0.0.6", false},
      {"192.168.0.0/abc", "192.168.0.77", true},  // a prefix that is no number is /24
      {"192.168.0.0/abc", "192.168.1.77", false},
      {"1.2.4.256", "1.2.5.0", true},
      {"", "127.0.0.1", false},  // an empty list refuses everybody
      {";;; ;", "127.0.0.1", false},
      {"127.0.0.1", "::1", false},                  // not four dotted parts: 0.0.0.0
      {"0.0.0.0/32", "::1", true},                  // ...allowed only by an entry covering 0.0.0.0
      {"10.0.0.1-5;127.0.0.1", "127.0.0.1", true},  // later entries are tried too
  };
  // Each case parses its own setting, and the failure message names both the setting and the
  // address.
  for (const Case& c : cases)
    EXPECT_EQ(IsIPAllowed(ParseWhitelist(c.Setting), c.Address), c.Allowed)
        << c.Setting << " / " << c.Address;
}

}  // namespace
}  // namespace kovira
