/*
 * Runs table-driven gtest cases and compile-time checks against the string helpers in strutils.h.
 * JsonEscape must always give text that nlohmann::json accepts. ParseInt64 and ParseInt32 parse
 * whole numbers strictly into optional values. CheckFormatFor checks printf-style formats and
 * Format renders them. LogInput turns any input into one bounded log line. Each table row pairs an
 * input with its exact expected output, so a change in a helper shows up as one failing row; the
 * static_asserts are evaluated by the compiler, so a change in CheckFormatFor stops this file from
 * building instead of failing at run time.
 */
#include "framework/base/strutils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kovira {
namespace {

// Valid multi-byte text passes unchanged, while bytes that are not valid UTF-8 come out as one
// U+FFFD per offending byte, as the rows show: a cut lead byte gives one, an overlong pair two, an
// encoded surrogate three.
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
    // Quoting the output and parsing it with nlohmann::json proves the escape is usable inside a
    // JSON string, a check independent of the exact text compared above.
    EXPECT_TRUE(nlohmann::json::accept("\"" + escaped + "\"")) << escaped;
  }
}

// Surrounding blanks and a leading sign are accepted, while an empty or sign-only string, an
// exponent, an inner blank and anything past the int64 range give nullopt; INT64_MIN parses
// although its magnitude without the sign does not.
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
  // ParseInt32 applies the narrower range: 2147483647 parses, and one more gives nullopt instead
  // of wrapping.
  EXPECT_EQ(ParseInt32("2147483647"), 2147483647);
  EXPECT_EQ(ParseInt32("2147483648"), std::nullopt);
}

// The checks run by the compiler for every Format and LogFmt call; a call that fails one does not build.
using detail::CheckFormatFor;
using detail::TFormatError;
// A doubled %% is literal text and consumes no argument, so an empty pack passes.
static_assert(CheckFormatFor<>("plain 100%% sure") == TFormatError::None);
// %s takes std::string, const char* and a char array alike, and a flag or width does not change
// the type it expects.
static_assert(CheckFormatFor<std::string, const char*, char[3]>("%s %s %-5s") == TFormatError::None);
// Types narrower than int (short, bool, char, uint16_t) are accepted under %d, %c and %u.
static_assert(CheckFormatFor<int, short, bool, char, uint16_t>("%d %d %d %c %u") == TFormatError::None);
// Length modifiers must match the type: l for long, ll for long long, z for size_t.
static_assert(CheckFormatFor<long, long long, std::size_t>("%ld %lld %zu") == TFormatError::None);
// Each * in a width or precision consumes an int argument of its own, so "%*.*f" needs two ints
// before its double; with one int the types fall out of step and the result is Mismatch.
static_assert(CheckFormatFor<double, float, int, double>("%.3f %g %*.*f") == TFormatError::Mismatch);
// Here float stands for %g and the two ints for the two stars.
static_assert(CheckFormatFor<double, float, int, int, double>("%.3f %g %*.*f") == TFormatError::None);
// %p accepts a const char* as well as void*.
static_assert(CheckFormatFor<void*, const char*>("%p %p") == TFormatError::None);
// The check goes by type, so size_t and int64_t under plain %d are refused, and so is int under
// %ld.
static_assert(CheckFormatFor<std::size_t>("%d") == TFormatError::Mismatch);
static_assert(CheckFormatFor<int64_t>("%d") == TFormatError::Mismatch);
static_assert(CheckFormatFor<int>("%ld") == TFormatError::Mismatch);
static_assert(CheckFormatFor<std::string>("%d") == TFormatError::Mismatch);
static_assert(CheckFormatFor<int>("%s") == TFormatError::Mismatch);
static_assert(CheckFormatFor<double>("%d") == TFormatError::Mismatch);
// std::string_view is refused under %s, though std::string passes above.
static_assert(CheckFormatFor<std::string_view>("%s") == TFormatError::Mismatch);
// Argument counts are checked apart from types: a missing argument gives TooFewArguments, a spare
// one TooManyArguments.
static_assert(CheckFormatFor<std::string>("%s %s") == TFormatError::TooFewArguments);
static_assert(CheckFormatFor<std::string, int>("%s") == TFormatError::TooManyArguments);
// A lone "%" starts a conversion, as printf reads it: "% o" is an octal number with a blank flag.
static_assert(CheckFormatFor<>("50% off") == TFormatError::TooFewArguments);
// "%!" is no conversion the checker knows, so it reports Unsupported rather than a count error.
static_assert(CheckFormatFor<>("50%!") == TFormatError::Unsupported);
// %n is refused as Unsupported even with a matching pointer argument.
static_assert(CheckFormatFor<int*>("%n") == TFormatError::Unsupported);
// A lone % at the very end has no conversion character and is also Unsupported.
static_assert(CheckFormatFor<>("cut at the end %") == TFormatError::Unsupported);

