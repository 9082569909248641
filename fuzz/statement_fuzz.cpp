// pelmor's request body to the INSERT and UPDATE it runs, without a database: the first line of the input
// is the table's column list (separated by ","), the rest the request body. Whatever the body holds, the
// SQL text must be the fixed statement over quoted identifiers of the table's own columns, each member's
// value the parameter of its place.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/base/strutils.h"
#include "fuzz/fuzzcheck.h"
#include "pelmor/rowstatement.h"
#include "pelmor/threadapi.h"

using namespace kovira;
using namespace kovira::pelmor;
using kovira::fuzz::Fail;
using kovira::fuzz::Visible;

namespace {

const char kTable[] = "R_CONTRAGENTS";

// Reads a quoted identifier at APos ("" inside stands for one "); false when there is none.
bool ReadIdentifier(const std::string& ASql, std::size_t& APos, std::string& AName) {
  if (APos >= ASql.size() || ASql[APos] != '"') return false;
  AName.clear();
  for (std::size_t i = APos + 1; i < ASql.size(); ++i) {
    if (ASql[i] != '"') {
      AName += ASql[i];
    } else if (i + 1 < ASql.size() && ASql[i + 1] == '"') {
      AName += '"';
      ++i;
    } else {
      APos = i + 1;
      return true;
    }
  }
  return false;
}

bool Take(const std::string& ASql, std::size_t& APos, const std::string& AText) {
  if (ASql.compare(APos, AText.size(), AText) != 0) return false;
  APos += AText.size();
  return true;
}

std::string AsciiUpper(std::string AText) {
  for (char& c : AText)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return AText;
}

// The column a body member reaches, as the SQL text names it, is one of the table's, the member's own name
// or its upper case, and no column is named twice.
void CheckColumns(const std::vector<std::string>& AIdentifiers, const ordered_json& ABody,
                  const std::vector<std::string>& AColumns, const std::string& ASql) {
  if (AIdentifiers.size() != ABody.size()) Fail("not one column per body member", Visible(ASql));
  std::size_t i = 0;
  for (auto it = ABody.begin(); it != ABody.end(); ++it, ++i) {
    const std::string& name = AIdentifiers[i];
    bool known = false;
    for (const std::string& column : AColumns) known = known || column == name;
    if (!known) Fail("a column the table does not have", Visible(ASql));
    if (name != it.key() && name != AsciiUpper(it.key())) Fail("a member set another column", Visible(ASql));
    for (std::size_t j = 0; j < i; ++j)
      if (AIdentifiers[j] == name) Fail("a column named twice", Visible(ASql));
  }
}

void CheckInsert(const std::string& sql, const ordered_json& ABody,
                 const std::vector<std::string>& AColumns) {
  std::size_t pos = 0;
  std::vector<std::string> identifiers;
  std::string name;
  if (!Take(sql, pos, std::string("INSERT INTO ") + kTable + " (")) Fail("not the INSERT", Visible(sql));
  do {
    if (!ReadIdentifier(sql, pos, name)) Fail("a column that is not a quoted identifier", Visible(sql));
    identifiers.push_back(name);
  } while (Take(sql, pos, ", "));
  if (!Take(sql, pos, ") VALUES (")) Fail("the column list does not end where it should", Visible(sql));
  for (std::size_t i = 1; i <= identifiers.size(); ++i)
    if (!Take(sql, pos, (i > 1 ? ", :P" : ":P") + std::to_string(i)))
      Fail("values that are not :Pn", Visible(sql));
  if (!Take(sql, pos, ")") || pos != sql.size()) Fail("text after the INSERT", Visible(sql));
  CheckColumns(identifiers, ABody, AColumns, sql);
}

void CheckUpdate(const std::string& sql, const ordered_json& ABody,
                 const std::vector<std::string>& AColumns) {
  std::size_t pos = 0;
  std::vector<std::string> identifiers;
  std::string name;
  if (!Take(sql, pos, std::string("UPDATE ") + kTable + " SET ")) Fail("not the UPDATE", Visible(sql));
  do {
    if (!ReadIdentifier(sql, pos, name)) Fail("a column that is not a quoted identifier", Visible(sql));
    identifiers.push_back(name);
    if (!Take(sql, pos, " = :P" + std::to_string(identifiers.size())))
      Fail("a value that is not :Pn", Visible(sql));
  } while (Take(sql, pos, ", "));
  if (!Take(sql, pos, " WHERE ID = :ID_PARAM") || pos != sql.size())
    Fail("not the UPDATE's end", Visible(sql));
  CheckColumns(identifiers, ABody, AColumns, sql);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  const std::string input(reinterpret_cast<const char*>(AData), ASize);
  const std::size_t lineEnd = input.find('\n');
  std::vector<std::string> columns;
  for (const std::string& column : Split(input.substr(0, lineEnd), ','))
    if (!column.empty()) columns.push_back(column);
  THttpRequest request;
  request.Body = lineEnd == std::string::npos ? std::string() : input.substr(lineEnd + 1);

  std::optional<ordered_json> body;
  try {
    body = THttpServerThread::ParseJSONBody(request);
  } catch (const ordered_json::exception&) {
    return 0;  // not JSON: the dispatcher answers 500 with the reader's message
  } catch (const EInvalidRequest&) {
    return 0;  // a member given twice: refused with the message
  }
  if (!body) return 0;  // not an object: 400
  std::vector<TTableColumn> table;
  for (const std::string& column : columns) table.push_back({column, fftVarChar, false, 0, 0, false});
  std::vector<const TTableColumn*> resolved;
  try {
    CheckRowBody(*body);
    resolved = ResolveColumns(kTable, *body, table);
  } catch (const EInvalidRequest&) {
    return 0;  // answered 500 with the message, and nothing runs
  }
  CheckInsert(InsertSQL(kTable, resolved), *body, columns);
  CheckUpdate(UpdateSQL(kTable, resolved), *body, columns);
  return 0;
}
