#include "framework/platform/codepage.h"

#include <gtest/gtest.h>

namespace kovira {
namespace {

TEST(CodePageTest, Utf8To1251DropsWhatItCannotHold) {
  struct TCase {
    std::string Utf8;
    std::string Cp1251;
  };
  for (const TCase& c : {
           TCase{"", ""},
           TCase{"Check 17", "Check 17"},
           TCase{"Хліб ґ Є №", "\xd5\xeb\xb3\xe1 \xb4 \xaa \xb9"},
           TCase{"a🍞b", "ab"},  // no emoji in 1251
           TCase{"a\xe4\xb8\xad"
                 "b",
                 "ab"},              // nor Chinese
           TCase{"a\xffz", "az"},    // a byte that is no UTF-8
           TCase{"a\xd0z", "az"},    // a sequence cut short in the middle
           TCase{"abc\xd0", "abc"},  // and at the end
           TCase{std::string("a\0b", 3), std::string("a\0b", 3)},
       }) {
    EXPECT_EQ(Utf8ToCp1251(c.Utf8), c.Cp1251) << c.Utf8;
  }
}

TEST(CodePageTest, Cp1251ToUtf8) {
  EXPECT_EQ(Cp1251ToUtf8("\xd5\xeb\xb3\xe1 \xb4 \xaa \xb9 OK"), "Хліб ґ Є № OK");
  EXPECT_EQ(Cp1251ToUtf8("a\x98z"), "az") << "the one byte 1251 leaves undefined";
  std::string all;
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  EXPECT_EQ(Utf8ToCp1251(Cp1251ToUtf8(all)).size(), all.size() - 1) << "everything else goes there and back";
}

}  // namespace
}  // namespace kovira
