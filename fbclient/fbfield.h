// One field of the current row of a query: its name, its type and its value, decoded when the row was fetched
// (text blobs are read then too), so reading a field never touches the server.
//
// Text forms (AsString, and AsJSON for the types that become JSON strings):
//   DATE       "yyyy-mm-dd"
//   TIME       "hh:nn:ss", or "hh:nn:ss.zzz" when the milliseconds are not zero
//   TIMESTAMP  "yyyy-mm-dd hh:nn:ss", or "yyyy-mm-dd hh:nn:ss.zzz" when the milliseconds are not zero
//   (Firebird keeps tenths of milliseconds; the fourth digit is dropped.)
//   NUMERIC/DECIMAL  the exact decimal text with Scale digits after the point ("-12.50"), no exponent
//   FLOAT/DOUBLE     the shortest text that reads back as the same number ("0.1", "1e+20")
//   BOOLEAN          "true" / "false"
//   CHAR             without its trailing blanks: Firebird pads CHAR values to the declared length, and
//   callers
//                    compare and show them as text
//   binary BLOB and text in character set OCTETS: the bytes as they are
//   NULL             "" (every As... of a NULL field gives the type's empty value: 0, 0.0, false, "")
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace kovira {

enum TFbFieldType : int32_t {
  fftUnknown = 0,  // a type this layer does not decode (arrays); AsString gives ""
  fftSmallInt,
  fftInteger,
  fftBigInt,
  fftFloat,
  fftDouble,
  fftNumeric,  // NUMERIC and DECIMAL: an integer with Scale decimal digits after the point
  fftVarChar,
  fftChar,
  fftTextBlob,
  fftBinaryBlob,  // every BLOB sub-type other than text
  fftDate,
  fftTime,
  fftTimestamp,
  fftBoolean,
  fftNull,  // a value of SQL type NULL (Firebird 3 describes a bare NULL in a select list as CHAR): always
            // null
};

// The name of a field type as used in log lines and error messages ("INTEGER", "VARCHAR", "BLOB SUB_TYPE
// TEXT").
const char* FieldTypeName(TFbFieldType AType);

// A date and time as Firebird keeps them, without time zone.
struct TFbDateTime {
  int32_t Year = 0, Month = 0, Day = 0;  // 0 for a TIME value
  int32_t Hour = 0, Minute = 0, Second = 0;
  int32_t Fraction = 0;  // tenths of milliseconds, 0 to 9999
};

class TFbField {
 public:
  // The name the statement gives the column (its alias, upper case when unquoted), as UTF-8.
  const std::string& Name() const { return FName; }
  // The underlying table column and its table, empty for expressions.
  const std::string& FieldName() const { return FFieldName; }
  const std::string& RelationName() const { return FRelationName; }
  TFbFieldType DataType() const { return FType; }
  // fftNumeric: digits after the decimal point (2 for NUMERIC(10,2)); 0 otherwise.
  int32_t Scale() const { return FScale; }
  // fftVarChar, fftChar: the declared length in bytes of the connection character set; 0 otherwise.
  int32_t Size() const { return FSize; }
  // fftVarChar, fftChar: the declared length in characters (in bytes for binary data and character set
  // NONE); 0 otherwise.
  int32_t CharLength() const { return FCharLength; }
  // fftVarChar, fftChar: CharLength counts bytes, as the server does for binary data and for text of
  // character set NONE, which it keeps as the bytes it is sent.
  bool LengthInBytes() const { return FLengthInBytes; }
  bool Nullable() const { return FNullable; }
  // Binary data: a BLOB of a sub-type other than text, or a CHAR/VARCHAR of character set OCTETS. Its value
  // is bytes, not text (AsJSON gives them as hex; TFbQuery::SetBytes stores them).
  bool Binary() const { return FType == fftBinaryBlob || FBinary; }

  bool IsNull() const { return FNull; }
  // See the text forms at the top of this file.
  std::string AsString() const;
  // Integers as they are; NUMERIC rounded half away from zero to a whole number; FLOAT/DOUBLE truncated
  // toward zero (EFbError when out of the 64-bit range); BOOLEAN 1/0; text parsed as a decimal whole number
  // (EFbError when it is not one); EFbError for dates, times and blobs.
  int64_t AsInt64() const;
  int32_t AsInteger() const;  // AsInt64, EFbError when it does not fit in 32 bits
  // Numbers converted; BOOLEAN 1/0; text parsed (EFbError when it is not a number); EFbError for other types.
  double AsDouble() const;
  // BOOLEAN as it is; numbers: not zero; text: "true"/"1" (without regard to case) and "false"/"0", EFbError
  // for other texts and types.
  bool AsBool() const;
  // fftDate, fftTime, fftTimestamp (EFbError for other types).
  TFbDateTime AsDateTime() const;
  // null for NULL; SMALLINT, INTEGER, BIGINT as JSON integers (full 64-bit range: a caller that hands them to
  // JavaScript may prefer AsString for fftBigInt); FLOAT, DOUBLE and NUMERIC as JSON numbers (NUMERIC through
  // double: use AsString for the exact value); BOOLEAN as true/false; texts and text blobs as strings; dates
  // and times as strings in the forms above; binary blobs and OCTETS texts as strings of lower-case hex
  // digits, because JSON strings must be valid UTF-8.
  nlohmann::ordered_json AsJSON() const;

 private:
  friend class TFbQuery;
  friend struct TFbFieldDecoder;  // fills the fields from the client library's messages (fbfielddecoder.cpp)

  std::string FName, FFieldName, FRelationName;
  TFbFieldType FType = fftUnknown;
  int32_t FScale = 0;
  int32_t FSize = 0;
  int32_t FCharLength = 0;
  bool FLengthInBytes = false;
  bool FNullable = true;
  bool FBinary = false;  // text in character set OCTETS
  // The value of the current row:
  bool FNull = true;
  int64_t FInt = 0;    // integers, NUMERIC (unscaled), BOOLEAN, DATE (days), TIME (1/10000 s)
  int64_t FInt2 = 0;   // TIMESTAMP: the time part (FInt holds the date part)
  double FDouble = 0;  // FLOAT, DOUBLE
  std::string FText;   // texts and blobs
};

}  // namespace kovira
