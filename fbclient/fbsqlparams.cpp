#include "fbclient/fbsqlparams.h"

#include <cctype>

namespace kovira {

namespace {

bool IsNameChar(char C) { return std::isalnum(static_cast<unsigned char>(C)) || C == '_' || C == '$'; }

std::string Upper(const std::string& AText) {
  std::string Result = AText;
  for (char& C : Result) C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
  return Result;
}

// Moves APos past blanks and comments.
size_t SkipBlanks(const std::string& S, size_t APos) {
  while (APos < S.size()) {
    if (std::isspace(static_cast<unsigned char>(S[APos]))) {
      ++APos;
    } else if (S.compare(APos, 2, "--") == 0) {
      size_t End = S.find('\n', APos);
      APos = End == std::string::npos ? S.size() : End + 1;
    } else if (S.compare(APos, 2, "/*") == 0) {
      size_t End = S.find("*/", APos + 2);
      APos = End == std::string::npos ? S.size() : End + 2;
    } else {
      break;
    }
  }
  return APos;
}

// The upper-case word at APos (letters, digits, "_", "$"), empty when there is none.
std::string WordAt(const std::string& S, size_t APos) {
  size_t End = APos;
  while (End < S.size() && IsNameChar(S[End])) ++End;
  return Upper(S.substr(APos, End - APos));
}

// Where a literal, quoted identifier or comment that starts at APos ends (the position after it), or APos
// when none starts there.
size_t SkipQuoted(const std::string& S, size_t APos) {
  char C = S[APos];
  if (C == '\'' || C == '"') {
    // A doubled quote is the quote character itself; an unclosed literal runs to the end.
    size_t P = APos + 1;
    while (P < S.size()) {
      if (S[P] == C) {
        if (P + 1 < S.size() && S[P + 1] == C) {
          P += 2;
          continue;
        }
        return P + 1;
      }
      ++P;
    }
    return S.size();
  }
  if ((C == 'q' || C == 'Q') && APos + 2 < S.size() && S[APos + 1] == '\'' &&
      (APos == 0 || !IsNameChar(S[APos - 1]))) {
    // q'<x>...<y>' where <y> closes <x>: ( ) [ ] { } < >, any other character closes itself.
    char Open = S[APos + 2];
    char Close = Open == '(' ? ')' : Open == '[' ? ']' : Open == '{' ? '}' : Open == '<' ? '>' : Open;
    for (size_t P = APos + 3; P + 1 < S.size(); ++P)
      if (S[P] == Close && S[P + 1] == '\'') return P + 2;
    return S.size();
  }
  if (S.compare(APos, 2, "--") == 0 || S.compare(APos, 2, "/*") == 0) {
    size_t P = APos;
    if (S[P] == '-') {
      size_t End = S.find('\n', P);
      return End == std::string::npos ? S.size() : End + 1;
    }
    size_t End = S.find("*/", P + 2);
    return End == std::string::npos ? S.size() : End + 2;
  }
  return APos;
}

}  // namespace

std::string SqlVerb(const std::string& ASQL) { return WordAt(ASQL, SkipBlanks(ASQL, 0)); }

TFbParsedSql ParseNamedParams(const std::string& ASQL) {
  TFbParsedSql Result;
  size_t First = SkipBlanks(ASQL, 0);
  std::string Verb = WordAt(ASQL, First);
  // DDL takes no parameters, and its PSQL bodies use ":name" for their own variables.
  static const char* const DdlVerbs[] = {"CREATE",  "ALTER", "RECREATE", "DROP", "DECLARE",
                                         "COMMENT", "GRANT", "REVOKE",   "SET"};
  for (const char* V : DdlVerbs)
    if (Verb == V) {
      Result.Sql = ASQL;
      return Result;
    }
  bool ExecuteBlock = false;
  if (Verb == "EXECUTE") {
    size_t Next = SkipBlanks(ASQL, First + Verb.size());
    ExecuteBlock = WordAt(ASQL, Next) == "BLOCK";
  }

  Result.Sql.reserve(ASQL.size());
  size_t P = 0;
  while (P < ASQL.size()) {
    size_t End = SkipQuoted(ASQL, P);
    if (End != P) {
      Result.Sql.append(ASQL, P, End - P);
      P = End;
      continue;
    }
    char C = ASQL[P];
    if (IsNameChar(C)) {
      // Whole words, so that "AS" is found only as a word and "q'" only at a word's start.
      size_t WordEnd = P;
      while (WordEnd < ASQL.size() && IsNameChar(ASQL[WordEnd])) ++WordEnd;
      if (ExecuteBlock && Upper(ASQL.substr(P, WordEnd - P)) == "AS") {
        // The block's body: its ":name" are PSQL variables.
        Result.Sql.append(ASQL, P, std::string::npos);
        break;
      }
      Result.Sql.append(ASQL, P, WordEnd - P);
      P = WordEnd;
      continue;
    }
    if (C == ':' && P + 1 < ASQL.size() && IsNameChar(ASQL[P + 1]) &&
        !std::isdigit(static_cast<unsigned char>(ASQL[P + 1]))) {
      size_t NameEnd = P + 1;
      while (NameEnd < ASQL.size() && IsNameChar(ASQL[NameEnd])) ++NameEnd;
      Result.Names.push_back(Upper(ASQL.substr(P + 1, NameEnd - P - 1)));
      Result.Sql += '?';
      P = NameEnd;
      continue;
    }
    Result.Sql += C;
    ++P;
  }
  return Result;
}

}  // namespace kovira
