#include "framework/jsontext.h"

#include <cstdio>
#include <string>

#include "framework/base/strutils.h"

namespace kovira {

namespace {

using nlohmann::json;

// What one value costs at most in a parsed tree besides the text its strings hold (nlohmann's layout on
// a 64-bit system, allocator headers included): its slot in the parent, three times the 16 bytes of a
// value because an array doubles its storage as it grows and holds both copies while it moves; a string
// or container object the value points to; a member's node with its key. A string longer than the
// 15 bytes kept inside the string object allocates its text, plus a header and rounding.
constexpr std::size_t kSlotCost = 48;
constexpr std::size_t kStringCost = 48;
constexpr std::size_t kContainerCost = 64;
constexpr std::size_t kMemberCost = 96;
constexpr std::size_t kShortString = 15;
constexpr std::size_t kTextOverhead = 32;

std::size_t TextCost(std::size_t ALength) { return ALength > kShortString ? ALength + kTextOverhead : 0; }

// AMessage with the text it quotes of ALastRead cut to kJsonQuotedBytes (at a character's start), followed
// by how many bytes were left out; "" when there is nothing to cut.
std::string WithShortQuote(const std::string& AMessage, const std::string& ALastRead) {
  if (ALastRead.size() <= kJsonQuotedBytes) return std::string();
  const std::size_t at = AMessage.rfind("'" + ALastRead + "'");
  if (at == std::string::npos) return std::string();
  return AMessage.substr(0, at + 1) + ShortQuote(ALastRead, kJsonQuotedBytes, ALastRead.size()) +
         AMessage.substr(at + 1 + ALastRead.size());
}

// What follows the exception's name ("[json.exception.<kind>.<id>] ") in AMessage.
std::string AfterName(const std::string& AMessage) {
  const std::size_t end = AMessage.find("] ");
  return end == std::string::npos ? AMessage : AMessage.substr(end + 2);
}

// The reader's syntax error, its quote cut: the same kind, id, position and words.
json::parse_error ShortSyntaxError(const json::parse_error& AError, const std::string& ALastRead) {
  const std::string message = WithShortQuote(AError.what(), ALastRead);
  // "parse error at line L, column C: " and the reason, as the reader words a text's errors.
  const std::string rest = AfterName(message);
  std::size_t line = 0, column = 0;
  int used = -1;
  if (message.empty() ||
      std::sscanf(rest.c_str(), "parse error at line %zu, column %zu: %n", &line, &column, &used) != 2 ||
      used < 0 || line == 0)
    return AError;
  nlohmann::detail::position_t position;
  position.chars_read_total = AError.byte;
  position.chars_read_current_line = column;
  position.lines_read = line - 1;
  return json::parse_error::create(AError.id, position, rest.substr(static_cast<std::size_t>(used)), nullptr);
}

json::out_of_range ShortRangeError(const json::out_of_range& AError, const std::string& ALastRead) {
  const std::string message = WithShortQuote(AError.what(), ALastRead);
  if (message.empty()) return AError;
  return json::out_of_range::create(AError.id, AfterName(message), nullptr);
}

// Follows the reader's events, adding up what the tree would cost, and stops the reading with
// EJsonTooComplex as soon as a limit is passed; a syntax error is thrown as the reader reports it.
class TShapeCheck : public nlohmann::json_sax<json> {
 public:
  explicit TShapeCheck(std::size_t ATextLength)
      : FBudget(ATextLength * kJsonTreeFactor + kJsonTreeAllowance) {}

  bool null() override { return Add(kSlotCost); }
  bool boolean(bool) override { return Add(kSlotCost); }
  bool number_integer(number_integer_t) override { return Add(kSlotCost); }
  bool number_unsigned(number_unsigned_t) override { return Add(kSlotCost); }
  bool number_float(number_float_t, const string_t&) override { return Add(kSlotCost); }
  bool string(string_t& AValue) override { return Add(kSlotCost + kStringCost + TextCost(AValue.size())); }
  bool binary(binary_t& AValue) override { return Add(kSlotCost + kStringCost + TextCost(AValue.size())); }
  bool start_object(std::size_t) override { return Open(); }
  bool key(string_t& AName) override { return Add(kMemberCost + TextCost(AName.size())); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(); }
  bool end_array() override { return Close(); }

  bool parse_error(std::size_t, const std::string& ALastRead,
                   const nlohmann::detail::exception& AError) override {
    // Thrown as the kind the reader itself throws, so that callers see the same error either way.
    if (const auto* syntax = dynamic_cast<const json::parse_error*>(&AError))
      throw ShortSyntaxError(*syntax, ALastRead);
    if (const auto* range = dynamic_cast<const json::out_of_range*>(&AError))
      throw ShortRangeError(*range, ALastRead);
    throw EJsonTooComplex(AError.what());
  }

 private:
  bool Open() {
    if (++FDepth > kJsonMaxDepth)
      throw EJsonTooComplex("JSON nested deeper than " + std::to_string(kJsonMaxDepth) + " levels");
    return Add(kSlotCost + kContainerCost);
  }
  bool Close() {
    --FDepth;
    return true;
  }
  bool Add(std::size_t ACost) {
    if (ACost > FBudget - FCost)
      throw EJsonTooComplex("JSON too complex: its values would take more than " +
                            std::to_string(kJsonTreeFactor) + " times the size of its text");
    FCost += ACost;
    return true;
  }

  const std::size_t FBudget;
  std::size_t FCost = 0;  // never above FBudget
  int FDepth = 0;
};

}  // namespace

EJsonTooComplex::EJsonTooComplex(const std::string& AMessage) : exception(0, AMessage.c_str()) {}

void CheckJsonLimits(const std::string& AText, bool AFirstValueOnly) {
  TShapeCheck check(AText.size());
  json::sax_parse(AText, &check, json::input_format_t::json, /*strict=*/!AFirstValueOnly);
}

}  // namespace kovira
