/*
 * Checks TFbQuery against a live database through the FbQuery fixture. The fixture's Open returns
 * a session with a connection and a started transaction, and its Scalar reads one value as text.
 * The tests cover how each column type maps to a TFbFieldType, a text and a JSON value, including
 * NULLs, and the full BIGINT range both ways. They also cover named parameters set by typed
 * setters or from JSON, and character set conversion between UTF8, WIN1251 and NONE connections.
 * Finally they check the row counts ExecSQL returns and which statements Open accepts.
 */
#include "tests/fbclient/fbqueryfixture.h"

namespace kovira {
namespace {

// One column for each mapped type, plus a non-null ID used only to order the rows; OC is a VARCHAR
// in the OCTETS character set.
const char* const AllTypesTable =
    "CREATE TABLE T (ID INTEGER NOT NULL, SI SMALLINT, I INTEGER, BI BIGINT, F FLOAT, D DOUBLE PRECISION, "
    "N NUMERIC(10,2), N18 NUMERIC(18,4), VC VARCHAR(20), C CHAR(5), TB BLOB SUB_TYPE TEXT, "
    "BB BLOB SUB_TYPE BINARY, DT DATE, TM TIME, TS TIMESTAMP, B BOOLEAN, OC VARCHAR(4) CHARACTER SET OCTETS)";

TEST_F(FbQuery, EveryTypeMapsToItsKindTextAndJson) {
  Db().Run({AllTypesTable,
            "INSERT INTO T VALUES (1, -32768, 2147483647, -9223372036854775808, 1.5, 0.1, -12.5, "
            "12345678901234.5678, 'text', 'ab', 'long text', x'00FF10', '2024-02-29', '23:59:58.1234', "
            "'1999-12-31 00:00:01', TRUE, x'0A0B')",
            "INSERT INTO T (ID) VALUES (2)"});
  auto S = Open();
  TFbQuery Q(S->Conn, *S->Tr);
  Q.SetSQL("SELECT SI, I, BI, F, D, N, N18, VC, C, TB, BB, DT, TM, TS, B, OC FROM T ORDER BY ID");
  Q.Open();
  // Expected name, type, AsString text and AsJSON dump of each selected column, in select order.
  struct TExpect {
    const char* Name;
    TFbFieldType Type;
    const char* Text;
    const char* Json;
  };
  // N pads its text to the scale (-12.50) but is a plain number in JSON (-12.5). N18's text keeps
  // all four decimals, while its JSON rounds to 12345678901234.568. Binary and OCTETS values are
  // lowercase hex in JSON.
  const TExpect Row1[] = {
      {"SI", fftSmallInt, "-32768", "-32768"},
      {"I", fftInteger, "2147483647", "2147483647"},
      {"BI", fftBigInt, "-9223372036854775808", "-9223372036854775808"},
      {"F", fftFloat, "1.5", "1.5"},
      {"D", fftDouble, "0.1", "0.1"},
      {"N", fftNumeric, "-12.50", "-12.5"},
      {"N18", fftNumeric, "12345678901234.5678", "12345678901234.568"},
      {"VC", fftVarChar, "text", "\"text\""},
      {"C", fftChar, "ab", "\"ab\""},  // trailing blanks removed
      {"TB", fftTextBlob, "long text", "\"long text\""},
      {"BB", fftBinaryBlob, "\x00\xff\x10", "\"00ff10\""},
      {"DT", fftDate, "2024-02-29", "\"2024-02-29\""},
      {"TM", fftTime, "23:59:58.123", "\"23:59:58.123\""},
      {"TS", fftTimestamp, "1999-12-31 00:00:01", "\"1999-12-31 00:00:01\""},
      {"B", fftBoolean, "true", "true"},
      {"OC", fftVarChar, "\x0a\x0b", "\"0a0b\""},
  };
  // One field per selected column.
  ASSERT_EQ(Q.FieldCount(), static_cast<int32_t>(std::size(Row1)));
  for (int32_t I = 0; I < Q.FieldCount(); ++I) {
    const TFbField& F = Q.Field(I);
    SCOPED_TRACE(Row1[I].Name);
    EXPECT_EQ(F.Name(), Row1[I].Name);
    EXPECT_EQ(F.RelationName(), "T");
    EXPECT_EQ(F.DataType(), Row1[I].Type) << FieldTypeName(F.DataType());
    EXPECT_FALSE(F.IsNull());
    // BB's entry is a C string that ends at its first byte, a zero, so the three expected bytes
    // are built with an explicit length.
    std::string Text = Row1[I].Type == fftBinaryBlob ? std::string("\x00\xff\x10", 3) : Row1[I].Text;
    EXPECT_EQ(F.AsString(), Text);
    EXPECT_EQ(F.AsJSON().dump(), Row1[I].Json);
  }
  // FieldByName matches names in any letter case.
  EXPECT_EQ(Q.FieldByName("n").Scale(), 2);
  EXPECT_EQ(Q.FieldByName("N").AsInt64(), -13);  // half away from zero
  EXPECT_DOUBLE_EQ(Q.FieldByName("N").AsDouble(), -12.5);
  EXPECT_EQ(Q.FieldByName("vc").Size(), 20 * 4);  // UTF8: four bytes a character
  EXPECT_TRUE(Q.FieldByName("B").AsBool());
  TFbDateTime Ts = Q.FieldByName("TS").AsDateTime();
  EXPECT_EQ(Ts.Year, 1999);
  EXPECT_EQ(Ts.Second, 1);
  // Fraction keeps all four stored digits (1234), though the text shows three.
  EXPECT_EQ(Q.FieldByName("TM").AsDateTime().Fraction, 1234);
  // Dates and text do not convert to integers; the accessor throws.
  EXPECT_THROW(Q.FieldByName("DT").AsInt64(), EFbError);
  EXPECT_THROW(Q.FieldByName("VC").AsInt64(), EFbError);
  EXPECT_THROW(Q.FieldByName("NOPE"), EFbError);
  // FindField returns null where FieldByName throws.
  EXPECT_EQ(Q.FindField("NOPE"), nullptr);
  EXPECT_THROW(Q.Field(99), EFbError);

  // Row 2: every column except ID is NULL.
  Q.Next();
  ASSERT_FALSE(Q.Eof());
  for (int32_t I = 0; I < Q.FieldCount(); ++I) {
    const TFbField& F = Q.Field(I);
    SCOPED_TRACE(F.Name());
    EXPECT_TRUE(F.IsNull());
    EXPECT_EQ(F.DataType(), Row1[I].Type);  // the type stays the column's
    EXPECT_EQ(F.AsString(), "");
    EXPECT_TRUE(F.AsJSON().is_null());
  }
  // NULL reads as zero and as false.
  EXPECT_EQ(Q.FieldByName("I").AsInt64(), 0);
  EXPECT_FALSE(Q.FieldByName("B").AsBool());
  Q.Next();
  EXPECT_TRUE(Q.Eof());
  // Moving past the last row is an error.
  EXPECT_THROW(Q.Next(), EFbError);

  // Expression columns: names without a table.
  Q.SetSQL("SELECT NULL AS NOTHING, 1 + 1 AS TWO FROM RDB$DATABASE");
  Q.Open();
  EXPECT_TRUE(Q.Field(0).IsNull());
  EXPECT_EQ(Q.Field(1).Name(), "TWO");
  EXPECT_EQ(Q.Field(1).RelationName(), "");
}

// BIGINT values at both ends of the range, and 2^53+1 (which a double cannot hold), survive both
// SetInt64 and SetParam from JSON. They read back the same as integer, text and JSON.
TEST_F(FbQuery, BigIntKeepsTheFullRangeBothWays) {
  Db().Run({"CREATE TABLE T (ID INTEGER, V BIGINT, N NUMERIC(18,2))"});
  auto S = Open();
  TFbQuery Insert(S->Conn, *S->Tr);
  Insert.SetSQL("INSERT INTO T (ID, V, N) VALUES (:ID, :V, :N)");
  const int64_t Values[] = {std::numeric_limits<int64_t>::min(), -1, 0, 9007199254740993LL,
                            std::numeric_limits<int64_t>::max()};
  int Id = 0;
  // Each value is inserted twice under consecutive IDs, once per setter, so the select reads every
  // value twice in a row.
  for (int64_t V : Values) {
    Insert.SetInt64("ID", ++Id);
    Insert.SetInt64("V", V);
    Insert.SetNull("N");
    Insert.ExecSQL();
    Insert.SetParam("ID", json(++Id));
    Insert.SetParam("V", json(V));
    Insert.ExecSQL();
  }
  TFbQuery Q(S->Conn, *S->Tr);
  Q.SetSQL("SELECT V FROM T ORDER BY ID");
  Q.Open();
  for (int64_t V : Values)
    for (int Twice = 0; Twice < 2; ++Twice) {
      ASSERT_FALSE(Q.Eof());
      EXPECT_EQ(Q.Field(0).AsInt64(), V);
      EXPECT_EQ(Q.Field(0).AsString(), std::to_string(V));
      EXPECT_EQ(Q.Field(0).AsJSON().get<int64_t>(), V);
      Q.Next();
    }
  EXPECT_TRUE(Q.Eof());
  // The widest NUMERIC keeps every digit in its text.
  EXPECT_EQ(Scalar(*S, "SELECT CAST(-92233720368547758.08 AS NUMERIC(18,2)) FROM RDB$DATABASE"),
            "-92233720368547758.08");
  // A value below one keeps its leading zero and both decimals.
  EXPECT_EQ(Scalar(*S, "SELECT CAST(0.05 AS NUMERIC(18,2)) FROM RDB$DATABASE"), "0.05");
  // Out of range for JSON input.
  EXPECT_THROW(Insert.SetParam("V", json(std::numeric_limits<uint64_t>::max())), EFbError);
}

TEST_F(FbQuery, NamedParameters) {
  Db().Run({"CREATE TABLE T (A INTEGER, B INTEGER, S VARCHAR(20), N NUMERIC(10,2), DT DATE, SI SMALLINT)"});
  auto S = Open();
  TFbQuery Q(S->Conn, *S->Tr);
  // The same name twice, a ":" inside a literal, and names in any letter case.
  Q.SetSQL("INSERT INTO T (A, B, S) VALUES (:v, :V, 'at 10:30 :V' || :Suffix)");
  // Names are upper-cased and listed once each, in order of first appearance; the ":V" inside the
  // literal is no parameter.
  EXPECT_EQ(Q.ParamNames(), (std::vector<std::string>{"V", "SUFFIX"}));
  EXPECT_TRUE(Q.HasParam("suffix"));
  // Setting V once fills both places it appears.
  Q.SetParam("V", json(7));
  Q.SetParam("suffix", json("!"));
  EXPECT_EQ(Q.ExecSQL(), 1);
  EXPECT_EQ(Scalar(*S, "SELECT A || ',' || B || ',' || S FROM T"), "7,7,at 10:30 :V!");

  // Unknown names and JSON values that have no SQL form are errors; an unset parameter is NULL.
  EXPECT_THROW(Q.SetParam("NOPE", json(1)), EFbError);
  EXPECT_THROW(Q.SetParam("V", json::object()), EFbError);
  EXPECT_THROW(Q.SetParam("V", json::array({1})), EFbError);
  // ClearParams makes every parameter NULL again. S becomes NULL too, because concatenating NULL
  // gives NULL, so exactly one row has A and S NULL.
  Q.ClearParams();
  Q.ExecSQL();
  EXPECT_EQ(Scalar(*S, "SELECT COUNT(*) FROM T WHERE A IS NULL AND S IS NULL"), "1");

  // The server converts to the column's type: text to DATE, integer and double to NUMERIC, Boolean to
  // SMALLINT.
  Q.SetSQL("INSERT INTO T (A, N, DT, SI) VALUES (100, :N, :DT, :SI)");
  Q.SetParam("N", json(3));
  Q.SetParam("DT", json("2024-03-01"));
  Q.SetParam("SI", json(true));
  Q.ExecSQL();
  // NUMERIC(10,2) stores 2.345 as 2.35, as read back below.
  Q.SetParam("N", json(2.345));
  Q.SetString("DT", "2024-03-02");
  Q.SetBool("SI", false);
  Q.ExecSQL();
  // Selects both A = 100 rows, ordered by date, so the true/1 row comes first.
  TFbQuery R(S->Conn, *S->Tr);
  R.SetSQL("SELECT N, DT, SI FROM T WHERE A = :A ORDER BY DT");
  R.SetInt64("A", 100);
  R.Open();
  EXPECT_EQ(R.Field(0).AsString(), "3.00");
  EXPECT_EQ(R.Field(1).AsString(), "2024-03-01");
  EXPECT_EQ(R.Field(2).AsInt64(), 1);
  R.Next();
  EXPECT_EQ(R.Field(0).AsString(), "2.35");
  EXPECT_EQ(R.Field(2).AsInt64(), 0);
  R.Close();
  // A prepared statement runs again with other values.
  R.SetInt64("A", 7);
  R.Open();
  EXPECT_FALSE(R.Eof());
  // Open on an open query with a new value runs it again without Close; no row has A = 8.
  R.SetInt64("A", 8);
  R.Open();
  EXPECT_TRUE(R.Eof());

  // Texts the server cannot convert give its error.
  Q.SetParam("DT", json("not a date"));
  EXPECT_THROW(Q.ExecSQL(), EFbError);
  // ParamCheck off: the text goes as it stands.
  Q.SetParamCheck(false);
  Q.SetSQL("SELECT ':X' FROM RDB$DATABASE");
  EXPECT_TRUE(Q.ParamNames().empty());
  Q.Open();
  EXPECT_EQ(Q.Field(0).AsString(), ":X");
}

// Writes Cyrillic text through UTF8, WIN1251 and NONE connections into UTF8 and WIN1251 columns, a
// padded CHAR and a text blob. It then reads each value back through all three kinds of
// connection.
TEST_F(FbQuery, CyrillicRoundTripsInUtf8AndWin1251Connections) {
  Db().Run(
      {"CREATE TABLE T (ID INTEGER, U VARCHAR(20), W VARCHAR(20) CHARACTER SET WIN1251, "
       "WC CHAR(20) CHARACTER SET WIN1251, WB BLOB SUB_TYPE TEXT CHARACTER SET WIN1251)"});
  const std::string Text = "Привіт, Ґанок ЄЇ";
  const std::string Long(40000, 'x');
  for (std::string LcCtype : {"UTF8", "WIN1251", ""}) {
    SCOPED_TRACE("lc_ctype=" + LcCtype);
    auto S = Open(LcCtype);
    TFbQuery Q(S->Conn, *S->Tr);
    // Each round writes IDs 1 and 2 again, so the table is emptied first.
    Q.SetSQL("DELETE FROM T");
    Q.ExecSQL();
    // One parameter fills four columns.
    Q.SetSQL("INSERT INTO T (ID, U, W, WC, WB) VALUES (1, :T, :T, :T, :T)");
    Q.SetString("T", Text);
    EXPECT_EQ(Q.ExecSQL(), 1);
    // Literals in the SQL text go through the connection character set too. Without one (NONE) the server
    // takes a literal's bytes as they are, so only parameters carry such text safely.
    Q.SetSQL(LcCtype.empty() ? "INSERT INTO T (ID, W, WB) VALUES (2, :W, :B)"
                             : "INSERT INTO T (ID, W, WB) VALUES (2, 'Слава', :B)");
    if (LcCtype.empty()) Q.SetString("W", "Слава");
    Q.SetString("B", "Ї" + Long);
    Q.ExecSQL();
    // Committed so the reading sessions, on their own attachments, see the rows.
    S->Tr->Commit();

    // Read back through every kind of connection.
    for (std::string ReadCtype : {"UTF8", "WIN1251", ""}) {
      SCOPED_TRACE("read with lc_ctype=" + ReadCtype);
      auto R = Open(ReadCtype);
      TFbQuery Sel(R->Conn, *R->Tr);
      Sel.SetSQL("SELECT U, W, WC, WB FROM T WHERE ID = 1");
      Sel.Open();
      ASSERT_FALSE(Sel.Eof());
      // U, W and WC must all equal the text; WC is a CHAR(20) whose padding is removed on read.
      for (int32_t I = 0; I < 3; ++I) EXPECT_EQ(Sel.Field(I).AsString(), Text) << Sel.Field(I).Name();
      EXPECT_EQ(Sel.Field(2).DataType(), fftChar);
      Sel.SetSQL("SELECT W, WB FROM T WHERE ID = 2");
      Sel.Open();
      EXPECT_EQ(Sel.Field(0).AsString(), "Слава");
      EXPECT_EQ(Sel.Field(1).AsString(), "Ї" + Long);
      EXPECT_EQ(Sel.Field(1).AsJSON().get<std::string>(), "Ї" + Long);
      // A search by a Cyrillic parameter finds the row.
      Sel.SetSQL("SELECT COUNT(*) FROM T WHERE W = :W");
      Sel.SetString("W", "Слава");
      Sel.Open();
      EXPECT_EQ(Sel.Field(0).AsInt64(), 1);
    }
  }
  // A character WIN1251 does not have: a clear error, nothing stored.
  auto S = Open("WIN1251");
  TFbQuery Q(S->Conn, *S->Tr);
  Q.SetSQL("INSERT INTO T (ID, W) VALUES (3, '中')");
  EXPECT_THROW(Q.ExecSQL(), EFbError);
  Q.SetSQL("INSERT INTO T (ID, W) VALUES (3, :W)");
  Q.SetString("W", "中");
  EXPECT_THROW(Q.ExecSQL(), EFbError);
  EXPECT_EQ(Scalar(*S, "SELECT COUNT(*) FROM T WHERE ID = 3"), "0");
}

// ExecSQL returns the rows affected for INSERT, UPDATE and DELETE, and -1 for statements without a
// count, such as SELECT and EXECUTE BLOCK. With RETURNING, it also fills the fields.
TEST_F(FbQuery, RowsAffectedAndOutputsOfExecSQL) {
  Db().Run({"CREATE TABLE T (ID INTEGER GENERATED BY DEFAULT AS IDENTITY, V INTEGER)",
            "CREATE PROCEDURE TWICE (X INTEGER) RETURNS (Y INTEGER) AS BEGIN Y = X * 2; END"});
  auto S = Open();
  TFbQuery Q(S->Conn, *S->Tr);
  Q.SetSQL("INSERT INTO T (V) VALUES (:V)");
  for (int V = 1; V <= 3; ++V) {
    Q.SetInt64("V", V);
    EXPECT_EQ(Q.ExecSQL(), 1);
  }
  struct TCase {
    const char* Sql;
    int64_t Rows;
  };
  // V is 1, 2, 3 before these cases. The first update hits 2 and 3, no row is negative, and the
  // delete removes the row with V = 1.
  const TCase Cases[] = {
      {"UPDATE T SET V = V + 10 WHERE V >= 2", 2},
      {"UPDATE T SET V = 0 WHERE V < 0", 0},
      {"SELECT * FROM T", -1},
      {"EXECUTE BLOCK AS BEGIN UPDATE T SET V = V; END", -1},
      {"DELETE FROM T WHERE V = 1", 1},
  };
  for (const TCase& C : Cases) {
    Q.SetSQL(C.Sql);
    EXPECT_EQ(Q.ExecSQL(), C.Rows) << C.Sql;
  }
  // The identity gives 4: IDs 1 to 3 went to the first inserts, and the deleted row's ID is not
  // reused.
  Q.SetSQL("INSERT INTO T (V) VALUES (99) RETURNING ID, V");
  EXPECT_EQ(Q.ExecSQL(), 1);
  EXPECT_EQ(Q.FieldByName("V").AsInt64(), 99);
  EXPECT_EQ(Q.FieldByName("ID").AsInt64(), 4);
}

// The count of a statement with RETURNING comes from its verb, which comments before it must not hide.
TEST_F(FbQuery, RowsAffectedWithReturningBehindLeadingComments) {
  Db().Run({"CREATE TABLE T (ID INTEGER GENERATED BY DEFAULT AS IDENTITY, V INTEGER)"});
  auto S = Open();
  TFbQuery Q(S->Conn, *S->Tr);
  struct TCase {
    const char* Sql;
    int64_t Rows;
  };
  // Row 1 gets V 1 and row 2 gets V 2. The update turns row 2's V into 3, the UPDATE OR INSERT
  // sets row 1's V to 5, and the delete of V = 5 removes it. Nothing matches 999.
  const TCase Cases[] = {
      {"/* new row */ INSERT INTO T (V) VALUES (1) RETURNING ID", 1},
      {"-- one line\n  insert into T (V) values (2) returning ID", 1},
      {"/* a */ -- b\n/* c */UPDATE T SET V = V + 1 WHERE V = 2 RETURNING V", 1},
      {"/*x*/UPDATE OR INSERT INTO T (ID, V) VALUES (1, 5) MATCHING (ID) RETURNING V", 1},
      {"\n\t-- gone\nDELETE FROM T WHERE V = 5 RETURNING ID", 1},
      {"/* nothing matches */ DELETE FROM T WHERE V = 999 RETURNING ID", 0},
      // A comment that names a verb is no verb.
      {"/* INSERT */ SELECT ID FROM T ROWS 1", -1},
  };
  for (const TCase& C : Cases) {
    Q.SetSQL(C.Sql);
    EXPECT_EQ(Q.ExecSQL(), C.Rows) << C.Sql;
  }
}

// Open refuses a statement without a result set; EXECUTE PROCEDURE gives exactly one row, holding
// its outputs.
TEST_F(FbQuery, OpenNeedsRowsAndProceduresGiveOne) {
  Db().Run({"CREATE TABLE T (V INTEGER)",
            "CREATE PROCEDURE TWICE (X INTEGER) RETURNS (Y INTEGER) AS BEGIN Y = X * 2; END"});
  auto S = Open();
  TFbQuery Q(S->Conn, *S->Tr);
  Q.SetSQL("INSERT INTO T VALUES (1)");
  EXPECT_THROW(Q.Open(), EFbError);
  Q.SetSQL("EXECUTE PROCEDURE TWICE(:X)");
  Q.SetInt64("X", 21);
  Q.Open();
  ASSERT_FALSE(Q.Eof());
  EXPECT_EQ(Q.FieldByName("y").AsInt64(), 42);
  Q.Next();
  EXPECT_TRUE(Q.Eof());
  try {
    // A misspelt verb fails at prepare, and the message names the offending word.
    Q.SetSQL("SELEC 1 FROM RDB$DATABASE");
    Q.Open();
    FAIL();
  } catch (const EFbError& E) {
    EXPECT_EQ(E.SqlCode(), -104) << E.what();
    EXPECT_NE(std::string(E.what()).find("SELEC"), std::string::npos) << E.what();
  }
}

}  // namespace
}  // namespace kovira
