// The database worker and its executors against real databases on the private Firebird server: changes
// logged by the sender's own triggers reach every receiver.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "fbclient/fberror.h"
#include "framework/logger.h"
#include "tervik/threadsync.h"
#include "tests/tervik/replfixture.h"

namespace kovira::tervik {
namespace {

using testing::TReplDatabases;
using testing::WaitUntil;

std::string LogPath() { return "/tmp/tervik_replication_test_" + std::to_string(getpid()) + ".log"; }

class ReplicationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitLogger(LogPath()); }

  TReplicationSettings Settings(const TReplDatabases& ADbs, int AIdleTimeout = 30) {
    TReplicationSettings settings;
    settings.Dsn = ADbs.SenderDsn;
    settings.User = "SYSDBA";
    settings.Password = ADbs.Server().Password;
    settings.RetryInterval = 1;
    settings.IdleTimeout = AIdleTimeout;
    return settings;
  }

  std::unique_ptr<TDBWorkerThread> StartWorker(const TReplDatabases& ADbs, int AIdleTimeout = 30,
                                               int ARetryInterval = 1) {
    TReplicationSettings settings = Settings(ADbs, AIdleTimeout);
    settings.RetryInterval = ARetryInterval;
    auto worker = CreateThread<TDBWorkerThread>(FContext, settings);
    EXPECT_TRUE(WaitUntil([&] { return Status(*worker) == "connected"; })) << worker->StatusJSON();
    return worker;
  }

  static std::string Status(TDBWorkerThread& AWorker) {
    return nlohmann::json::parse(AWorker.StatusJSON())["status"].get<std::string>();
  }

