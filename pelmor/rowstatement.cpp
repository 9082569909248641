/*
 * Turns a JSON request body into the column list and text of an INSERT or UPDATE, plus the cast
 * that finds which value a failed write refused. CheckRowBody comes first; ResolveColumns then
 * maps each body member, in order, to one of the table's columns. InsertSQL and UpdateSQL write
 * the statement with parameter P<i+1> for the i-th resolved column, so callers must bind members
 * in that same order through MemberParam. Table names go into the text as given; column names are
 * always quoted.
 */
#include "pelmor/rowstatement.h"

#include <set>

#include "framework/base/strutils.h"

namespace kovira::pelmor {

using ordered_json = nlohmann::ordered_json;

namespace {

// A column name as a quoted identifier, so that the text stands for exactly that column.
std::string QuoteIdentifier(const std::string& AName) {
  std::string quoted = "\"";
  for (char c : AName) {
    // A quote in the name is doubled: a"b becomes "a""b".
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string AsciiUpperCase(std::string AText) {
  for (char& c : AText)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return AText;
}

}  // namespace

std::string RequestNameText(const std::string& AName) {
  std::string text;
  text.reserve(AName.size());
  for (const char c : AName) {
    // The unsigned cast keeps bytes from 0x80 up, which are negative in a signed char, from being
    // taken as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      text += "\xEF\xBF\xBD";
    else
      text += c;
  }
  return text;
}

void CheckRowBody(const ordered_json& ABody) {
  if (!ABody.is_object()) throw EInvalidRequest("The request body must be a JSON object");
  if (ABody.empty()) throw EInvalidRequest("The request body names no column");
}

std::vector<const TTableColumn*> ResolveColumns(const std::string& ATable, const ordered_json& ABody,
                                                const std::vector<TTableColumn>& AColumns) {
  const auto named = [&](const std::string& AName) -> const TTableColumn* {
    for (const TTableColumn& column : AColumns)
      if (column.Name == AName) return &column;
    return nullptr;
  };
  std::vector<const TTableColumn*> resolved;
  std::set<const TTableColumn*> seen;
  for (auto it = ABody.begin(); it != ABody.end(); ++it) {
    const std::string& name = it.key();
    // An unquoted name in SQL means its upper case; a column created with a quoted name is reached exactly.
    const TTableColumn* column = named(name);
    // Body member "name" reaches column NAME only when no column is called exactly "name".
    if (column == nullptr) column = named(AsciiUpperCase(name));
    if (column == nullptr)
      throw EInvalidRequest(Format("Unknown column \"%s\" in table %s", RequestNameText(name), ATable));
    // Compared by column, so "name" and "NAME" that both resolve to NAME count as a duplicate.
    if (!seen.insert(column).second)
      throw EInvalidRequest(Format("Column %s is given more than once", column->Name));
    resolved.push_back(column);
  }
  return resolved;
}

std::string MemberParam(std::size_t AIndex) { return Format("P%zu", AIndex + 1); }

std::string ConvertSQL(const std::string& ATable, const TTableColumn& AColumn) {
  return Format("SELECT CAST(:%s AS TYPE OF COLUMN %s.%s) FROM RDB$DATABASE", MemberParam(0), ATable,
                QuoteIdentifier(AColumn.Name));
}

std::string InsertSQL(const std::string& ATable, const std::vector<const TTableColumn*>& AColumns) {
  std::string columnList, valueList;
  for (std::size_t i = 0; i < AColumns.size(); ++i) {
    if (i > 0) {
      columnList += ", ";
      valueList += ", ";
    }
    columnList += QuoteIdentifier(AColumns[i]->Name);
    valueList += ":" + MemberParam(i);
  }
  return Format("INSERT INTO %s (%s) VALUES (%s)", ATable, columnList, valueList);
}

std::string UpdateSQL(const std::string& ATable, const std::vector<const TTableColumn*>& AColumns) {
  std::string setList;
  for (std::size_t i = 0; i < AColumns.size(); ++i) {
    if (i > 0) setList += ", ";
    setList += QuoteIdentifier(AColumns[i]->Name) + " = :" + MemberParam(i);
  }
  return Format("UPDATE %s SET %s WHERE ID = :ID_PARAM", ATable, setList);
}

}  // namespace kovira::pelmor
