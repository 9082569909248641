// Maps the named parameters of a SQL text (":NAME") to Firebird's positional "?" (rules in fbquery.h).
#pragma once

#include <string>
#include <vector>

namespace kovira {

struct TFbParsedSql {
  std::string Sql;                 // the text with every parameter replaced by "?"
  std::vector<std::string> Names;  // the upper-case name of each "?", in order; a name may repeat
};

// Pure text work: never fails; a ":" that is not followed by a name stays as it is.
TFbParsedSql ParseNamedParams(const std::string& ASQL);

// The statement's first word in upper case ("SELECT", "INSERT", "EXECUTE"), after any blanks and comments;
// empty when the text holds none.
std::string SqlVerb(const std::string& ASQL);

}  // namespace kovira
