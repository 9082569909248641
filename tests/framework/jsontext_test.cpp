#include "framework/jsontext.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace kovira {
namespace {

using nlohmann::json;

std::string Nested(int ALevels, const std::string& AOpen = "[", const std::string& AClose = "]") {
  std::string text;
  for (int i = 0; i < ALevels; ++i) text += AOpen;
  for (int i = 0; i < ALevels; ++i) text += AClose;
  return text;
}

// ALevels objects, each the one member of the one around it.
std::string NestedObjects(int ALevels) {
  return Nested(ALevels - 1, R"({"a":)", "}").insert(static_cast<std::size_t>(ALevels - 1) * 5, "{}");
}

// AOpen, then ACount copies of AItem separated by commas, then AClose; a "#" in AItem stands for the
// copy's number.
std::string Repeated(const std::string& AOpen, int ACount, const std::string& AItem,
                     const std::string& AClose) {
  std::string text = AOpen;
  for (int i = 0; i < ACount; ++i) {
    if (i > 0) text += ',';
    const std::size_t mark = AItem.find('#');
    text += mark == std::string::npos ? AItem : std::string(AItem).replace(mark, 1, std::to_string(i));
  }
  return text + AClose;
}

int Depth(const json& AValue) {
  int deepest = 0;
  if (AValue.is_structured())
    for (const json& item : AValue) deepest = std::max(deepest, Depth(item));
  return AValue.is_structured() ? deepest + 1 : 0;
}

// The refusal's text, or "" when ADo threw nothing.
std::string Refusal(const std::function<void()>& ADo) {
  try {
    ADo();
  } catch (const EJsonTooComplex& e) {
    return e.what();
  }
  return std::string();
}

const char kTooDeep[] = "JSON nested deeper than 64 levels";
const char kTooCostly[] = "JSON too complex: its values would take more than 16 times the size of its text";

TEST(JsonLimitsTest, NestingIsReadUpToItsLimitAndRefusedBeyondBeforeAnythingIsBuilt) {
  struct TCase {
    const char* Name;
    std::string Text;
    const char* Refused;  // "" when read
  };
  const std::vector<TCase> cases = {
      {"64 arrays", Nested(64), ""},
      {"65 arrays", Nested(65), kTooDeep},
      {"64 objects", NestedObjects(64), ""},
      {"65 objects", NestedObjects(65), kTooDeep},
      {"65 levels mixed", "[" + Nested(32, R"({"":[)", "]}") + "]", kTooDeep},
      {"a wide 64th level", Nested(63).insert(63, Repeated("[", 100, "0", "]")), ""},
      // A body that opens arrays and never closes them: refused at its 65th byte, not at its end.
      {"16 MiB of opening brackets", std::string(16u << 20, '['), kTooDeep},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Refusal([&] { CheckJsonLimits(c.Text, false); }), c.Refused);
    if (*c.Refused != '\0') continue;
    const json value = ParseLimitedJson<json>(c.Text);
    EXPECT_EQ(value, json::parse(c.Text));
    EXPECT_LE(Depth(value), kJsonMaxDepth);
  }
  // A refusal is one of the reader's errors to those that answer them.
  EXPECT_THROW(ParseLimitedJson<nlohmann::ordered_json>(Nested(65)), nlohmann::json::exception);
}

// What a parsed tree takes of the heap, where the allocator counts it (a sanitizer's allocator does not;
// the figure is then 0).
std::size_t TreeBytes(const std::string& AText) {
  const auto used = [] {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
  };
  const std::size_t before = used();
  const json tree = json::parse(AText);
  const std::size_t after = used();
  return after > before ? after - before : 0;
}

