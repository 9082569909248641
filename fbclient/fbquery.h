// One SQL statement on a connection and a transaction: named parameters, result set, rows affected.
//
// Parameters: the SQL text names its parameters as ":NAME" (letters, digits, "_" and "$"; without regard to
// letter case). The layer sends them to the server as positional "?"; a name that appears several times gets
// the same value at every place. A ":" inside a string literal ('a:b', q'{a:b}'), a quoted identifier ("A:B")
// or a comment is not a parameter. DDL statements (CREATE, ALTER, RECREATE, DROP, ...) are sent as they
// stand, and in EXECUTE BLOCK only the part before its body (before the first AS) is scanned, because ":X"
// inside PSQL names a local variable. SetParamCheck(false) sends any text as it stands (statements replayed
// from a log).
//
// Use: set the SQL, set every parameter, then Open (a SELECT, or EXECUTE PROCEDURE / INSERT ... RETURNING:
// anything with output columns) and read rows with Eof / Fields / Next, or ExecSQL. The transaction must be
// active. Parameter values stay set for the next Open or ExecSQL until SetSQL or ClearParams; a parameter
// never set is NULL.
//
// Threads and lifetime: as its connection (fbconnection.h).
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fbclient/fbfield.h"

namespace kovira {

class TFbConnection;
class TFbTransaction;

class TFbQuery {
 public:
  TFbQuery(TFbConnection& AConnection, TFbTransaction& ATransaction);
  ~TFbQuery();
  TFbQuery(const TFbQuery&) = delete;
  TFbQuery& operator=(const TFbQuery&) = delete;

  // Replaces the statement (closing the result set, forgetting the prepared statement and every parameter).
  void SetSQL(const std::string& ASQL);
  const std::string& SQL() const { return FSQL; }
  void SetParamCheck(bool ACheck);  // see above; default true
  bool ParamCheck() const { return FParamCheck; }

  // Parameter names of the SQL text in upper case, each once, in order of first appearance.
  std::vector<std::string> ParamNames() const;
  bool HasParam(const std::string& AName) const;
  // Sets a parameter from a JSON value: null -> NULL, true/false -> BOOLEAN (1/0 for a numeric parameter),
  // integer -> BIGINT, other number -> DOUBLE PRECISION, string -> text; the server converts to the
  // parameter's type (a text to DATE, an integer to NUMERIC(10,2), ...). An object, an array, a number that
  // does not fit in 64 bits or a name that the SQL text does not hold raise EFbError.
  void SetParam(const std::string& AName, const nlohmann::ordered_json& AValue);
  void SetNull(const std::string& AName);
  void SetInt64(const std::string& AName, int64_t AValue);
  void SetDouble(const std::string& AName, double AValue);
  void SetString(const std::string& AName, const std::string& AValue);  // UTF-8
  // Bytes stored as they are, without any character set conversion: for binary BLOBs and columns of
  // character set OCTETS (a text parameter would store the bytes of its text). At most 32765 bytes unless the
  // parameter is a BLOB.
  void SetBytes(const std::string& AName, const std::string& AValue);
  void SetBool(const std::string& AName, bool AValue);
  void ClearParams();  // every parameter back to NULL

  // Prepares the statement on the server (Open and ExecSQL do it when needed): SQL errors show here.
  void Prepare();
  // Executes the statement and positions on its first row (Eof when there is none).
  void Open();
  bool Active() const;  // a result set is open
  bool Eof() const;     // true when no result set is open or the last row has been passed
  void Next();          // fetches the next row; EFbError when Eof
  // Closes the result set; does nothing when none is open. The prepared statement is kept.
  void Close();
  // Executes a statement. Returns the rows that it inserted, updated or deleted; -1 when the server does not
  // report a count (DDL, EXECUTE BLOCK, EXECUTE PROCEDURE). Output values of a statement that returns one row
  // (EXECUTE PROCEDURE with outputs, INSERT ... RETURNING) are then readable as fields; Eof stays true.
  int64_t ExecSQL();

  // Fields of the current row (or of the output row after ExecSQL); available from Open until Close.
  int32_t FieldCount() const;
  const TFbField& Field(int32_t AIndex) const;  // EFbError when out of range
  // The first field whose Name equals AName without regard to letter case; EFbError when there is none.
  const TFbField& FieldByName(const std::string& AName) const;
  const TFbField* FindField(const std::string& AName) const;  // null when there is none

  struct TImpl;  // defined inside the layer; opaque to callers
  TImpl& Impl() const { return *FImpl; }

 private:
  std::string FSQL;
  bool FParamCheck = true;
  std::vector<TFbField> FFields;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace kovira