TEST(StrUtilsTest, FormatFollowsPrintf) {
  // std::string prints its text under %s, %zu takes the size_t, %.2f rounds 1.5 to 1.50 and %%
  // prints one percent sign.
  EXPECT_EQ(Format("%s=%d (%zu) %.2f %%", std::string("a"), -3, std::size_t{7}, 1.5), "a=-3 (7) 1.50 %");
  EXPECT_EQ(Format("no arguments, 100%% literal"), "no arguments, 100% literal");
}

TEST(StrUtilsTest, LogInputKeepsOneShortLine) {
  struct Case {
    std::string Text;
    std::string Logged;
  } cases[] = {
      {"/api/status?x=1", "/api/status?x=1"},
      {"a\r\nb", "a\\r\\nb"},
      {"a\\r\\nb", "a\\\\r\\\\nb"},  // a literal backslash cannot pass for an escape
      {"GET /x\r\n2025-01-01 00:00:00.000 [ERROR] forged",
       "GET /x\\r\\n2025-01-01 00:00:00.000 [ERROR] forged"},
      {std::string("nul\0tab\tdel\x7F\x1B[31m", 17), "nul\\x00tab\\tdel\\x7F\\x1B[31m"},
      {"Кирилиця ✓", "Кирилиця ✓"},
      {"\xCF\xF0 win1251", "\\xCF\\xF0 win1251"},
      {"next\xC2\x85line sep\xE2\x80\xA8par\xE2\x80\xA9", "next\\u0085line sep\\u2028par\\u2029"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogInput(c.Text), c.Logged);

  // 30001 bytes in: the first kLogInputLimit are kept, and the suffix counts the 30001 -
  // kLogInputLimit bytes dropped.
  const std::string url = "/" + std::string(30000, 'a');
  EXPECT_EQ(LogInput(url),
            url.substr(0, kLogInputLimit) + "...(+" + std::to_string(30001 - kLogInputLimit) + " bytes)");
  // Escapes count against the limit, and neither an escape nor a character is cut in half.
  std::string breaks;
  // Each newline becomes the two bytes \n, so only kLogInputLimit / 2 of them fit, and the suffix
  // counts the remaining raw input bytes, not escaped ones.
  for (std::size_t i = 0; i < kLogInputLimit / 2; ++i) breaks += "\\n";
  EXPECT_EQ(LogInput(std::string(2000, '\n')),
            breaks + "...(+" + std::to_string(2000 - kLogInputLimit / 2) + " bytes)");
  // The two-byte letter after 1023 ASCII bytes would cross the limit, so it is dropped whole and
  // the suffix reports its 2 bytes.
  const std::string cyrillic = std::string(1023, 'x') + "Ж";
  EXPECT_EQ(LogInput(cyrillic), std::string(1023, 'x') + "...(+2 bytes)");
}

}  // namespace
}  // namespace kovira