  // The lines the log got since the test began.
  std::vector<std::string> NewLogLines() {
    std::ifstream in(LogPath(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(FLogStart));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void SetUp() override {
    std::ifstream in(LogPath(), std::ios::binary | std::ios::ate);
    FLogStart = in ? static_cast<std::size_t>(in.tellg()) : 0;
  }

  TSharedAppContext FContext;
  std::size_t FLogStart = 0;
};

const char* kProductRows = "SELECT id, code, name, price FROM r_tovar ORDER BY id";

TEST_F(ReplicationTest, ChangesReachEveryReceiverInOrderAndTheLogIsTrimmed) {
  TReplDatabases dbs(2);
  dbs.InstallReplication({"r_tovar", "tag_names"});
  dbs.RegisterReceiver(0);
  dbs.RegisterReceiver(1);
  auto worker = StartWorker(dbs);

  // Each change depends on the one before: replayed out of order, the end state differs.
  dbs.Exec(dbs.SenderDsn,
           "INSERT INTO r_tovar (id, code, name, price) VALUES (1, 'A1', 'Хліб ''Київський''', 10.5)");
  dbs.ExecAll(dbs.SenderDsn, {"UPDATE r_tovar SET name = 'Ґудзик: «їжак» є', price = 11 WHERE id = 1",
                              "INSERT INTO r_tovar (id, code, name, price) VALUES (2, 'B:2', NULL, 3)",
                              "UPDATE r_tovar SET id = 3 WHERE id = 2"});
  dbs.ExecAll(dbs.SenderDsn, {"INSERT INTO r_tovar (id, code, name, price) VALUES (4, 'D', 'gone', 1)",
                              "DELETE FROM r_tovar WHERE id = 4", "INSERT INTO tag_names VALUES ('t', 'x')"});

  auto expected = dbs.Rows(dbs.SenderDsn, kProductRows);
  ASSERT_EQ(expected, (std::vector<std::string>{"1|A1|Ґудзик: «їжак» є|11.00", "3|B:2|<null>|3.00"}));
  // Seven logged statements with ids 1 to 7 (the log may already be trimmed by now).
  const int64_t lastLogged = 7;
  for (const std::string& receiver : dbs.ReceiverDsns) {
    EXPECT_TRUE(WaitUntil([&] { return dbs.Rows(receiver, kProductRows) == expected; }))
        << receiver << ": " << ::testing::PrintToString(dbs.Rows(receiver, kProductRows));
    // The products reach their final state already after the second transaction; the third one's row
    // comes with the next batch.
    EXPECT_TRUE(WaitUntil([&] {
      return dbs.Rows(receiver, "SELECT tag, caption FROM tag_names") == std::vector<std::string>{"t|x"};
    })) << receiver;
  }
  EXPECT_TRUE(WaitUntil([&] { return dbs.Int(dbs.SenderDsn, "SELECT count(*) FROM rpl_log") == 0; }));
  EXPECT_EQ(dbs.Rows(dbs.SenderDsn, "SELECT id, last_id FROM rpl_databases ORDER BY id"),
            (std::vector<std::string>{"1|" + std::to_string(lastLogged), "2|" + std::to_string(lastLogged)}));

  auto receivers = nlohmann::json::parse(worker->ReceiversJSON());
  ASSERT_EQ(receivers.size(), 2u);
  for (const auto& receiver : receivers) {
    EXPECT_EQ(receiver["status"], "connected");
    EXPECT_EQ(receiver["execCalls"], 1);
    EXPECT_EQ(receiver["sqlExecuted"], 7);
  }
  // Replay writes nothing back into the receivers' own logs.
  for (const std::string& receiver : dbs.ReceiverDsns)
    EXPECT_EQ(dbs.Rows(receiver, "SELECT count(*) FROM rdb$triggers WHERE rdb$trigger_name STARTING 'RPL$'"),
              std::vector<std::string>{"0"});
}

TEST_F(ReplicationTest, FailingStatementRollsBackItsBatchAndIsReplayedLater) {
  TReplDatabases dbs(2);
  dbs.InstallReplication({"r_tovar"});
  dbs.RegisterReceiver(0);
  dbs.RegisterReceiver(1);
  // Receiver 2 refuses prices of 1000 and more until the check is dropped.
  dbs.Exec(dbs.ReceiverDsns[1], "ALTER TABLE r_tovar ADD CONSTRAINT price_limit CHECK (price < 1000)");
  // Retried by the next change here; the worker's own retry comes after a minute.
  auto worker = StartWorker(dbs, 30, 60);

  dbs.ExecAll(dbs.SenderDsn, {"INSERT INTO r_tovar (id, code, price) VALUES (1, 'ok', 5)",
                              "INSERT INTO r_tovar (id, code, price) VALUES (2, 'dear', 5000)"});
  auto expected = dbs.Rows(dbs.SenderDsn, kProductRows);
  ASSERT_TRUE(WaitUntil([&] { return dbs.Rows(dbs.ReceiverDsns[0], kProductRows) == expected; }));
  // Receiver 2's executor is created after receiver 1's: the count alone may be read before it exists.
  ASSERT_TRUE(WaitUntil([&] {
    for (const std::string& line : NewLogLines())
      if (line.find("Initial batch execution failed for receiver 2") != std::string::npos) return true;
    return false;
  }));
  ASSERT_TRUE(WaitUntil([&] { return worker->LiveExecutorCount() == 1; }));
  // Nothing of the failed batch stays, progress is not recorded, and the log keeps what receiver 2 lacks.
  EXPECT_TRUE(dbs.Rows(dbs.ReceiverDsns[1], kProductRows).empty());
  EXPECT_EQ(dbs.Int(dbs.SenderDsn, "SELECT last_id FROM rpl_databases WHERE id = 2"), 0);
  EXPECT_EQ(dbs.Int(dbs.SenderDsn, "SELECT count(*) FROM rpl_log"), 2);
  EXPECT_EQ(nlohmann::json::parse(*worker->ReceiverJSON(2))["status"], "disconnected");

  dbs.Exec(dbs.ReceiverDsns[1], "ALTER TABLE r_tovar DROP CONSTRAINT price_limit");
  dbs.Exec(dbs.SenderDsn, "INSERT INTO r_tovar (id, code, price) VALUES (3, 'next', 7)");
  expected = dbs.Rows(dbs.SenderDsn, kProductRows);
  for (const std::string& receiver : dbs.ReceiverDsns)
    EXPECT_TRUE(WaitUntil([&] { return dbs.Rows(receiver, kProductRows) == expected; })) << receiver;
  EXPECT_TRUE(WaitUntil([&] { return dbs.Int(dbs.SenderDsn, "SELECT count(*) FROM rpl_log") == 0; }));
}

TEST_F(ReplicationTest, FailedBatchIsRetriedWithoutANewChange) {
  TReplDatabases dbs(2);
  dbs.InstallReplication({"r_tovar"});
  dbs.RegisterReceiver(0);
  dbs.RegisterReceiver(1);
  dbs.Exec(dbs.ReceiverDsns[1], "ALTER TABLE r_tovar ADD CONSTRAINT price_limit CHECK (price < 1000)");
  auto worker = StartWorker(dbs, 30, 1);

  dbs.ExecAll(dbs.SenderDsn, {"INSERT INTO r_tovar (id, code, price) VALUES (1, 'ok', 5)",
                              "INSERT INTO r_tovar (id, code, price) VALUES (2, 'dear', 5000)"});
  auto expected = dbs.Rows(dbs.SenderDsn, kProductRows);
  ASSERT_TRUE(WaitUntil([&] { return dbs.Rows(dbs.ReceiverDsns[0], kProductRows) == expected; }));
  // Receiver 2's batch keeps failing as a whole; nothing new happens on the sender from here on.
  ASSERT_TRUE(WaitUntil([&] {
    for (const std::string& line : NewLogLines())
      if (line.find("Failed batch execution for receiver 2") != std::string::npos) return true;
    return false;
  }));
  EXPECT_TRUE(dbs.Rows(dbs.ReceiverDsns[1], kProductRows).empty());
  const int64_t events = FContext.GetWorkerStatus(TDBWorkerThread::kWorkerName).TotalEvents;

  dbs.Exec(dbs.ReceiverDsns[1], "ALTER TABLE r_tovar DROP CONSTRAINT price_limit");
  EXPECT_TRUE(WaitUntil([&] { return dbs.Rows(dbs.ReceiverDsns[1], kProductRows) == expected; }))
      << "a receiver left behind waits for the next change on the sender";
  EXPECT_TRUE(WaitUntil([&] { return dbs.Int(dbs.SenderDsn, "SELECT count(*) FROM rpl_log") == 0; }));
  EXPECT_EQ(FContext.GetWorkerStatus(TDBWorkerThread::kWorkerName).TotalEvents, events);
}

TEST_F(ReplicationTest, SkippedCleanUpIsFinishedWithoutANewChange) {
  TReplDatabases dbs(1);
  dbs.InstallReplication({"r_tovar"});
  dbs.RegisterReceiver(0);
  // A second receiver that never answers keeps the log until the test moves its last_id.
  dbs.RegisterReceiver(1, "127.0.0.1/1:/nowhere.fdb");
  auto worker = StartWorker(dbs, 60, 60);
  auto logIds = [&] { return dbs.Rows(dbs.SenderDsn, "SELECT id FROM rpl_log ORDER BY id"); };
  auto lastId = [&] { return dbs.Int(dbs.SenderDsn, "SELECT last_id FROM rpl_databases WHERE id = 1"); };

  dbs.ExecAll(dbs.SenderDsn, {"INSERT INTO r_tovar (id, code) VALUES (1, 'a')",
                              "INSERT INTO r_tovar (id, code) VALUES (2, 'b')"});
  ASSERT_TRUE(WaitUntil([&] { return lastId() == 2; }));
  // Another clean-up holds row 1 (as a second executor's would) while receiver 1's next one runs, and the
  // second receiver has caught up meanwhile: the clean-up after the next batch is skipped.
  auto other = dbs.Connect(dbs.SenderDsn);
  TFbTransaction otherTr(*other);
  TFbQuery otherDelete(*other, otherTr);
  otherTr.Start();
  otherDelete.SetSQL("DELETE FROM rpl_log WHERE id = 1");
  otherDelete.ExecSQL();
  dbs.Exec(dbs.SenderDsn, "UPDATE rpl_databases SET last_id = 2 WHERE id = 2");
  dbs.Exec(dbs.SenderDsn, "INSERT INTO r_tovar (id, code) VALUES (3, 'c')");
  ASSERT_TRUE(WaitUntil([&] { return lastId() == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(logIds(), (std::vector<std::string>{"1", "2", "3"}));

  // Nothing changes on the sender from here on; the skipped clean-up is done all the same.
  otherTr.Rollback();
  EXPECT_TRUE(WaitUntil([&] { return logIds() == std::vector<std::string>{"3"}; }, 5000))
      << ::testing::PrintToString(logIds());
}

TEST_F(ReplicationTest, DownReceiverIsRetriedAndCatchesUpWhileEventsQueue) {
  TReplDatabases dbs(1);
  dbs.InstallReplication({"r_tovar"});
  dbs.RegisterReceiver(0);
  std::string lateDsn = dbs.Server().Dsn("tervik_late_" + std::to_string(getpid()) + ".fdb");
  dbs.RegisterReceiver(1, lateDsn);  // no such database yet
  auto worker = StartWorker(dbs);

  // The first change makes the worker try the missing receiver five times, a second apart; changes made
  // meanwhile queue up and are handled together afterwards.
  dbs.Exec(dbs.SenderDsn, "INSERT INTO r_tovar (id, code) VALUES (1, 'a')");
  ASSERT_TRUE(WaitUntil([&] { return FContext.GetWorkerStatus("Executor-2").WorkerName == "Executor-2"; }));
  for (int id = 2; id <= 4; ++id) {
    dbs.Exec(dbs.SenderDsn, Format("INSERT INTO r_tovar (id, code) VALUES (%d, 'x')", id));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  auto expected = dbs.Rows(dbs.SenderDsn, kProductRows);
  ASSERT_TRUE(WaitUntil([&] { return dbs.Rows(dbs.ReceiverDsns[0], kProductRows) == expected; }, 20000));
  EXPECT_EQ(FContext.GetWorkerStatus(TDBWorkerThread::kWorkerName).TotalEvents, 4);
  // The receiver may have its rows before the queued events are handled: the worker's own look for
  // pending rows wakes its executor too.
  int batched = 0;
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const std::string& line : NewLogLines()) {
          auto pos = line.find("Processing ");
          if (pos != std::string::npos) batched = std::max(batched, std::atoi(line.c_str() + pos + 11));
        }
        return batched >= 2;
      },
      20000))
      << "events that came in during the attempts were not handled together";
  // The rows stay logged for the missing receiver.
  EXPECT_EQ(dbs.Int(dbs.SenderDsn, "SELECT count(*) FROM rpl_log"), 4);

  dbs.Create(lateDsn, {"tervik-tables.sql", "tervik-receiver.sql"});
  dbs.Exec(dbs.SenderDsn, "UPDATE r_tovar SET code = 'late' WHERE id = 1");
  expected = dbs.Rows(dbs.SenderDsn, kProductRows);
  EXPECT_TRUE(WaitUntil([&] { return dbs.Rows(lateDsn, kProductRows) == expected; }, 20000));
  EXPECT_TRUE(WaitUntil([&] { return dbs.Int(dbs.SenderDsn, "SELECT count(*) FROM rpl_log") == 0; }));
}

TEST_F(ReplicationTest, IdleExecutorEndsAndItsSuccessorStartsFromTheRecordedLastId) {
  TReplDatabases dbs(1);
  dbs.InstallReplication({"tag_names"});  // no primary key: a replayed insert would show as a duplicate
  dbs.RegisterReceiver(0);
  // A registered receiver that never answers keeps the log from being trimmed.
  dbs.RegisterReceiver(1, "127.0.0.1/1:/nowhere.fdb");
  auto worker = StartWorker(dbs, 1);

  dbs.Exec(dbs.SenderDsn, "INSERT INTO tag_names VALUES ('first', NULL)");
  ASSERT_TRUE(WaitUntil(
      [&] { return dbs.Rows(dbs.ReceiverDsns[0], "SELECT tag FROM tag_names").size() == 1; }, 20000));
  // Idle limit of one second: the executor ends and leaves the status registry.
  ASSERT_TRUE(WaitUntil([&] { return worker->LiveExecutorCount() == 0; }, 20000));
  EXPECT_TRUE(WaitUntil([&] { return FContext.GetWorkerStatus("Executor-1").WorkerName.empty(); }));

  dbs.Exec(dbs.SenderDsn, "INSERT INTO tag_names VALUES ('second', NULL)");
  ASSERT_TRUE(WaitUntil(
      [&] { return dbs.Rows(dbs.ReceiverDsns[0], "SELECT tag FROM tag_names").size() >= 2; }, 20000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(dbs.Rows(dbs.ReceiverDsns[0], "SELECT tag FROM tag_names ORDER BY tag"),
            (std::vector<std::string>{"first", "second"}));
  // The counters follow the receiver's commit.
  EXPECT_TRUE(WaitUntil([&] { return nlohmann::json::parse(*worker->ReceiverJSON(1))["sqlExecuted"] == 2; }));
  auto receiver = nlohmann::json::parse(*worker->ReceiverJSON(1));
  EXPECT_EQ(receiver["execCalls"], 2);
  EXPECT_EQ(receiver["sqlExecuted"], 2);
  EXPECT_EQ(receiver["LastID"], 0) << "the list keeps last_id as read at connection";
  EXPECT_EQ(dbs.Int(dbs.SenderDsn, "SELECT count(*) FROM rpl_log"), 2);
}

// One sender connection of a till: a transaction that stays open until the test ends it.
class TTill {
 public:
  TTill(const TReplDatabases& ADbs) : FDb(ADbs.Connect(ADbs.SenderDsn)), FTr(*FDb), FQuery(*FDb, FTr) {}
  // Inserts a product in a new transaction and leaves it open; answers the rpl_log id its trigger wrote.
  int64_t InsertOpen(int AId) {
    FTr.Start();
    FQuery.SetSQL("INSERT INTO r_tovar (id, code) VALUES (:ID, 'till')");
    FQuery.SetInt64("ID", AId);
    FQuery.ExecSQL();
    FQuery.SetSQL("SELECT max(id) FROM rpl_log");
    FQuery.Open();
    int64_t logId = FQuery.Field(0).AsInt64();
    FQuery.Close();
    return logId;
  }
  void Commit() { FTr.Commit(); }
  void Rollback() { FTr.Rollback(); }

 private:
  std::unique_ptr<TFbConnection> FDb;
  TFbTransaction FTr;
  TFbQuery FQuery;
};

TEST_F(ReplicationTest, OverlappingWritersLoseNoRowAndARolledBackOneHoldsNothing) {
  TReplDatabases dbs(1);
  dbs.InstallReplication({"r_tovar"});
  dbs.RegisterReceiver(0);
  TReplicationSettings settings = Settings(dbs);
  auto worker = CreateThread<TDBWorkerThread>(FContext, settings);
  ASSERT_TRUE(WaitUntil([&] { return Status(*worker) == "connected"; }));
  const std::string& receiver = dbs.ReceiverDsns[0];
  auto lastId = [&] { return dbs.Int(dbs.SenderDsn, "SELECT last_id FROM rpl_databases WHERE id = 1"); };
  auto events = [&] { return FContext.GetWorkerStatus(TDBWorkerThread::kWorkerName).TotalEvents; };

  TTill a(dbs), b(dbs);
  // Each round: till A logs a change and keeps its transaction open while till B logs the next one and
  // commits; then A ends. The last round's A rolls back.
  const int rounds = 5;
  for (int round = 0; round < rounds; ++round) {
    const bool rollBack = round == rounds - 1;
    const int idA = 100 + 2 * round, idB = idA + 1;
    int64_t logA = a.InsertOpen(idA);
    int64_t eventsBefore = events();
    int64_t logB = b.InsertOpen(idB);
    b.Commit();
    ASSERT_GT(logB, logA);
    // B's commit announces itself; give the executor the moment it needs to act on it.
    ASSERT_TRUE(WaitUntil([&] { return events() > eventsBefore; }));
    WaitUntil([&] { return lastId() >= logB; }, 1000);
    EXPECT_LT(lastId(), logA) << "round " << round << ": progress passed a row that can still commit";
    if (rollBack)
      a.Rollback();
    else
      a.Commit();
    auto expected = dbs.Rows(dbs.SenderDsn, kProductRows);
    EXPECT_TRUE(WaitUntil([&] { return dbs.Rows(receiver, kProductRows) == expected; }))
        << "round " << round << ": " << ::testing::PrintToString(dbs.Rows(receiver, kProductRows));
    // The rolled-back id does not hold the receiver's progress.
    EXPECT_TRUE(WaitUntil([&] { return lastId() == logB; })) << "round " << round << ": " << lastId();
  }
  EXPECT_EQ(dbs.Rows(receiver, "SELECT count(*) FROM r_tovar"), std::vector<std::string>{"9"});
  EXPECT_TRUE(WaitUntil([&] { return dbs.Int(dbs.SenderDsn, "SELECT count(*) FROM rpl_log") == 0; }));
}

// Holds a sender's insert inside rpl_log's BEFORE INSERT trigger, after its id is taken and before its row
// is stored, for as long as the gate is held: the trigger of a change whose logged text holds "stalled"
// waits for the gate's row lock.
class TGate {
 public:
  explicit TGate(const TReplDatabases& ADbs) : FDbs(ADbs) {
    FDbs.RunScript(FDbs.SenderDsn, R"(
      CREATE TABLE gate (id INTEGER NOT NULL PRIMARY KEY, x INTEGER);
      INSERT INTO gate VALUES (1, 0);
      SET TERM ^ ;
      CREATE TRIGGER rpl_log_stall FOR rpl_log ACTIVE BEFORE INSERT POSITION 0 AS
      BEGIN
        IF (NEW.rpl_sql CONTAINING 'stalled') THEN UPDATE gate SET x = x + 1 WHERE id = 1;
      END^
      SET TERM ; ^)");
    FDb = FDbs.Connect(FDbs.SenderDsn);
    FTr = std::make_unique<TFbTransaction>(*FDb);
  }
  void Hold() {
    FTr->Start();
    FDb->ExecuteImmediate(*FTr, "UPDATE gate SET x = x WHERE id = 1");
  }
  // A rollback: after a commit the held insert would fail with an update conflict instead of going on.
  void Release() { FTr->Rollback(); }

 private:
  const TReplDatabases& FDbs;
  std::unique_ptr<TFbConnection> FDb;
  std::unique_ptr<TFbTransaction> FTr;
};

TEST_F(ReplicationTest, AWriterStalledInsideItsInsertKeepsItsRowAndItsPlace) {
  TReplDatabases dbs(2);
  dbs.InstallReplication({"r_tovar"});
  dbs.RegisterReceiver(0);
  dbs.RegisterReceiver(1);
  TGate gate(dbs);
  // Each receiver notes the order in which products arrive.
  for (const std::string& receiver : dbs.ReceiverDsns) {
    dbs.RunScript(receiver, R"(
      CREATE TABLE arrived (seq INTEGER GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, tovar_id INTEGER);
      SET TERM ^ ;
      CREATE TRIGGER r_tovar_arrived FOR r_tovar ACTIVE AFTER INSERT AS
      BEGIN
        INSERT INTO arrived (tovar_id) VALUES (NEW.id);
      END^
      SET TERM ; ^)");
  }
  TReplicationSettings settings = Settings(dbs);
  // Shorter than the stall: the grace must play no part here.
  settings.GapGraceMs = 300;
  settings.GapWarnMs = 1000;
  auto worker = CreateThread<TDBWorkerThread>(FContext, settings);
  ASSERT_TRUE(WaitUntil([&] { return Status(*worker) == "connected"; }));
  auto lastIds = [&] { return dbs.Rows(dbs.SenderDsn, "SELECT last_id FROM rpl_databases ORDER BY id"); };

  // Till W takes its log id and stalls before storing the row; till B logs the next id and commits.
  gate.Hold();
  const int64_t taken = dbs.LogIdsTaken();
  auto tillW = dbs.Connect(dbs.SenderDsn);
  const std::string attachmentW = [&] {
    TFbTransaction tr(*tillW);
    TFbQuery query(*tillW, tr);
    tr.Start();
    query.SetSQL("SELECT CURRENT_CONNECTION FROM RDB$DATABASE");
    query.Open();
    return query.Field(0).AsString();
  }();
  TFbTransaction tillWTr(*tillW);
  tillWTr.Start();
  std::string stalledError;
  std::thread stalled([&] {
    try {
      tillW->ExecuteImmediate(tillWTr, "INSERT INTO r_tovar (id, code) VALUES (1, 'stalled')");
    } catch (const std::exception& e) {
      stalledError = e.what();
    }
  });
  const int64_t idW = taken + 1;
  EXPECT_TRUE(WaitUntil([&] { return dbs.LogIdsTaken() == idW; })) << "the stalled insert took no id";
  dbs.Exec(dbs.SenderDsn, "INSERT INTO r_tovar (id, code) VALUES (2, 'after')");
  EXPECT_EQ(dbs.Int(dbs.SenderDsn, "SELECT max(id) FROM rpl_log"), idW + 1);

  // Many times the grace, and past a few looks at the sender: nothing passes W's id.
  std::vector<std::string> passed;
  const auto stallEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  while (passed.empty() && std::chrono::steady_clock::now() < stallEnd) {
    for (const std::string& id : lastIds())
      if (std::stoll(id) >= idW) passed = lastIds();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(passed.empty()) << "progress passed a stalled writer: " << ::testing::PrintToString(passed);
  for (const std::string& receiver : dbs.ReceiverDsns)
    EXPECT_EQ(dbs.Rows(receiver, "SELECT count(*) FROM r_tovar"), std::vector<std::string>{"0"});
  // The long wait is logged once per executor, naming till W's attachment among those it waits for.
  auto waits = [&] {
    int lines = 0;
    for (const std::string& line : NewLogLines()) {
      if (line.find(Format("rpl_log id %lld has been missing for", static_cast<long long>(idW))) ==
          std::string::npos)
        continue;
      auto list = line.find("(attachments ");
      auto end = line.find(").", list);
      if (list == std::string::npos || end == std::string::npos) continue;
      lines += (", " + line.substr(list + 13, end - list - 13) + ", ").find(", " + attachmentW + ", ") !=
               std::string::npos;
    }
    return lines;
  };
  EXPECT_TRUE(WaitUntil([&] { return waits() >= 2; })) << waits();

  gate.Release();
  stalled.join();
  EXPECT_EQ(stalledError, "");
  tillWTr.Commit();
  const std::vector<std::string> last(2, std::to_string(idW + 1));
  EXPECT_TRUE(WaitUntil([&] { return lastIds() == last; })) << ::testing::PrintToString(lastIds());
  EXPECT_EQ(waits(), 2);
  auto expected = dbs.Rows(dbs.SenderDsn, kProductRows);
  for (const std::string& receiver : dbs.ReceiverDsns) {
    EXPECT_EQ(dbs.Rows(receiver, kProductRows), expected) << receiver;
    EXPECT_EQ(dbs.Rows(receiver, "SELECT tovar_id FROM arrived ORDER BY seq"),
              (std::vector<std::string>{"1", "2"}))
        << receiver;
  }
}

TEST_F(ReplicationTest, AGapWhoseWriterIsDoneIsPassedWithoutWaitingForTheGrace) {
  TReplDatabases dbs(1);
  dbs.InstallReplication({"r_tovar"});
  dbs.RegisterReceiver(0);
  // A change whose logged text holds "refused" fails inside its log insert, after taking its id.
  dbs.RunScript(dbs.SenderDsn, R"(
    CREATE EXCEPTION rpl_refused 'refused';
    SET TERM ^ ;
    CREATE TRIGGER rpl_log_refuse FOR rpl_log ACTIVE BEFORE INSERT POSITION 0 AS
    BEGIN
      IF (NEW.rpl_sql CONTAINING 'refused') THEN EXCEPTION rpl_refused;
    END^
    SET TERM ; ^)");
  TReplicationSettings settings = Settings(dbs);
  settings.GapGraceMs = 600000;  // only the sender's word can pass these gaps within the test
  auto worker = CreateThread<TDBWorkerThread>(FContext, settings);
  ASSERT_TRUE(WaitUntil([&] { return Status(*worker) == "connected"; }));
  auto lastId = [&] { return dbs.Int(dbs.SenderDsn, "SELECT last_id FROM rpl_databases WHERE id = 1"); };

  struct {
    const char* Name;
    // Till A's change, whose id becomes a gap below till B's committed row.
    const char* Code;
    // A's transaction ends before B's row is waited for; else only after it is through.
    bool EndsFirst;
  } cases[] = {
      {"a writer that rolls back", "a", true},
      {"a statement that failed in a transaction still open", "refused", false},
  };
  auto tillA = dbs.Connect(dbs.SenderDsn);
  TFbTransaction tillATr(*tillA);
  int product = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const int64_t taken = dbs.LogIdsTaken();
    tillATr.Start();
    const std::string changeA = Format("INSERT INTO r_tovar (id, code) VALUES (%d, '%s')", ++product, c.Code);
    try {
      tillA->ExecuteImmediate(tillATr, changeA);
    } catch (const EFbError& e) {
      EXPECT_STREQ(c.Code, "refused") << e.what();
    }
    dbs.Exec(dbs.SenderDsn, Format("INSERT INTO r_tovar (id, code) VALUES (%d, 'b')", ++product));
    const int64_t idB = dbs.Int(dbs.SenderDsn, "SELECT max(id) FROM rpl_log");
    EXPECT_EQ(idB, taken + 2) << "till A's id is no gap below till B's";
    if (c.EndsFirst) tillATr.Rollback();
    EXPECT_TRUE(WaitUntil([&] { return lastId() == idB; })) << lastId();
    if (tillATr.Active()) tillATr.Rollback();
  }
  EXPECT_EQ(dbs.Rows(dbs.ReceiverDsns[0], "SELECT id, code FROM r_tovar ORDER BY id"),
            (std::vector<std::string>{"2|b", "4|b"}));
}

TEST_F(ReplicationTest, AUserWhoCannotSeeOtherAttachmentsHoldsAGapForItsGraceThenPassesIt) {
  TReplDatabases dbs(1);
  dbs.RegisterReceiver(0);
  testing::TPlainUser user(dbs, "TERVIK_PLAIN");
  dbs.ExecAll(dbs.SenderDsn, {"GRANT SELECT, UPDATE ON rpl_databases TO USER " + user.Name,
                              "GRANT SELECT, DELETE ON rpl_log TO USER " + user.Name});
  TReplicationSettings settings = Settings(dbs);
  settings.User = user.Name;
  settings.Password = user.Password;
  settings.GapGraceMs = 1500;
  auto worker = CreateThread<TDBWorkerThread>(FContext, settings);
  ASSERT_TRUE(WaitUntil([&] { return Status(*worker) == "connected"; }));
  const std::string& receiver = dbs.ReceiverDsns[0];
  auto lastId = [&] { return dbs.Int(dbs.SenderDsn, "SELECT last_id FROM rpl_databases WHERE id = 1"); };
  // Log rows written as a sender's trigger would, by another user, with the ids chosen by the test.
  auto logRow = [&](int AId, const std::string& ASql) {
    dbs.ExecAll(dbs.SenderDsn, {Format("INSERT INTO rpl_log (id, rpl_sql) VALUES (%d, '%s')", AId, ASql),
                                "EXECUTE BLOCK AS BEGIN POST_EVENT 'replicate'; END"});
  };
  const char* product = "SELECT code FROM r_tovar WHERE id = 1";

  // Row 2 shows while row 1 is missing: a writer may have taken id 1 and not yet stored its row.
  logRow(2, "UPDATE r_tovar SET code = code || ''+two'' WHERE id = 1");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(lastId(), 0);
  logRow(1, "UPDATE OR INSERT INTO r_tovar (id, code) VALUES (1, ''one'') MATCHING (id)");
  EXPECT_TRUE(WaitUntil([&] { return dbs.Rows(receiver, product) == std::vector<std::string>{"one+two"}; }))
      << ::testing::PrintToString(dbs.Rows(receiver, product));
  EXPECT_EQ(lastId(), 2);

  // Id 3 never comes (its writer rolled back): row 4 waits out the grace, without a further event.
  auto start = std::chrono::steady_clock::now();
  logRow(4, "UPDATE r_tovar SET code = code || ''+four'' WHERE id = 1");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(lastId(), 2);
  EXPECT_TRUE(WaitUntil([&] { return lastId() == 4; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
  EXPECT_EQ(dbs.Rows(receiver, product), std::vector<std::string>{"one+two+four"});

  // Said once, by the one executor's connection.
  int warnings = 0;
  for (const std::string& line : NewLogLines())
    warnings += line.find("[WARN ] Executor for receiver 1: the sending database shows user " + user.Name +
                          " no other attachments") != std::string::npos;
  EXPECT_EQ(warnings, 1);
}

TEST_F(ReplicationTest, LongRetryAndIdleSettingsWaitTheirWholeTime) {
  struct {
    int32_t Setting;
    int64_t RetryMs;
    int64_t IdleMs;
  } cases[] = {
      {10, 10000, 10000},
      {0, 10000, 0},
      {-1, 10000, 4294966296},  // negative idle time-outs keep meaning several weeks
      {3000000, 3000000000, 3000000000},
      {2147483647, 2147483647000, 2147483647000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RetryDelayMs(c.Setting), c.RetryMs) << c.Setting;
    EXPECT_EQ(IdleLimitMs(c.Setting), c.IdleMs) << c.Setting;
  }

  // A sender that cannot be reached: the worker waits its 3,000,000 s instead of retrying at once.
  TReplDatabases dbs(1);
  dbs.RegisterReceiver(0);
  TReplicationSettings settings = Settings(dbs, 5000000);
  settings.Dsn = "127.0.0.1/1:/nowhere.fdb";
  settings.RetryInterval = 3000000;
  auto unreachable = CreateThread<TDBWorkerThread>(FContext, settings);
  EXPECT_TRUE(WaitUntil([&] {
    return FContext.GetWorkerStatus(TDBWorkerThread::kWorkerName).StatusMessage ==
           "Next attempt in 3000000 s";
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  int attempts = 0, retryLines = 0;
  for (const std::string& line : NewLogLines()) {
    attempts += line.find("Attempting to connect to sender database") != std::string::npos;
    retryLines += line.find("Retrying connection in 3000000 seconds...") != std::string::npos;
  }
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(retryLines, 1);
  unreachable.reset();

  // An executor's idle time-out of 5,000,000 s counts down from there.
  dbs.InstallReplication({"r_tovar"});
  auto worker = StartWorker(dbs, 5000000);
  dbs.Exec(dbs.SenderDsn, "INSERT INTO r_tovar (id, code) VALUES (1, 'a')");
  EXPECT_TRUE(WaitUntil([&] {
    std::string message = FContext.GetWorkerStatus("Executor-1").StatusMessage;
    return StartsWith(message, "Timeout in ") && std::atoll(message.c_str() + 11) >= 4999990;
  })) << FContext.GetWorkerStatus("Executor-1").StatusMessage;
}

TEST_F(ReplicationTest, StopWaitsForEveryExecutorAndClearsTheStatus) {
  TReplDatabases dbs(2);
  dbs.InstallReplication({"r_tovar"});
  dbs.RegisterReceiver(0);
  dbs.RegisterReceiver(1);
  auto worker = StartWorker(dbs);
  dbs.Exec(dbs.SenderDsn, "INSERT INTO r_tovar (id, code) VALUES (1, 'a')");
  ASSERT_TRUE(WaitUntil([&] { return worker->LiveExecutorCount() == 2; }));
  worker->Terminate();
  worker->WaitFor();
  worker.reset();
  auto status = FContext.GetStatusJSON();
  EXPECT_TRUE(status["workers"].empty()) << status.dump();
}

TEST_F(ReplicationTest, StatusAndReceiversAnswerWithoutAConnection) {
  TReplDatabases dbs(0);
  TReplicationSettings settings = Settings(dbs);
  settings.Dsn = "127.0.0.1/1:/nowhere.fdb";
  auto worker = CreateThread<TDBWorkerThread>(FContext, settings);
  EXPECT_TRUE(WaitUntil([&] {
    return FContext.GetWorkerStatus(TDBWorkerThread::kWorkerName).StatusMessage == "Next attempt in 1 s";
  }));
  EXPECT_EQ(Status(*worker), "disconnected");
  EXPECT_EQ(worker->ReceiversJSON(), "[]");
  EXPECT_FALSE(worker->ReceiverJSON(1).has_value());
  auto start = std::chrono::steady_clock::now();
  worker->Terminate();
  worker->WaitFor();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_TRUE(FContext.GetWorkerStatus(TDBWorkerThread::kWorkerName).WorkerName.empty());
}

}  // namespace
}  // namespace kovira::tervik
