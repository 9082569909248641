/*
 * Tests Base64Encode and Base64Decode with round trips whose last group holds zero to three bytes.
 * It also checks a decoder that drops every character outside the alphabet, padding included, and
 * that discards a single leftover character.
 */
#include "framework/base64.h"

#include <gtest/gtest.h>

namespace kovira {
namespace {

TEST(Base64Test, EncodesAndDecodesEveryLengthOfTheLastGroup) {
  struct TCase {
    std::string Bytes;
    std::string Text;
  };
  // Padding follows from the length modulo 3: one leftover byte gives two characters plus ==, two
  // give three plus =, and empty input gives empty text.
  for (const TCase& c : {TCase{"", ""}, TCase{"f", "Zg=="}, TCase{"fo", "Zm8="}, TCase{"foo", "Zm9v"},
                         TCase{"foob", "Zm9vYg=="}, TCase{std::string("\x00\xff\xfe", 3), "AP/+"}}) {
    EXPECT_EQ(Base64Encode(c.Bytes), c.Text);
    EXPECT_EQ(Base64Decode(c.Text), c.Bytes);
  }
}

TEST(Base64Test, DecodingSkipsWhatIsNotBase64) {
  struct TCase {
    std::string Text;
    std::string Bytes;
  };
  // Since = is skipped wherever it stands, padding in the middle just joins the groups on each
  // side; a lone Z carries six bits, less than a byte, so it yields nothing, and Cyrillic letters
  // are all skipped.
  for (const TCase& c : {TCase{"Zm9v\r\nYmFy", "foobar"}, TCase{" Z m 9 v ", "foo"},
                         TCase{"Zm9v!@#$%^&*()", "foo"}, TCase{"Zm8", "fo"}, TCase{"Zg", "f"}, TCase{"Z", ""},
                         TCase{"Zm9v=YmFy", "foobar"}, TCase{"==T=W=F=u==", "Man"},
                         TCase{"*** not base64 ***",
                               "\x9e\x8b\x5b\x6a\xc7\xba"} /* "notbase6": a ninth letter carries no byte */,
                         TCase{"Хліб", ""}}) {
    EXPECT_EQ(Base64Decode(c.Text), c.Bytes) << c.Text;
  }
}

}  // namespace
}  // namespace kovira
