#include "pelmor/fieldjson.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "framework/base/strutils.h"
#include "pelmor/rowstatement.h"

namespace kovira::pelmor {

using ordered_json = nlohmann::ordered_json;

namespace {

// The most bytes one parameter carries into a column other than a BLOB.
constexpr std::size_t kMaxParamBytes = 32765;

bool IsBlob(TFbFieldType AType) { return AType == fftTextBlob || AType == fftBinaryBlob; }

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

void BindMember(TFbQuery& AQuery, const std::string& AParam, const std::string& AMember, TFbFieldType AType,
                bool ABinary, const ordered_json& AValue) {
  const auto refuse = [&](const std::string& AReason) {
    throw EInvalidRequest(Format("Member \"%s\": %s", RequestNameText(AMember), AReason));
  };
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
      if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        refuse(Format("%s does not fit in a 64-bit integer", std::to_string(value)));
      break;
    }
    default:
      break;
  }
  if (AValue.is_string() && AValue.get_ref<const std::string&>().empty() &&
      EmptyReadsOnlyAsNull(AType, ABinary)) {
    AQuery.SetNull(AParam);
    return;
  }
  if (ABinary) {
    // Sent as text, "00ff" would be stored as its four characters: the hex form rows are read in is decoded.
    if (!AValue.is_string()) refuse("binary data is written as hex digits, two for each byte");
    const std::optional<std::string> bytes = FromHex(AValue.get_ref<const std::string&>());
    if (!bytes) refuse("binary data is written as hex digits, two for each byte");
    if (bytes->size() > kMaxParamBytes && !IsBlob(AType))
      refuse(
          Format("%zu bytes are more than 32765, the most a column other than a BLOB takes", bytes->size()));
    AQuery.SetBytes(AParam, *bytes);
    return;
  }
  if (AValue.is_string()) {
    const std::string& text = AValue.get_ref<const std::string&>();
    if (text.size() > kMaxParamBytes && !IsBlob(AType))
      refuse(Format("a text of %zu bytes is longer than 32765, the most a column other than a BLOB takes",
                    text.size()));
  }
  AQuery.SetParam(AParam, AValue);
}

}  // namespace kovira::pelmor
