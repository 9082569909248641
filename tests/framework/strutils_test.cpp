#include "framework/strutils.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kovira {
namespace {

TEST(StrUtilsTest, JsonEscapeAlwaysGivesValidJson) {
  struct Case {
    std::string Text;
    std::string Escaped;
  } cases[] = {
      {"plain", "plain"},
      {"quote \" and \\ slash", "quote \\\" and \\\\ slash"},
      {"line\nbreak\ttab\r\x01", "line\\nbreak\\ttab\\r\\u0001"},
      {"Кирилиця ✓ 😀", "Кирилиця ✓ 😀"},
      {"\xCF\xF0\xE8\xE2\xB3\xF2",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // WIN1251
      {"cut \xD0", "cut \xEF\xBF\xBD"},
      {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    std::string escaped = JsonEscape(c.Text);
    EXPECT_EQ(escaped, c.Escaped);
    EXPECT_NO_THROW(nlohmann::json::parse("\"" + escaped + "\"")) << escaped;
  }
}

TEST(StrUtilsTest, LogSafeKeepsOneLineOfReadableText) {
  struct Case {
    std::string Text;
    std::string Safe;
  } cases[] = {
      {"ORDER 12/7", "ORDER 12/7"},
      {"12\r\n2026-01-01 [ERROR] forged", "12\\x0D\\x0A2026-01-01 [ERROR] forged"},
      {"Помилка ✓", "Помилка ✓"},
      {"esc \x1B[31m red", "esc \\x1B[31m red"},
      {"back\\slash", "back\\x5Cslash"},    // a literal \x.. in the text cannot pass for an escape
      {"\xCF\xF0\xE8", "\\xCF\\xF0\\xE8"},  // WIN1251
      {"c1 \xC2\x9B", "c1 \\xC2\\x9B"},
      {std::string("nul \0 del \x7F", 11), "nul \\x00 del \\x7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogSafe(c.Text), c.Safe) << c.Text;
}

TEST(StrUtilsTest, WholeNumbers) {
  struct Case {
    const char* Text;
    std::optional<long long> Value;
  } cases[] = {{"0", 0},
               {" 12 ", 12},
               {"-9223372036854775808", INT64_MIN},
               {"+7", 7},
               {"", std::nullopt},
               {"-", std::nullopt},
               {"1e3", std::nullopt},
               {"9223372036854775808", std::nullopt},
               {"12 3", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ParseInt64(c.Text), c.Value) << c.Text;
  EXPECT_EQ(ParseInt32("2147483647"), 2147483647);
  EXPECT_EQ(ParseInt32("2147483648"), std::nullopt);
}

}  // namespace
}  // namespace kovira