TEST(JsonLimitsTest, ATreeTakesAtMostASmallMultipleOfItsText) {
  struct TCase {
    const char* Name;
    std::string Text;
    const char* Refused;  // "" when read
  };
  const std::string item =
      R"({"name":"Хліб білий","code":"4820000000000","amount":"1","price":25.5,"total":25.5})";
  const std::vector<TCase> cases = {
      // Values that cost tens of bytes for the two or three bytes of their text.
      {"empty objects", Repeated("[", 100000, "{}", "]"), kTooCostly},
      {"empty arrays", Repeated("[", 100000, "[]", "]"), kTooCostly},
      {"empty strings", Repeated("[", 100000, "\"\"", "]"), kTooCostly},
      {"zeros", Repeated("[", 100000, "0", "]"), kTooCostly},
      {"empty strings as members", Repeated("{", 100000, R"("#":"")", "}"), kTooCostly},
      // A short text of any shape.
      {"a thousand empty objects", Repeated("[", 1000, "{}", "]"), ""},
      // Real documents and bodies, however long.
      {"a receipt of 5000 items", Repeated(R"({"content":[)", 5000, item, "]}"), ""},
      {"a row of 100000 members", Repeated("{", 100000, R"("COLUMN_#":1)", "}"), ""},
      {"a text of 4 MiB", "{\"content\":\"" + std::string(4u << 20, 'A') + "\"}", ""},
      // Escapes make a string shorter than its text, never longer.
      {"a string of 100000 escapes", "\"" + Repeated("", 100000, "\\u00e9", "") + "\"", ""},
      {"strings of one escape", Repeated("[", 50000, R"("\u0041")", "]"), ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Refusal([&] { CheckJsonLimits(c.Text, false); }), c.Refused);
    if (*c.Refused != '\0') continue;
    EXPECT_LE(TreeBytes(c.Text), c.Text.size() * kJsonTreeFactor + kJsonTreeAllowance);
  }
  EXPECT_EQ(ParseLimitedJson<json>(R"("\u00e9\n\u0041")").get<std::string>(), "\xC3\xA9\nA");
}

TEST(JsonLimitsTest, SyntaxErrorsAreTheReadersOwn) {
  for (const std::string text :
       {"", "{\"a\":}", "[1,2", "{\"a\":1} x", "[\"\\uZZZZ\"]", "1e999", "[1e999]"}) {
    SCOPED_TRACE(text);
    std::string expected, got;
    try {
      const json value = json::parse(text);
    } catch (const json::exception& e) {
      expected = std::string(typeid(e).name()) + e.what();
    }
    try {
      CheckJsonLimits(text, false);
    } catch (const json::exception& e) {
      got = std::string(typeid(e).name()) + e.what();
    }
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(got, expected);
  }
}

// The reader quotes what it last read; of a string never closed or a number beyond every range that is
// the whole rest of the text, which would come back in a reply many times its size. The check quotes its
// start and says how much it left out; the rest of the message is the reader's.
TEST(JsonLimitsTest, SyntaxErrorsQuoteLittleOfALongText) {
  const std::string mib(1u << 20, 'a');
  // The reader's last read, 1 MiB and the quote that opened it, cut to 64 bytes.
  const std::string quoted = "\"" + std::string(63, 'a') + "...(+1048513 bytes)";
  struct TCase {
    const char* Name;
    std::string Text;
    std::string Message;
  };
  const std::vector<TCase> cases = {
      {"a string never closed", "{\"content\":\"" + mib,
       "[json.exception.parse_error.101] parse error at line 1, column 1048589: syntax error while parsing "
       "value - invalid string: missing closing quote; last read: '" +
           quoted + "'"},
      {"a string with a raw control character", "[\n\"" + mib + "\x01\"]",
       "[json.exception.parse_error.101] parse error at line 2, column 1048578: syntax error while parsing "
       "value - invalid string: control character U+0001 (SOH) must be escaped to \\u0001; last read: '\"" +
           std::string(63, 'a') + "...(+1048521 bytes)'"},
      {"an object key never closed", "{\"" + mib,
       "[json.exception.parse_error.101] parse error at line 1, column 1048579: syntax error while parsing "
       "object key - invalid string: missing closing quote; last read: '" +
           quoted +
           "'; expected string "
           "literal"},
      {"a number beyond every range", "[1" + std::string(1u << 20, '0') + "]",
       "[json.exception.out_of_range.406] number overflow parsing '1" + std::string(63, '0') +
           "...(+1048513 bytes)'"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The kind of error and the byte it names.
    auto kind = [](const json::exception& AError) {
      const auto* syntax = dynamic_cast<const json::parse_error*>(&AError);
      return std::string(typeid(AError).name()) + " " + std::to_string(syntax ? syntax->byte : 0);
    };
    std::string reader, check;
    try {
      const json value = json::parse(c.Text);
    } catch (const json::exception& e) {
      reader = kind(e);
    }
    try {
      CheckJsonLimits(c.Text, false);
    } catch (const json::exception& e) {
      check = kind(e);
      EXPECT_EQ(e.what(), c.Message);
    }
    EXPECT_FALSE(reader.empty());
    EXPECT_EQ(check, reader) << "the reader's own kind of error";
  }
}

// A request body's first value is all that is read of it: what follows it is not looked at, however
// deep or broken.
TEST(JsonLimitsTest, FirstValueOnlyLeavesTheRestUnread) {
  const std::string text = R"({"role":"worker"} )" + Nested(100) + " not JSON";
  EXPECT_NO_THROW(CheckJsonLimits(text, true));
  EXPECT_THROW(CheckJsonLimits(text, false), json::parse_error);
  EXPECT_EQ(Refusal([&] { CheckJsonLimits(Nested(65) + "{}", true); }), kTooDeep);
  // The budget is the whole text's.
  EXPECT_NO_THROW(CheckJsonLimits(Repeated("[", 1000, "{}", "]") + std::string(1u << 20, ' '), true));
}

}  // namespace
}  // namespace kovira
