/*
 * Turns one result column of the client library's output message into a TFbField in two steps.
 * Describe runs once per column after prepare and sets the name, nullability, kind, scale and text
 * sizes, leaving the field NULL. Decode runs for every fetched row and reads the null indicator
 * and the value at the offsets the metadata gives inside the row buffer. Decode relies on the
 * FType and FBinary that Describe set for the same metadata and index, so Describe has to run
 * first.
 */
#include "fbclient/fbfielddecoder.h"

#include <ibase.h>

#include <cstring>

namespace kovira {

using fb::TStatus;

void TFbFieldDecoder::Describe(TFbField& AField, Firebird::IMessageMetadata* AMeta, unsigned AIndex,
                               const std::string& AIconv) {
  TStatus Status;
  AField.FName = fb::ToUtf8Lenient(AMeta->getAlias(&Status, AIndex), AIconv);
  AField.FFieldName = fb::ToUtf8Lenient(AMeta->getField(&Status, AIndex), AIconv);
  AField.FRelationName = fb::ToUtf8Lenient(AMeta->getRelation(&Status, AIndex), AIconv);
  // The alias is preferred as the field's name; when it is empty, the column name from the
  // metadata is used.
  if (AField.FName.empty()) AField.FName = AField.FFieldName;
  AField.FNullable = AMeta->isNullable(&Status, AIndex);
  // The low bit of a type code is the nullable flag, so it is cleared before the switch: SQL_LONG
  // + 1 is handled as SQL_LONG.
  unsigned Type = AMeta->getType(&Status, AIndex) & ~1u;
  int Scale = AMeta->getScale(&Status, AIndex);
  // Only the low byte is kept as the character set id that is compared with the fb::CS_ constants
  // below.
  unsigned CharSet = AMeta->getCharSet(&Status, AIndex) & 0xFF;
  AField.FScale = 0;
  AField.FSize = 0;
  AField.FCharLength = 0;
  AField.FLengthInBytes = false;
  switch (Type) {
    case SQL_SHORT:
    case SQL_LONG:
    case SQL_INT64:
      // A negative scale marks an exact decimal: a column with scale -2 becomes fftNumeric with
      // FScale 2, whatever its storage width.
      if (Scale < 0) {
        AField.FType = fftNumeric;
        AField.FScale = -Scale;
      } else {
        AField.FType = Type == SQL_SHORT ? fftSmallInt : Type == SQL_LONG ? fftInteger : fftBigInt;
      }
      break;
    case SQL_FLOAT:
      AField.FType = fftFloat;
      break;
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
      AField.FType = fftDouble;
      break;
    case SQL_TEXT:
    case SQL_VARYING:
      AField.FType = Type == SQL_TEXT ? fftChar : fftVarChar;
      AField.FSize = static_cast<int32_t>(AMeta->getLength(&Status, AIndex));
      // The byte length divided by the widest character of the set; for example, 40 bytes in a set
      // of 4 bytes per character gives 10.
      AField.FCharLength = AField.FSize / static_cast<int32_t>(fb::MaxBytesPerChar(CharSet));
      AField.FBinary = CharSet == fb::CS_OCTETS;
      AField.FLengthInBytes = CharSet == fb::CS_OCTETS || CharSet == fb::CS_NONE;
      break;
    case SQL_BLOB:
      // Only the text subtype gives a text blob; every other subtype is read as bytes.
      AField.FType = AMeta->getSubType(&Status, AIndex) == isc_blob_text ? fftTextBlob : fftBinaryBlob;
      break;
    case SQL_TYPE_DATE:
      AField.FType = fftDate;
      break;
    case SQL_TYPE_TIME:
      AField.FType = fftTime;
      break;
    case SQL_TIMESTAMP:
      AField.FType = fftTimestamp;
      break;
    case SQL_BOOLEAN:
      AField.FType = fftBoolean;
      break;
    case SQL_NULL:
      AField.FType = fftNull;
      break;
    default:
      AField.FType = fftUnknown;
      break;
  }
  AField.FNull = true;
}

void TFbFieldDecoder::Decode(TFbField& AField, Firebird::IMessageMetadata* AMeta, unsigned AIndex,
                             const unsigned char* ABuffer, Firebird::IAttachment* AAtt,
                             Firebird::ITransaction* ATra) {
  TStatus Status;
  int16_t Null = 0;
  std::memcpy(&Null, ABuffer + AMeta->getNullOffset(&Status, AIndex), sizeof(Null));
  // A column of type fftNull is NULL in every row, whatever its indicator holds.
  AField.FNull = Null != 0 || AField.FType == fftNull;
  // Cleared before the early return so that a NULL field keeps nothing of the previous row.
  AField.FInt = AField.FInt2 = 0;
  AField.FDouble = 0;
  AField.FText.clear();
  if (AField.FNull) return;
  const unsigned char* Data = ABuffer + AMeta->getOffset(&Status, AIndex);
  unsigned Type = AMeta->getType(&Status, AIndex) & ~1u;
  unsigned CharSet = AMeta->getCharSet(&Status, AIndex) & 0xFF;
  // Conversion uses the column's own character set, not the connection's.
  std::string Iconv = fb::IconvNameById(CharSet);
  switch (Type) {
    case SQL_SHORT: {
      int16_t V;
      std::memcpy(&V, Data, sizeof(V));
      AField.FInt = V;
      break;
    }
    case SQL_LONG: {
      int32_t V;
      std::memcpy(&V, Data, sizeof(V));
      AField.FInt = V;
      break;
    }
    case SQL_INT64:
      std::memcpy(&AField.FInt, Data, sizeof(int64_t));
      break;
    case SQL_FLOAT: {
      float V;
      std::memcpy(&V, Data, sizeof(V));
      AField.FDouble = V;
      break;
    }
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
      std::memcpy(&AField.FDouble, Data, sizeof(double));
      break;
    case SQL_BOOLEAN:
      AField.FInt = *Data ? 1 : 0;
      break;
    case SQL_TYPE_DATE: {
      ISC_DATE V;
      std::memcpy(&V, Data, sizeof(V));
      AField.FInt = V;
      break;
    }
    case SQL_TYPE_TIME: {
      ISC_TIME V;
      std::memcpy(&V, Data, sizeof(V));
      AField.FInt = V;
      break;
    }
    case SQL_TIMESTAMP: {
      ISC_TIMESTAMP V;
      std::memcpy(&V, Data, sizeof(V));
      // The date part goes to FInt and the time of day to FInt2.
      AField.FInt = V.timestamp_date;
      AField.FInt2 = V.timestamp_time;
      break;
    }
    case SQL_TEXT: {
      std::string Bytes(reinterpret_cast<const char*>(Data), AMeta->getLength(&Status, AIndex));
      if (!AField.FBinary) {
        // CHAR values come padded to the declared length in bytes.
        size_t End = Bytes.find_last_not_of(' ');
        // An all-blank value becomes empty; OCTETS values skip this and keep every byte, trailing
        // spaces included.
        Bytes.erase(End == std::string::npos ? 0 : End + 1);
        Bytes = fb::ToUtf8(Bytes, Iconv, "a text field");
      }
      AField.FText = std::move(Bytes);
      break;
    }
    case SQL_VARYING: {
      uint16_t Length;
      // A VARCHAR value is a 2-byte length followed by that many bytes.
      std::memcpy(&Length, Data, sizeof(Length));
      std::string Bytes(reinterpret_cast<const char*>(Data + sizeof(Length)), Length);
      AField.FText = AField.FBinary ? std::move(Bytes) : fb::ToUtf8(Bytes, Iconv, "a text field");
      break;
    }
    case SQL_BLOB: {
      ISC_QUAD Id;
      std::memcpy(&Id, Data, sizeof(Id));
      // The column holds only the blob id; the content is read in ATra in segments of at most
      // 32768 bytes until the client reports no more data.
      fb::THandle<Firebird::IBlob> Blob(AAtt->openBlob(&Status, ATra, &Id, 0, nullptr));
      std::string Bytes;
      char Chunk[32768];
      for (;;) {
        unsigned Got = 0;
        int Rc = Blob->getSegment(&Status, sizeof(Chunk), Chunk, &Got);
        if (Rc == Firebird::IStatus::RESULT_NO_DATA) break;
        Bytes.append(Chunk, Got);
      }
      Blob.Close(fb::kClose);
      AField.FText = AField.FType == fftTextBlob ? fb::ToUtf8(Bytes, Iconv, "a text blob") : std::move(Bytes);
      break;
    }
    default:
      // Any type not handled above gives no value and is reported as NULL.
      AField.FNull = true;
      break;
  }
}

}  // namespace kovira
