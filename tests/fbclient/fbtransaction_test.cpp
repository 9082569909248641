#include "tests/fbclient/fbqueryfixture.h"

namespace kovira {
namespace {

// A transaction may go before a query made on it; the query must not use it afterwards.
TEST_F(FbQuery, QueryOutlivingItsTransactionFailsCleanly) {
  Db().Run({"CREATE TABLE T (V INTEGER)", "INSERT INTO T VALUES (1)", "INSERT INTO T VALUES (2)"});
  auto S = Open();
  auto Tr = std::make_unique<TFbTransaction>(S->Conn);
  Tr->Start();
  TFbQuery Open(S->Conn, *Tr);  // destroyed with a result set open
  Open.SetSQL("SELECT V FROM T ORDER BY V");
  Open.Open();
  ASSERT_FALSE(Open.Eof());
  TFbQuery Prepared(S->Conn, *Tr);  // prepared, no result set
  Prepared.SetSQL("UPDATE T SET V = V + 1");
  Prepared.Prepare();
  TFbQuery Fresh(S->Conn, *Tr);  // nothing done yet
  Fresh.SetSQL("SELECT COUNT(*) FROM T");

  Tr.reset();
  EXPECT_FALSE(Open.Active());
  EXPECT_TRUE(Open.Eof());
  EXPECT_THROW(Open.Next(), EFbError);
  EXPECT_THROW(Open.Open(), EFbError);
  EXPECT_THROW(Prepared.ExecSQL(), EFbError);
  EXPECT_THROW(Fresh.Open(), EFbError);
  Fresh.SetSQL("SELECT 1 FROM RDB$DATABASE");
  EXPECT_THROW(Fresh.Prepare(), EFbError);
  Open.Close();
  // The connection and its other transactions go on as before.
  EXPECT_EQ(Scalar(*S, "SELECT COUNT(*) FROM T"), "2");
}

TEST_F(FbQuery, TransactionsCommitRollbackAndIsolation) {
  Db().Run({"CREATE TABLE T (V INTEGER)"});
  auto S = Open();
  TFbTransaction& Tr = *S->Tr;
  EXPECT_TRUE(Tr.Active());
  EXPECT_THROW(Tr.Start(), EFbError);
  TFbQuery Q(S->Conn, Tr);
  Q.SetSQL("INSERT INTO T VALUES (1)");
  Q.ExecSQL();
  Tr.Rollback();
  EXPECT_FALSE(Tr.Active());
  EXPECT_THROW(Tr.Commit(), EFbError);
  EXPECT_THROW(Q.ExecSQL(), EFbError);  // no active transaction

  // Commit closes the result sets still open in the transaction.
  Tr.Start();
  Q.ExecSQL();
  TFbQuery Sel(S->Conn, Tr);
  Sel.SetSQL("SELECT COUNT(*) FROM T");
  Sel.Open();
  EXPECT_EQ(Sel.Field(0).AsInt64(), 1);
  Tr.Commit();
  EXPECT_FALSE(Sel.Active());
  EXPECT_TRUE(Sel.Eof());

  // Read committed sees another transaction's commit at once; snapshot keeps its view.
  TFbTransaction ReadCommitted(S->Conn);
  TFbTransaction Snapshot(S->Conn, fiSnapshot);
  ReadCommitted.Start();
  Snapshot.Start();
  auto Other = Open();
  TFbQuery Insert(Other->Conn, *Other->Tr);
  Insert.SetSQL("INSERT INTO T VALUES (2)");
  Insert.ExecSQL();
  Other->Tr->Commit();
  TFbQuery InRc(S->Conn, ReadCommitted);
  TFbQuery InSnap(S->Conn, Snapshot);
  InRc.SetSQL("SELECT COUNT(*) FROM T");
  InSnap.SetSQL("SELECT COUNT(*) FROM T");
  InRc.Open();
  InSnap.Open();
  EXPECT_EQ(InRc.Field(0).AsInt64(), 2);
  EXPECT_EQ(InSnap.Field(0).AsInt64(), 1);
  ReadCommitted.Commit();
  Snapshot.Commit();

  // No wait: a lock conflict fails at once instead of waiting.
  Tr.Start();
  Q.SetSQL("UPDATE T SET V = 5");
  Q.ExecSQL();
  TFbTransaction NoWait(Other->Conn);
  NoWait.SetLockTimeout(0);
  NoWait.Start();
  TFbQuery Conflict(Other->Conn, NoWait);
  Conflict.SetSQL("UPDATE T SET V = 6");
  EXPECT_THROW(Conflict.ExecSQL(), EFbError);
  NoWait.Rollback();
  Tr.Rollback();
}

TEST_F(FbQuery, ReadingWithoutRecordVersionsStopsAtARowThatMayStillCommit) {
  Db().Run({"CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY)", "INSERT INTO T VALUES (1)",
            "INSERT INTO T VALUES (2)"});
  auto Writer = Open();
  TFbQuery Insert(Writer->Conn, *Writer->Tr);
  Insert.SetSQL("INSERT INTO T VALUES (3)");
  Insert.ExecSQL();  // left uncommitted
  Db().Run({"INSERT INTO T VALUES (4)"});

  auto Reader = Open();
  // Ids read through ATransaction until the end or a conflict; AConflict tells which.
  auto ReadIds = [&](TFbTransaction& ATransaction, bool& AConflict) {
    std::vector<int64_t> Ids;
    TFbQuery Q(Reader->Conn, ATransaction);
    Q.SetSQL("SELECT ID FROM T ORDER BY ID");
    AConflict = false;
    ATransaction.Start();
    try {
      for (Q.Open(); !Q.Eof(); Q.Next()) Ids.push_back(Q.Field(0).AsInt64());
    } catch (const EFbError& E) {
      EXPECT_TRUE(E.IsConflict()) << E.what();
      EXPECT_FALSE(E.IsConnectionLost()) << E.what();
      AConflict = true;
    }
    ATransaction.Rollback();
    return Ids;
  };
  bool Conflict = false;
  // With record versions the open row is passed over; without them the read stops at it, after handing
  // over the rows before it.
  TFbTransaction Versions(Reader->Conn);
  EXPECT_EQ(ReadIds(Versions, Conflict), (std::vector<int64_t>{1, 2, 4}));
  EXPECT_FALSE(Conflict);
  TFbTransaction Latest(Reader->Conn, fiReadCommittedNoRecVersion);
  Latest.SetLockTimeout(0);
  Latest.SetReadOnly(true);
  EXPECT_EQ(ReadIds(Latest, Conflict), (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(Conflict);

  // Committed, the row is read in its place; rolled back, it is gone and holds nothing up.
  Writer->Tr->Commit();
  EXPECT_EQ(ReadIds(Latest, Conflict), (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_FALSE(Conflict);
  Writer->Tr->Start();
  Insert.SetSQL("INSERT INTO T VALUES (5)");
  Insert.ExecSQL();
  Db().Run({"INSERT INTO T VALUES (6)"});
  EXPECT_EQ(ReadIds(Latest, Conflict), (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_TRUE(Conflict);
  Writer->Tr->Rollback();
  EXPECT_EQ(ReadIds(Latest, Conflict), (std::vector<int64_t>{1, 2, 3, 4, 6}));
  EXPECT_FALSE(Conflict);
}

}  // namespace
}  // namespace kovira
