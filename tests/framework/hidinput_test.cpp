#include "framework/platform/hidinput.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovira {
namespace {

std::string Bytes(std::vector<unsigned char> AValues) { return std::string(AValues.begin(), AValues.end()); }

// The keyboard part every keyboard descriptor below shares: eight modifier bits, a reserved byte, LED
// outputs, six key usages 0 to 101.
std::vector<unsigned char> BootKeys() {
  return {0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08,
          0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01, 0x05, 0x08,
          0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
          0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00};
}

std::string Descriptor(std::vector<std::vector<unsigned char>> AParts) {
  std::string bytes;
  for (const auto& part : AParts) bytes += Bytes(part);
  return bytes;
}

const std::vector<unsigned char> kKeyboardBegins = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01};
const std::vector<unsigned char> kEnd = {0xC0};
// A consumer control under report ID 2: one 16-bit usage.
const std::vector<unsigned char> kConsumerControl = {0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x02, 0x15,
                                                     0x00, 0x26, 0xFF, 0x03, 0x19, 0x00, 0x2A, 0xFF, 0x03,
                                                     0x75, 0x10, 0x95, 0x01, 0x81, 0x00, 0xC0};
// A mouse: three buttons and two relative axes.
const std::vector<unsigned char> kMouse = {
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x05, 0x09, 0x19, 0x01, 0x29, 0x03, 0x15, 0x00, 0x25,
    0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05, 0x81, 0x01, 0x05, 0x01,
    0x09, 0x30, 0x09, 0x31, 0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x02, 0x81, 0x06, 0xC0};

// Readers' descriptors as they come: where the keys stand, and what a report with Shift, "a" and Enter
// held reads as.
TEST(HidKeyboardReportTest, ReadsWhereTheKeysStand) {
  struct TCase {
    const char* Name;
    std::string Descriptor;
    bool UsesIds;
    uint8_t Id;
    std::vector<std::pair<uint8_t, std::size_t>> Lengths;  // report ID, input length with the ID
    std::string Report;                                    // the keyboard's, without its ID
  };
  std::vector<unsigned char> withId = kKeyboardBegins;
  withId.insert(withId.end(), {0x85, 0x01});
  // Keys as a bitmap (n-key roll-over): modifiers, then one bit for each usage 0 to 127.
  const std::vector<unsigned char> bitmap = {0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00,
                                             0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02,
                                             0x19, 0x00, 0x29, 0x7F, 0x95, 0x80, 0x81, 0x02};
  std::string bitmapReport(17, '\0');
  bitmapReport[0] = 0x02;                         // left Shift
  bitmapReport[1 + 0x04 / 8] |= 1 << (0x04 % 8);  // a
  bitmapReport[1 + 0x28 / 8] |= 1 << (0x28 % 8);  // Enter
  const TCase cases[] = {
      {"boot keyboard",
       Descriptor({kKeyboardBegins, BootKeys(), kEnd}),
       false,
       0,
       {{0, 8}, {1, 0}},
       Bytes({0x02, 0, 0x04, 0x28, 0, 0, 0, 0})},
      {"keyboard with ID 1 and a consumer control",
       Descriptor({withId, BootKeys(), kEnd, kConsumerControl}),
       true,
       1,
       {{1, 9}, {2, 3}, {0, 0}},
       Bytes({0x02, 0, 0x04, 0x28, 0, 0, 0, 0})},
      // One report for both: the mouse's three bytes, then the keys.
      {"mouse first, keyboard second, no IDs",
       Descriptor({kMouse, kKeyboardBegins, BootKeys(), kEnd}),
       false,
       0,
       {{0, 11}},
       Bytes({0x01, 0x05, 0xFB, 0x02, 0, 0x04, 0x28, 0, 0, 0, 0})},
      {"keys as a bitmap", Descriptor({kKeyboardBegins, bitmap, kEnd}), false, 0, {{0, 17}}, bitmapReport},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    THidKeyboardReport layout = THidKeyboardReport::FromDescriptor(c.Descriptor);
    EXPECT_EQ(layout.UsesReportIds(), c.UsesIds);
    EXPECT_EQ(layout.ReportId(), c.Id);
    for (const auto& [id, length] : c.Lengths) EXPECT_EQ(layout.InputLength(id), length) << int(id);
    THidKeyboardReport::TState state = layout.Decode(c.Report);
    EXPECT_EQ(state.Modifiers, hmLeftShift);
    EXPECT_EQ(state.Keys, (std::vector<uint8_t>{0x04, 0x28}));
    EXPECT_FALSE(state.RollOver);
  }
  // A report of roll-over errors holds no keys; a short one reads as nothing held beyond its end.
  THidKeyboardReport boot = THidKeyboardReport::Boot();
  EXPECT_TRUE(boot.Decode(Bytes({0, 0, 1, 1, 1, 1, 1, 1})).RollOver);
  EXPECT_EQ(boot.Decode(Bytes({0x20, 0, 0x05})).Keys, (std::vector<uint8_t>{0x05}));
}

TEST(HidKeyboardReportTest, RefusesWhatIsNoKeyboardOrNoDescriptor) {
  struct TCase {
    const char* Name;
    std::string Descriptor;
    std::string Error;
  };
  std::string cut = Descriptor({kKeyboardBegins, BootKeys(), kEnd});
  const TCase cases[] = {
      {"a mouse", Bytes(kMouse), "The device's reports carry no keyboard keys"},
      {"empty", "", "The device's reports carry no keyboard keys"},
      {"cut inside an item", cut.substr(0, 13), "Malformed report descriptor: an item is cut off"},
      {"a pop without a push", Bytes({0xB4}), "Malformed report descriptor: a pop without a push"},
      {"report ID 0", Bytes({0x85, 0x00}), "Malformed report descriptor: a report ID out of range"},
      {"a field of 2048-bit values", Bytes({0x76, 0x00, 0x08, 0x95, 0x01, 0x81, 0x02}),
       "Malformed report descriptor: a field too large"},
      {"a report larger than any device sends", Bytes({0x75, 0x20, 0x96, 0xFF, 0xFF, 0x81, 0x02}),
       "Malformed report descriptor: a report too large"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    try {
      THidKeyboardReport::FromDescriptor(c.Descriptor);
      ADD_FAILURE() << "read";
    } catch (const EHidError& e) {
      EXPECT_EQ(std::string(e.what()), c.Error);
    }
  }
}

}  // namespace
}  // namespace kovira
