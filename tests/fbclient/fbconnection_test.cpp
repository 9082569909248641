/*
 * Exercises TFbConnection against a live database from the TFirebirdTest fixture. It covers
 * connecting and failing to connect, pinging, running statements directly with and without a
 * transaction, creating and dropping databases, and reading column lists with TableColumns. Every
 * test configures its connection from Db(). The Count helper attaches separately, so it sees only
 * committed rows. Several tests check what Disconnect, or destroying the connection, does to the
 * transactions, queries and event listeners made on it, and that they work again after
 * reconnecting.
 */
#include "fbclient/fbconnection.h"

#include <gtest/gtest.h>

#include "fbclient/fberror.h"
#include "fbclient/fbevents.h"
#include "fbclient/fbmetadata.h"
#include "fbclient/fbquery.h"
#include "fbclient/fbtransaction.h"
#include "tests/support/firebird_fixture.h"

namespace kovira {
namespace {

constexpr int64_t GdsLogin = 335544472;    // isc_login: user name and password not defined
constexpr int64_t GdsIoError = 335544344;  // isc_io_error: database file cannot be opened

class FbConnection : public test::TFirebirdTest {
 protected:
  // Counts ATable's rows through a connection and transaction of its own, so the result shows only
  // work that other transactions have committed. ATable is pasted into the SQL as it stands. The
  // transaction is committed before returning, and the locals are destroyed in reverse order:
  // query, transaction, connection.
  int64_t Count(const std::string& ATable) {
    TFbConnection Conn;
    Db().Configure(Conn);
    Conn.Connect();
    TFbTransaction Tr(Conn);
    Tr.Start();
    TFbQuery Q(Conn, Tr);
    Q.SetSQL("SELECT COUNT(*) FROM " + ATable);
    Q.Open();
    // COUNT(*) always yields exactly one row, so the field is read without checking Eof.
    int64_t Result = Q.Field(0).AsInt64();
    Tr.Commit();
    return Result;
  }
};

// Three ways to fail: a wrong password, a database file that does not exist, and an unknown
// connection parameter. Each throws EFbError, and the first two must carry the server's code and
// text.
TEST_F(FbConnection, FailedConnectsCarryTheServersMessage) {
  {
    TFbConnection Conn;
    Db().Configure(Conn);
    // Only the password differs from a working configuration, so the failure must be the login
    // one.
    Conn.SetParam("password", "wrong-password");
    try {
      Conn.Connect();
      FAIL() << "connected with a wrong password";
    } catch (const EFbError& E) {
      EXPECT_NE(std::string(E.what()).find("password"), std::string::npos) << E.what();
      EXPECT_TRUE(E.HasGdsCode(GdsLogin)) << E.what();
      // A rejected login must not count as a lost connection.
      EXPECT_FALSE(E.IsConnectionLost());
    }
    EXPECT_FALSE(Conn.Connected());
  }
  {
    TFbConnection Conn;
    Db().Configure(Conn);
    // The fixture's own path with a suffix that no file has, so the server cannot open it; the
    // message must then name that suffix.
    Conn.SetDatabaseName(Db().Settings().Prefix() + Db().Path() + ".missing");
    try {
      Conn.Connect();
      FAIL() << "connected to a missing database";
    } catch (const EFbError& E) {
      EXPECT_TRUE(E.HasGdsCode(GdsIoError)) << E.what();
      EXPECT_NE(std::string(E.what()).find(".missing"), std::string::npos) << E.what();
    }
  }
  {
    TFbConnection Conn;
    Db().Configure(Conn);
    // SetParam accepts any name; the unknown one is rejected only when Connect sends it.
    Conn.SetParam("no_such_param", "1");
    EXPECT_THROW(Conn.Connect(), EFbError);
  }
}

// Connect and Disconnect may be called twice, Ping answers false instead of throwing while
// unconnected, and the object can connect again after a disconnect.
TEST_F(FbConnection, ConnectPingDisconnect) {
  TFbConnection Conn;
  Db().Configure(Conn);
  EXPECT_FALSE(Conn.Connected());
  EXPECT_FALSE(Conn.Ping());
  Conn.Connect();
  Conn.Connect();  // no-op
  EXPECT_TRUE(Conn.Connected());
  EXPECT_TRUE(Conn.Ping());
  // With no character set passed to Configure, the connection reports UTF8.
  EXPECT_EQ(Conn.CharSetName(), "UTF8");
  Conn.Disconnect();
  EXPECT_FALSE(Conn.Connected());
  EXPECT_FALSE(Conn.Ping());
  Conn.Disconnect();  // no-op
  Conn.Connect();     // again after a disconnect
  EXPECT_TRUE(Conn.Ping());
}

TEST_F(FbConnection, ExecuteImmediateRunsDdlAndReportsErrors) {
  TFbConnection Conn;
  Db().Configure(Conn);
  Conn.Connect();
  Conn.ExecuteImmediate("CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY)");
  // The block inserts IDs 0, 1 and 2, so T holds three rows.
  Conn.ExecuteImmediate(
      "EXECUTE BLOCK AS DECLARE I INT = 0; BEGIN WHILE (I < 3) DO BEGIN INSERT INTO T VALUES (:I); I = I + "
      "1; "
      "END END");
  // Count attaches separately, so seeing 3 shows that ExecuteImmediate without a transaction
  // commits its work at once.
  EXPECT_EQ(Count("T"), 3);
  try {
    Conn.ExecuteImmediate("INSERT INTO NO_SUCH_TABLE VALUES (1)");
    FAIL();
  } catch (const EFbError& E) {
    EXPECT_EQ(E.SqlCode(), -204) << E.what();
    EXPECT_NE(std::string(E.what()).find("NO_SUCH_TABLE"), std::string::npos) << E.what();
    EXPECT_FALSE(E.IsConnectionLost());
  }
  // A failing statement leaves nothing behind and the connection usable.
  EXPECT_THROW(Conn.ExecuteImmediate("INSERT INTO T VALUES (1)"), EFbError);
  // The insert above fails on the primary key, because ID 1 is already present; the count stays at
  // 3.
  EXPECT_TRUE(Conn.Ping());
  EXPECT_EQ(Count("T"), 3);
}

// ExecuteImmediate with a transaction runs inside it: its work stays invisible until Commit and is
// undone by Rollback. It is refused when the transaction is inactive or belongs to another
// connection.
TEST_F(FbConnection, ExecuteImmediateInATransactionBelongsToIt) {
  TFbConnection Conn;
  Db().Configure(Conn, "WIN1251");
  Conn.Connect();
  Conn.ExecuteImmediate("CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(40))");
  TFbTransaction Tr(Conn);
  // The query is set up before the transaction starts and opened only later, through the same
  // transaction.
  TFbQuery Q(Conn, Tr);
  Q.SetSQL("SELECT NAME FROM T WHERE ID = 1");

  Tr.Start();
  // Texts go as they stand, converted to the connection's character set: ":x" is no parameter here.
  Conn.ExecuteImmediate(Tr, "INSERT INTO T VALUES (1, 'Товар :x')");
  // The insert is not yet committed, so Count, on its own attachment, sees no row.
  EXPECT_EQ(Count("T"), 0) << "visible before the commit";
  try {
    Conn.ExecuteImmediate(Tr, "INSERT INTO T VALUES (1, 'again')");
    FAIL() << "a duplicate key was accepted";
  } catch (const EFbError& E) {
    EXPECT_EQ(E.SqlCode(), -803) << E.what();
  }
  // The failed statement leaves the transaction active, with the earlier work in it.
  ASSERT_TRUE(Tr.Active());
  // A statement with a result set runs too; its rows are not read.
  Conn.ExecuteImmediate(Tr, "SELECT ID FROM T");
  Conn.ExecuteImmediate(Tr, "SELECT ID FROM T FOR UPDATE");
  // Q reads through Tr, so it sees the row inserted by ExecuteImmediate in that transaction, and
  // the text comes back unchanged.
  Q.Open();
  ASSERT_FALSE(Q.Eof());
  EXPECT_EQ(Q.Field(0).AsString(), "Товар :x");
  Tr.Commit();
  EXPECT_EQ(Count("T"), 1);

  // The same transaction object starts again after a commit.
  Tr.Start();
  Conn.ExecuteImmediate(Tr, "INSERT INTO T VALUES (2, 'rolled back')");
  Tr.Rollback();
  EXPECT_EQ(Count("T"), 1);

  // Tr has been rolled back and is inactive.
  EXPECT_THROW(Conn.ExecuteImmediate(Tr, "INSERT INTO T VALUES (3, 'no transaction')"), EFbError);
  // Other attaches to the same database, but its transaction cannot carry a statement on Conn.
  TFbConnection Other;
  Db().Configure(Other);
  Other.Connect();
  TFbTransaction OtherTr(Other);
  OtherTr.Start();
  EXPECT_THROW(Conn.ExecuteImmediate(OtherTr, "INSERT INTO T VALUES (4, 'other connection')"), EFbError);
  OtherTr.Rollback();
  EXPECT_EQ(Count("T"), 1);
}

// Disconnect rolls back the open transaction, closes the open query and cancels the event
// registration, and leaves every object ready for reuse.
TEST_F(FbConnection, DisconnectReleasesEverythingMadeOnIt) {
  Db().Run({"CREATE TABLE T (ID INTEGER)", "INSERT INTO T VALUES (1)", "INSERT INTO T VALUES (2)"});
  TFbConnection Conn;
  Db().Configure(Conn);
  Conn.Connect();
  TFbTransaction Tr(Conn);
  Tr.Start();
  TFbQuery Insert(Conn, Tr);
  Insert.SetSQL("INSERT INTO T VALUES (3)");
  // Row 3 is still uncommitted when Disconnect comes.
  Insert.ExecSQL();
  TFbQuery Select(Conn, Tr);
  Select.SetSQL("SELECT ID FROM T");
  Select.Open();
  TFbEvents Events(Conn);
  Events.SetNames({"X"});
  Events.Register();

  Conn.Disconnect();
  EXPECT_FALSE(Tr.Active());
  EXPECT_FALSE(Select.Active());
  EXPECT_FALSE(Events.Registered());
  EXPECT_EQ(Count("T"), 2);  // the open transaction was rolled back

  // Everything works again after reconnecting (statements are prepared anew).
  Conn.Connect();
  // The same transaction and query objects are reused on the new attachment.
  Tr.Start();
  Select.Open();
  int Rows = 0;
  for (; !Select.Eof(); Select.Next()) ++Rows;
  // Only the two committed rows: row 3 went with the rollback, and Insert was not run again.
  EXPECT_EQ(Rows, 2);
  Tr.Commit();
}

// Destroying the connection while a transaction, an open query and an event registration refer to
// it detaches them all. The transaction forgets its connection, and every later use throws
// EFbError.
TEST_F(FbConnection, ObjectsMayOutliveTheirConnection) {
  auto Conn = std::make_unique<TFbConnection>();
  Db().Configure(*Conn);
  Conn->Connect();
  TFbTransaction Tr(*Conn);
  TFbQuery Q(*Conn, Tr);
  TFbEvents Events(*Conn);
  Tr.Start();
  Q.SetSQL("SELECT 1 FROM RDB$DATABASE");
  Q.Open();
  Events.SetNames({"X"});
  Events.Register();
  Conn.reset();
  EXPECT_EQ(Tr.Connection(), nullptr);
  EXPECT_FALSE(Tr.Active());
  EXPECT_THROW(Tr.Start(), EFbError);
  EXPECT_THROW(Q.Open(), EFbError);
  EXPECT_THROW(Events.Register(), EFbError);
}

// TableColumns lists the column names in declared order and keeps a quoted name's case; an unknown
// table gives an empty list.
TEST_F(FbConnection, TableColumnsInColumnOrder) {
  Db().Run(
      {"CREATE TABLE R_CATEGORIES (ID INTEGER, NAME VARCHAR(50), \"MixedCase\" INTEGER, PARENT_ID BIGINT)"});
  TFbConnection Conn;
  Db().Configure(Conn);
  Conn.Connect();
  TFbTransaction Tr(Conn);
  Tr.Start();
  EXPECT_EQ(TableColumns(Conn, Tr, "R_CATEGORIES"),
            (std::vector<std::string>{"ID", "NAME", "MixedCase", "PARENT_ID"}));
  EXPECT_TRUE(TableColumns(Conn, Tr, "NO_SUCH_TABLE").empty());
  EXPECT_TRUE(TableColumns(Conn, Tr, "r_categories").empty());  // names are compared as stored
  Tr.Commit();
}

// CreateDatabase makes the file and leaves the connection attached; lc_ctype set beforehand
// becomes the database's default character set.
TEST_F(FbConnection, CreateAndDropDatabase) {
  TFbConnection Conn;
  Db().Configure(Conn);
  // Derived from the fixture's DSN with a suffix, so it names a different file from the fixture's
  // database.
  std::string Dsn = Db().Dsn() + ".extra.fdb";
  Conn.SetDatabaseName(Dsn);
  Conn.SetParam("lc_ctype", "WIN1251");
  Conn.CreateDatabase();
  EXPECT_TRUE(Conn.Connected());
  {
    // Tr and Q live only in this block, so they are gone before DropDatabase.
    TFbTransaction Tr(Conn);
    Tr.Start();
    TFbQuery Q(Conn, Tr);
    Q.SetSQL("SELECT TRIM(RDB$CHARACTER_SET_NAME) FROM RDB$DATABASE");
    Q.Open();
    EXPECT_EQ(Q.Field(0).AsString(), "WIN1251");  // lc_ctype became the default character set
    Tr.Commit();
  }
  TFbConnection Second;
  Db().Configure(Second);
  Second.SetDatabaseName(Dsn);
  EXPECT_THROW(Second.CreateDatabase(), EFbError);  // exists
  // Dropping detaches Conn; Second, which never connected, then finds no database.
  Conn.DropDatabase();
  EXPECT_FALSE(Conn.Connected());
  EXPECT_THROW(Second.Connect(), EFbError);  // gone
}

}  // namespace
}  // namespace kovira
