// The INSERT and UPDATE that a request body becomes: which of the table's columns its members name, and the
// statement text over them. No member name and no value ever becomes part of the SQL text: columns are the
// table's own names as quoted identifiers, values are parameters of our own names (P1, P2, ...).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "fbclient/fbfield.h"

namespace kovira::pelmor {

// A request that names something the table does not have (an unknown column, the same column twice, no
// column at all) or gives a value no column takes (an object, binary data that is not hex). Raised before
// the statement runs; the API answers it like a database error.
class EInvalidRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A name from a request as error messages show it: as sent, except that control characters are shown as
// U+FFFD (a NUL would end the message wherever it is read as C text). The reply escapes the message as a
// whole, once.
std::string RequestNameText(const std::string& AName);

// A column of a served table, as a statement on it describes it.
struct TTableColumn {
  std::string Name;  // as the database reports it
  TFbFieldType Type;
  bool Binary;
  int32_t Scale;   // decimal places of a NUMERIC or DECIMAL; 0 for every other type
  int32_t Length;  // of a CHAR or VARCHAR: characters, or bytes when LengthInBytes; 0 for every other type
  bool LengthInBytes;  // binary data, and text of character set NONE
};

// EInvalidRequest unless ABody is a JSON object with at least one member.
void CheckRowBody(const nlohmann::ordered_json& ABody);

// The column of each of the body's members, in their order. A name matches the column of exactly that name,
// or else the column an unquoted identifier of that name would mean (its upper case). EInvalidRequest for a
// member that names none, or a column named twice.
std::vector<const TTableColumn*> ResolveColumns(const std::string& ATable,
                                                const nlohmann::ordered_json& ABody,
                                                const std::vector<TTableColumn>& AColumns);

// "INSERT INTO <table> (<columns>) VALUES (:P1, ...)": the value of AColumns[i]'s member is parameter P<i+1>.
std::string InsertSQL(const std::string& ATable, const std::vector<const TTableColumn*>& AColumns);
// "UPDATE <table> SET <column> = :P1, ... WHERE ID = :ID_PARAM": a member called ID_PARAM cannot collide with
// the key's parameter.
std::string UpdateSQL(const std::string& ATable, const std::vector<const TTableColumn*>& AColumns);

// "SELECT CAST(:P1 AS TYPE OF COLUMN <table>.<column>) FROM RDB$DATABASE": converts a value to the column's
// type exactly as a write of the column does, and changes nothing.
std::string ConvertSQL(const std::string& ATable, const TTableColumn& AColumn);

// The name of the parameter that carries the value of the body's member at AIndex (from 0).
std::string MemberParam(std::size_t AIndex);

}  // namespace kovira::pelmor
