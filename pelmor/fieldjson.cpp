#include "pelmor/fieldjson.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "framework/base/strutils.h"
#include "framework/jsontext.h"
#include "pelmor/rowstatement.h"

namespace kovira::pelmor {

using ordered_json = nlohmann::ordered_json;

namespace {

// The most bytes one parameter carries into a column other than a BLOB.
constexpr std::size_t kMaxParamBytes = 32765;

bool IsBlob(TFbFieldType AType) { return AType == fftTextBlob || AType == fftBinaryBlob; }

// Columns that keep numbers exactly, to a fixed number of decimal places (none for the integer types).
bool IsExactNumber(TFbFieldType AType) {
  return AType == fftSmallInt || AType == fftInteger || AType == fftBigInt || AType == fftNumeric;
}

// The characters of a UTF-8 text: its bytes that do not continue a character.
std::size_t CharCount(std::string_view AText) {
  std::size_t count = 0;
  for (const char c : AText)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

// A number as a text writes it, trailing zeros after the point left out: the decimal places it has and its
// significant digits.
struct TDecimalShape {
  int64_t Places;
  std::size_t Digits;
};

// The shape of a number written as blanks, a sign, digits with a decimal point, an exponent and blanks (each
// but the digits optional); nullopt for a text of any other form.
std::optional<TDecimalShape> DecimalShape(const std::string& AText) {
  std::size_t i = 0;
  const std::size_t n = AText.size();
  const auto isDigit = [&](std::size_t AAt) { return AAt < n && AText[AAt] >= '0' && AText[AAt] <= '9'; };
  const auto skipBlanks = [&] {
    while (i < n && AText[i] == ' ') ++i;
  };
  skipBlanks();
  if (i < n && (AText[i] == '+' || AText[i] == '-')) ++i;
  std::string digits;
  int64_t exponent = 0;
  while (isDigit(i)) digits += AText[i++];
  if (i < n && AText[i] == '.') {
    ++i;
    for (; isDigit(i); ++i, --exponent) digits += AText[i];
  }
  if (digits.empty()) return std::nullopt;
  if (i < n && (AText[i] == 'e' || AText[i] == 'E')) {
    ++i;
    const bool negative = i < n && AText[i] == '-';
    if (i < n && (AText[i] == '+' || AText[i] == '-')) ++i;
    if (!isDigit(i)) return std::nullopt;
    int64_t value = 0;
    // Far beyond any column's range already: the database refuses such a number by itself.
    for (; isDigit(i); ++i) value = std::min<int64_t>(value * 10 + (AText[i] - '0'), 1000000);
    exponent += negative ? -value : value;
  }
  skipBlanks();
  if (i != n) return std::nullopt;
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return TDecimalShape{0, 0};
  const std::size_t last = digits.find_last_not_of('0');
  exponent += static_cast<int64_t>(digits.size() - 1 - last);
  return TDecimalShape{std::max<int64_t>(0, -exponent), last + 1 - first};
}

// Columns in which no stored value reads as the empty text, so that an empty text coming back can only be
// the NULL that a row shows that way: numbers, dates, times and BOOLEAN, which hold no text, and fixed-length
// binary data, which an empty value would fill with zero bytes.
bool EmptyReadsOnlyAsNull(TFbFieldType AType, bool ABinary) {
  switch (AType) {
    case fftChar:
      return ABinary;
    case fftSmallInt:
    case fftInteger:
    case fftBigInt:
    case fftFloat:
    case fftDouble:
    case fftNumeric:
    case fftDate:
    case fftTime:
    case fftTimestamp:
    case fftBoolean:
      return true;
    default:
      return false;
  }
}

// The bytes that hex digits stand for (either case, two for each byte); nullopt when the text is not that.
std::optional<std::string> FromHex(const std::string& AText) {
  const auto digit = [](char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  };
  if (AText.size() % 2 != 0) return std::nullopt;
  std::string bytes(AText.size() / 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = digit(AText[2 * i]), low = digit(AText[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<char>(high * 16 + low);
  }
  return bytes;
}

// Appends AValue as the content of a JSON string. Most texts of a row (codes, numbers, dates) need no
// escaping at all and are copied as they are; the others take the shared escaping.
void AppendJSONText(std::string& AText, const std::string& AValue) {
  for (const char c : AValue)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80 || c == '"' ||
        c == '\\') {
      AText += JsonEscape(AValue);
      return;
    }
  AText += AValue;
}

}  // namespace

ordered_json FieldToJSON(const TFbField& AField) {
  switch (AField.DataType()) {
    case fftSmallInt:
    case fftInteger:
      return AField.IsNull() ? 0 : AField.AsInt64();
    case fftBoolean:
      return AField.IsNull() ? false : AField.AsBool();
    case fftFloat:
    case fftDouble:
    case fftNumeric:
      return AField.IsNull() ? 0.0 : AField.AsDouble();
    case fftBigInt:
    case fftUnknown:
    case fftNull:
      return AField.IsNull() ? std::string() : AField.AsString();
    default: {
      if (AField.IsNull()) return std::string();
      // Texts, dates and times as their text; binary data as hex, which AsString would hand over raw.
      ordered_json value = AField.AsJSON();
      return value.is_string() ? value : ordered_json(AField.AsString());
    }
  }
}

// Appends the field's value as FieldToJSON gives it, written straight into the reply's text: a list of many
// rows is then never held a second time, as fields copied out or as JSON values.
void AppendFieldJSON(std::string& AText, const TFbField& AField) {
  static const char kHexDigits[] = "0123456789abcdef";
  switch (AField.DataType()) {
    case fftSmallInt:
    case fftInteger: {
      char digits[24];
      const auto end =
          std::to_chars(digits, digits + sizeof(digits), AField.IsNull() ? 0 : AField.AsInt64()).ptr;
      AText.append(digits, end);
      return;
    }
    case fftBoolean:
      AText += !AField.IsNull() && AField.AsBool() ? "true" : "false";
      return;
    case fftFloat:
    case fftDouble:
    case fftNumeric: {
      // The JSON library's own shortest text of the number (its writer uses the same function), as every
      // other reply has it; it writes what is not finite as null.
      const double value = AField.IsNull() ? 0.0 : AField.AsDouble();
      if (!std::isfinite(value)) {
        AText += "null";
        return;
      }
      char digits[64];
      AText.append(digits, nlohmann::detail::to_chars(digits, digits + sizeof(digits), value));
      return;
    }
    default:
      break;
  }
  AText += '"';
  if (!AField.IsNull()) {
    const std::string value = AField.AsString();
    if (AField.Binary()) {
      for (const unsigned char c : value) {
        AText += kHexDigits[c >> 4];
        AText += kHexDigits[c & 15];
      }
    } else {
      AppendJSONText(AText, value);
    }
  }
  AText += '"';
}

void BindParams(TFbQuery& AQuery, const ordered_json& AParams) {
  if (AParams.is_null()) return;
  if (!AParams.is_object()) throw EInvalidRequest("Statement parameters must be a JSON object");
  for (auto it = AParams.begin(); it != AParams.end(); ++it) AQuery.SetParam(it.key(), it.value());
}

void BindMember(TFbQuery& AQuery, const std::string& AParam, const std::string& AMember,
                const TTableColumn& AColumn, const ordered_json& AValue) {
  const auto refuse = [&](const std::string& AReason) {
    throw EInvalidRequest(Format("Member \"%s\": %s", RequestNameText(AMember), AReason));
  };
  // A value longer than its column is refused by the database, unless all it has too many is blanks (zero
  // bytes in binary data): those it cuts off without a word.
  const auto checkLength = [&](const std::string& AData, char APad) {
    const auto length = [&](std::size_t ABytes) {
      return AColumn.LengthInBytes ? ABytes : CharCount(std::string_view(AData).substr(0, ABytes));
    };
    const std::size_t whole = length(AData.size());
    if (AColumn.Length <= 0 || whole <= static_cast<std::size_t>(AColumn.Length)) return;
    const std::size_t kept = AData.find_last_not_of(APad);
    if (length(kept == std::string::npos ? 0 : kept + 1) <= static_cast<std::size_t>(AColumn.Length))
      refuse(Format("%zu %s are more than the %d the column holds", whole,
                    AColumn.LengthInBytes ? "bytes" : "characters", AColumn.Length));
  };
  const bool textColumn = !AColumn.Binary && (AColumn.Type == fftVarChar || AColumn.Type == fftChar ||
                                              AColumn.Type == fftTextBlob);
  switch (AValue.type()) {
    case ordered_json::value_t::object:
    case ordered_json::value_t::array:
      refuse(Format("a JSON %s cannot be a column value", std::string(AValue.type_name())));
      break;
    case ordered_json::value_t::null:
      AQuery.SetNull(AParam);
      return;
    case ordered_json::value_t::number_unsigned: {
      const uint64_t value = AValue.get<uint64_t>();
      if (!textColumn && value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        refuse(Format("%s does not fit in a 64-bit integer", std::to_string(value)));
      break;
    }
    default:
      break;
  }
  if (AValue.is_string() && AValue.get_ref<const std::string&>().empty() &&
      EmptyReadsOnlyAsNull(AColumn.Type, AColumn.Binary)) {
    AQuery.SetNull(AParam);
    return;
  }
  if (AColumn.Binary) {
    // Sent as text, "00ff" would be stored as its four characters: the hex form rows are read in is decoded.
    if (!AValue.is_string()) refuse("binary data is written as hex digits, two for each byte");
    const std::optional<std::string> bytes = FromHex(AValue.get_ref<const std::string&>());
    if (!bytes) refuse("binary data is written as hex digits, two for each byte");
    if (bytes->size() > kMaxParamBytes && !IsBlob(AColumn.Type))
      refuse(
          Format("%zu bytes are more than 32765, the most a column other than a BLOB takes", bytes->size()));
    checkLength(*bytes, '\0');
    AQuery.SetBytes(AParam, *bytes);
    return;
  }
  if (IsExactNumber(AColumn.Type) && (AValue.is_number_float() || AValue.is_string())) {
    // The database rounds a value to the column's decimal places without a word.
    const std::string text = AValue.is_string() ? AValue.get<std::string>() : DumpJson(AValue);
    const std::optional<TDecimalShape> shape = DecimalShape(text);
    // A JSON number arrives as a double, whose text beyond 15 significant digits may show decimals that
    // were never sent; in an integer column any decimal is a fraction all the same.
    if (shape && shape->Places > AColumn.Scale &&
        (AValue.is_string() || AColumn.Scale == 0 || shape->Digits <= 15)) {
      const std::string shown = AValue.is_string() ? "\"" + ShortQuote(text, 64, text.size()) + "\"" : text;
      if (AColumn.Scale == 0) refuse(shown + " is not a whole number, and the column holds whole numbers");
      refuse(Format("%s has more decimal places than the %d the column keeps", shown, AColumn.Scale));
    }
  }
  if (textColumn && AValue.is_number()) {
    // As the JSON text the client wrote: the database would write a double with sixteen digits.
    AQuery.SetString(AParam, DumpJson(AValue));
    return;
  }
  if (AValue.is_string()) {
    const std::string& text = AValue.get_ref<const std::string&>();
    if (text.size() > kMaxParamBytes && !IsBlob(AColumn.Type))
      refuse(Format("a text of %zu bytes is longer than 32765, the most a column other than a BLOB takes",
                    text.size()));
    if (textColumn) checkLength(text, ' ');
  }
  AQuery.SetParam(AParam, AValue);
}

}  // namespace kovira::pelmor
