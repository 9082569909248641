/*
 * Checks that ParseNamedParams turns each ":Name" placeholder into "?" and lists the names in
 * placeholder order, upper-cased, while colons inside string literals, quoted identifiers,
 * q-strings, comments and PSQL bodies stay as written.
 */
#include "fbclient/fbsqlparams.h"

#include <gtest/gtest.h>

namespace kovira {
namespace {

// One case: the SQL given, the SQL expected back, and the names expected in placeholder order.
struct TCase {
  const char* Sql;
  const char* Expected;
  std::vector<std::string> Names;
};

TEST(FbSqlParams, MapsNamesToPositionsOutsideLiteralsAndComments) {
  // A name repeated in another case keeps each occurrence, as in {"ID", "ID"}; ":ROW_ID$2" is
  // taken whole while ":1" is left as it is; in EXECUTE BLOCK only the input parameter list is
  // rewritten, not the body after AS.
  const TCase Cases[] = {
      {"SELECT * FROM T WHERE A = :A AND B = :b", "SELECT * FROM T WHERE A = ? AND B = ?", {"A", "B"}},
      {"UPDATE T SET X = :Id WHERE Y = :ID", "UPDATE T SET X = ? WHERE Y = ?", {"ID", "ID"}},
      {"SELECT 'a:b', :X FROM T", "SELECT 'a:b', ? FROM T", {"X"}},
      {"SELECT 'it''s :no', :Y FROM T", "SELECT 'it''s :no', ? FROM T", {"Y"}},
      {"SELECT \"A:B\" FROM T WHERE C=:C", "SELECT \"A:B\" FROM T WHERE C=?", {"C"}},
      {"SELECT 1 -- :no\nFROM T /* :no */ WHERE A=:A", "SELECT 1 -- :no\nFROM T /* :no */ WHERE A=?", {"A"}},
      {"SELECT q'{x:y}' || :Z FROM T", "SELECT q'{x:y}' || ? FROM T", {"Z"}},
      {"SELECT CAST('12:30:00' AS TIME) FROM T", "SELECT CAST('12:30:00' AS TIME) FROM T", {}},
      {"SELECT :ROW_ID$2, :1 FROM T", "SELECT ?, :1 FROM T", {"ROW_ID$2"}},
      {"SELECT ':unclosed", "SELECT ':unclosed", {}},
      // PSQL bodies name their own variables with ":".
      {"EXECUTE BLOCK AS DECLARE X INT; BEGIN SELECT 1 FROM RDB$DATABASE INTO :X; END",
       "EXECUTE BLOCK AS DECLARE X INT; BEGIN SELECT 1 FROM RDB$DATABASE INTO :X; END",
       {}},
      {"execute block (P INT = :P) returns (R INT) as begin r = :p; suspend; end",
       "execute block (P INT = ?) returns (R INT) as begin r = :p; suspend; end",
       {"P"}},
      {"  CREATE PROCEDURE P AS DECLARE X INT; BEGIN X = :X; END",
       "  CREATE PROCEDURE P AS DECLARE X INT; BEGIN X = :X; END",
       {}},
      {"/* lead */ RECREATE TRIGGER T1 FOR T AS BEGIN NEW.A = :B; END",
       "/* lead */ RECREATE TRIGGER T1 FOR T AS BEGIN NEW.A = :B; END",
       {}},
      // "AS" as a column alias outside EXECUTE BLOCK changes nothing.
      {"SELECT :A AS X FROM T", "SELECT ? AS X FROM T", {"A"}},
  };
  for (const TCase& C : Cases) {
    // All cases share one test, so the trace names the SQL of the case that failed.
    SCOPED_TRACE(C.Sql);
    TFbParsedSql Parsed = ParseNamedParams(C.Sql);
    EXPECT_EQ(Parsed.Sql, C.Expected);
    EXPECT_EQ(Parsed.Names, C.Names);
  }
}

}  // namespace
}  // namespace kovira
