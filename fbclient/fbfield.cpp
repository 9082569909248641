/*
 * Turns a field value that was already decoded into text, numbers, a Boolean, a date and time, or
 * JSON, without calling the server. The value sits in FInt, FInt2, FDouble or FText, depending on
 * FType. Each As... method first checks FNull and then switches on FType. Dates are counted in
 * days from Firebird's day 0, and times in tenths of milliseconds. AsString and AsJSON reuse the
 * text helpers declared in the anonymous namespace.
 */
#include "fbclient/fbfield.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "fbclient/fberror.h"
#include "framework/base/strutils.h"

namespace kovira {

// fftUnknown and any value outside the enum both leave the switch and give "UNKNOWN".
const char* FieldTypeName(TFbFieldType AType) {
  switch (AType) {
    case fftSmallInt:
      return "SMALLINT";
    case fftInteger:
      return "INTEGER";
    case fftBigInt:
      return "BIGINT";
    case fftFloat:
      return "FLOAT";
    case fftDouble:
      return "DOUBLE PRECISION";
    case fftNumeric:
      return "NUMERIC";
    case fftVarChar:
      return "VARCHAR";
    case fftChar:
      return "CHAR";
    case fftTextBlob:
      return "BLOB SUB_TYPE TEXT";
    case fftBinaryBlob:
      return "BLOB";
    case fftDate:
      return "DATE";
    case fftTime:
      return "TIME";
    case fftTimestamp:
      return "TIMESTAMP";
    case fftBoolean:
      return "BOOLEAN";
    case fftNull:
      return "NULL";
    case fftUnknown:
      break;
  }
  return "UNKNOWN";
}

namespace {

// 86400 seconds times 10000 units per second.
constexpr int64_t TimeUnitsPerDay = 864000000;  // tenths of milliseconds

// Days since 1858-11-17 (Firebird's day 0) to a civil date (proleptic Gregorian).
void DecodeDate(int64_t ADays, int32_t& AYear, int32_t& AMonth, int32_t& ADay) {
  // Days from 1970-01-01, then H. Hinnant's civil_from_days.
  int64_t Z = ADays - 40587 + 719468;
  // Floor division, so negative Z still lands in the right 400-year era. Example: ADays 40587
  // gives Z 719468, Era 4, Doe 135080, Yoe 369, Doy 306 and Mp 10. That yields day 1, month 1, and
  // year 1969+1 = 1970.
  int64_t Era = (Z >= 0 ? Z : Z - 146096) / 146097;
  int64_t Doe = Z - Era * 146097;
  int64_t Yoe = (Doe - Doe / 1460 + Doe / 36524 - Doe / 146096) / 365;
  int64_t Y = Yoe + Era * 400;
  int64_t Doy = Doe - (365 * Yoe + Yoe / 4 - Yoe / 100);
  // Mp counts months from March (0 = March), so January and February belong to the next civil
  // year, hence the Y+1 below.
  int64_t Mp = (5 * Doy + 2) / 153;
  ADay = static_cast<int32_t>(Doy - (153 * Mp + 2) / 5 + 1);
  AMonth = static_cast<int32_t>(Mp < 10 ? Mp + 3 : Mp - 9);
  AYear = static_cast<int32_t>(AMonth <= 2 ? Y + 1 : Y);
}

void DecodeTime(int64_t AUnits, TFbDateTime& AResult) {
  // Wraps any value into one day. For example, -1 becomes 863999999, which is 23:59:59 with
  // Fraction 9999.
  AUnits = ((AUnits % TimeUnitsPerDay) + TimeUnitsPerDay) % TimeUnitsPerDay;
  AResult.Hour = static_cast<int32_t>(AUnits / 36000000);
  AResult.Minute = static_cast<int32_t>(AUnits / 600000 % 60);
  AResult.Second = static_cast<int32_t>(AUnits / 10000 % 60);
  AResult.Fraction = static_cast<int32_t>(AUnits % 10000);
}

std::string TimeText(const TFbDateTime& T) {
  std::string Text = Format("%02d:%02d:%02d", T.Hour, T.Minute, T.Second);
  // Fraction/10 is whole milliseconds. Fraction 1234 adds ".123", while Fraction 5 adds nothing.
  if (T.Fraction / 10 != 0) Text += Format(".%03d", T.Fraction / 10);
  return Text;
}

std::string DateText(const TFbDateTime& T) { return Format("%04d-%02d-%02d", T.Year, T.Month, T.Day); }

// The exact decimal text of AValue / 10^AScale.
std::string ScaledText(int64_t AValue, int32_t AScale) {
  bool Negative = AValue < 0;
  // Through the unsigned magnitude so that INT64_MIN works.
  uint64_t Magnitude = Negative ? 0 - static_cast<uint64_t>(AValue) : static_cast<uint64_t>(AValue);
  std::string Digits = std::to_string(Magnitude);
  if (AScale > 0) {
    // Pads so that at least one digit stays before the point. Value 5 with scale 2 becomes "005"
    // and then "0.05". Value -1250 with scale 2 gives "-12.50".
    if (Digits.size() <= static_cast<size_t>(AScale)) Digits.insert(0, AScale - Digits.size() + 1, '0');
    Digits.insert(Digits.size() - AScale, 1, '.');
  }
  return Negative ? "-" + Digits : Digits;
}

std::string DoubleText(double AValue) {
  char Buffer[64];
  auto [End, Ec] = std::to_chars(Buffer, Buffer + sizeof(Buffer), AValue);
  // to_chars writes the shortest text that reads back as the same value. If it fails, this falls
  // back to to_string's fixed six-decimal form.
  return Ec == std::errc() ? std::string(Buffer, End) : std::to_string(AValue);
}

std::string HexText(const std::string& ABytes) {
  static const char Digits[] = "0123456789abcdef";
  std::string Result;
  Result.reserve(ABytes.size() * 2);
  for (unsigned char C : ABytes) {
    // High nibble first, so byte 0xA5 becomes "a5".
    Result += Digits[C >> 4];
    Result += Digits[C & 15];
  }
  return Result;
}

bool IsText(TFbFieldType AType) { return AType == fftVarChar || AType == fftChar || AType == fftTextBlob; }

}  // namespace

std::string TFbField::AsString() const {
  // NULL gives "" before the type is looked at, for every type.
  if (FNull) return {};
  switch (FType) {
    case fftSmallInt:
    case fftInteger:
    case fftBigInt:
      return std::to_string(FInt);
    case fftNumeric:
      return ScaledText(FInt, FScale);
    case fftFloat:
    case fftDouble:
      return DoubleText(FDouble);
    case fftBoolean:
      // A BOOLEAN is kept in FInt as 0 or 1.
      return FInt ? "true" : "false";
    case fftVarChar:
    case fftChar:
    case fftTextBlob:
    case fftBinaryBlob:
      // The stored bytes are returned unchanged, including binary blob bytes.
      return FText;
    case fftDate:
      return DateText(AsDateTime());
    case fftTime:
      return TimeText(AsDateTime());
    case fftTimestamp: {
      TFbDateTime T = AsDateTime();
      return DateText(T) + " " + TimeText(T);
    }
    case fftNull:
    case fftUnknown:
      break;
  }
  return {};
}

int64_t TFbField::AsInt64() const {
  if (FNull) return 0;
  switch (FType) {
    case fftSmallInt:
    case fftInteger:
    case fftBigInt:
    case fftBoolean:
      return FInt;
    case fftNumeric: {
      int64_t Divisor = 1;
      // 10^FScale; scale 2 gives 100.
      for (int32_t I = 0; I < FScale; ++I) Divisor *= 10;
      int64_t Whole = FInt / Divisor, Rest = FInt % Divisor;
      // Half away from zero; Rest has the sign of FInt.
      if (Rest * 2 >= Divisor) ++Whole;
      if (Rest * 2 <= -Divisor) --Whole;
      return Whole;
    }
    case fftFloat:
    case fftDouble: {
      // Truncation comes before the range check, so -2.7 becomes -2.
      double T = std::trunc(FDouble);
      // 2^63 is exact in a double; every double below it converts.
      if (!(T >= -9223372036854775808.0 && T < 9223372036854775808.0))
        throw EFbError(Format("Field %s: %s is out of the 64-bit integer range", FName, DoubleText(FDouble)));
      return static_cast<int64_t>(T);
    }
    case fftVarChar:
    case fftChar:
    case fftTextBlob: {
      // Text must parse as a whole number; an empty optional raises EFbError.
      std::optional<long long> Number = ParseInt64(FText);
      if (!Number) throw EFbError(Format("Field %s: \"%s\" is not a whole number", FName, FText));
      return *Number;
    }
    case fftNull:
      return 0;
    // Dates, times, blobs and fftUnknown fall through to the error below.
    default:
      break;
  }
  throw EFbError(Format("Field %s: a %s value cannot be read as an integer", FName, FieldTypeName(FType)));
}

int32_t TFbField::AsInteger() const {
  int64_t Value = AsInt64();
  // AsInt64 throws its own conversion errors first. Only the range is checked here, so 3000000000
  // is rejected.
  if (Value < std::numeric_limits<int32_t>::min() || Value > std::numeric_limits<int32_t>::max())
    throw EFbError(Format("Field %s: %s does not fit in a 32-bit integer", FName, std::to_string(Value)));
  return static_cast<int32_t>(Value);
}

double TFbField::AsDouble() const {
  if (FNull) return 0;
  switch (FType) {
    case fftSmallInt:
    case fftInteger:
    case fftBigInt:
    case fftBoolean:
      return static_cast<double>(FInt);
    case fftNumeric:
      // Goes through the exact decimal text, so -1250 with scale 2 reads as -12.5.
      return std::stod(ScaledText(FInt, FScale));
    case fftFloat:
    case fftDouble:
      return FDouble;
    case fftVarChar:
    case fftChar:
    case fftTextBlob: {
      std::string Text = Trim(FText);
      double Value = 0;
      auto [End, Ec] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
      // The whole trimmed text must be used up, so "1.5x" and "" are both rejected.
      if (Text.empty() || Ec != std::errc() || End != Text.data() + Text.size())
        throw EFbError(Format("Field %s: \"%s\" is not a number", FName, FText));
      return Value;
    }
    case fftNull:
      return 0;
    default:
      break;
  }
  throw EFbError(Format("Field %s: a %s value cannot be read as a number", FName, FieldTypeName(FType)));
}

bool TFbField::AsBool() const {
  if (FNull) return false;
  switch (FType) {
    case fftSmallInt:
    case fftInteger:
    case fftBigInt:
    case fftNumeric:
    case fftBoolean:
      return FInt != 0;
    case fftFloat:
    case fftDouble:
      return FDouble != 0;
    case fftVarChar:
    case fftChar:
    case fftTextBlob: {
      std::string Text = Trim(FText);
      // "true" and "false" go through SameText, while "1" and "0" must match exactly. Any other
      // text, such as "yes", throws.
      if (SameText(Text, "true") || Text == "1") return true;
      if (SameText(Text, "false") || Text == "0") return false;
      throw EFbError(Format("Field %s: \"%s\" is not a Boolean", FName, FText));
    }
    case fftNull:
      return false;
    default:
      break;
  }
  throw EFbError(Format("Field %s: a %s value cannot be read as a Boolean", FName, FieldTypeName(FType)));
}

TFbDateTime TFbField::AsDateTime() const {
  TFbDateTime Result;
  // The type is checked before NULL, so a NULL INTEGER throws, while a NULL DATE returns all
  // zeros.
  if (FType != fftDate && FType != fftTime && FType != fftTimestamp)
    throw EFbError(Format("Field %s: a %s value is not a date or time", FName, FieldTypeName(FType)));
  if (FNull) return Result;
  if (FType == fftDate || FType == fftTimestamp) DecodeDate(FInt, Result.Year, Result.Month, Result.Day);
  if (FType == fftTime) DecodeTime(FInt, Result);
  // A TIMESTAMP takes its date from FInt and its time from FInt2.
  if (FType == fftTimestamp) DecodeTime(FInt2, Result);
  return Result;
}

nlohmann::ordered_json TFbField::AsJSON() const {
  // Both a NULL value and the fftNull type become JSON null.
  if (FNull || FType == fftNull) return nullptr;
  switch (FType) {
    case fftSmallInt:
    case fftInteger:
    case fftBigInt:
      return FInt;
    case fftNumeric:
      // Goes through a double, so digits beyond double precision can be lost.
      return AsDouble();
    case fftFloat:
    case fftDouble:
      return FDouble;
    case fftBoolean:
      return FInt != 0;
    case fftBinaryBlob:
      return HexText(FText);
    default:
      break;
  }
  // OCTETS text becomes hex. Other text, dates and times use their AsString form.
  if (IsText(FType) && FBinary) return HexText(FText);
  return AsString();
}

}  // namespace kovira
