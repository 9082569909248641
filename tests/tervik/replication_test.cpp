// The database worker and its executors against real databases on the private Firebird server: changes
// logged by the sender's own triggers reach every receiver.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <map>
#include <random>

#include "tests/tervik/replicationfixture.h"

namespace kovira::tervik {
namespace {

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
  // A failed receiver is tried again after the retry interval, long enough here to look at it meanwhile.
  auto worker = StartWorker(dbs, 30, 4);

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
  // The warning names the statement that failed by its row, so that an operator can find it.
  const std::string failing = dbs.Rows(dbs.SenderDsn, "SELECT rpl_sql FROM rpl_log WHERE id = 2").at(0);
  int named = 0;
  for (const std::string& line : NewLogLines()) {
    if (line.find("Failed batch execution for receiver 2: ") == std::string::npos) continue;
    EXPECT_NE(line.find("(rpl_log id 2: " + LogInput(failing) + ")"), std::string::npos) << line;
    ++named;
  }
  EXPECT_GE(named, 1);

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

TEST_F(ReplicationTest, ABatchWhoseProgressWasNotRecordedIsNotReplayedAgain) {
  // Replayed a second time, this batch would go wrong: row 1 would come back, its move to 2 would clash
  // with the row moved before (and fail at every try), and the row without a key would be doubled.
  TReplDatabases dbs(1);
  dbs.InstallReplication({"r_tovar", "tag_names"});
  dbs.RegisterReceiver(0);
  // The sender refuses the record of the receiver's progress while a row is in progress_refused: the
  // batch is committed on the receiver, its last_id is not.
  dbs.Exec(dbs.SenderDsn, "CREATE TABLE progress_refused (x INTEGER)");
  dbs.Exec(dbs.SenderDsn, "INSERT INTO progress_refused VALUES (1)");
  dbs.Exec(dbs.SenderDsn,
           "CREATE TRIGGER refuse_progress FOR rpl_databases BEFORE UPDATE AS BEGIN "
           "IF (EXISTS (SELECT 1 FROM progress_refused)) THEN EXCEPTION rpl_error 'progress refused'; END");
  auto worker = StartWorker(dbs, 30, 1);

  dbs.ExecAll(dbs.SenderDsn,
              {"INSERT INTO r_tovar (id, code, price) VALUES (1, 'a', 5)",
               "UPDATE r_tovar SET id = 2 WHERE id = 1", "INSERT INTO tag_names VALUES ('t', 'x')"});
  const auto products = dbs.Rows(dbs.SenderDsn, kProductRows);
  const char* tags = "SELECT tag, caption FROM tag_names";
  ASSERT_TRUE(WaitUntil([&] { return dbs.Rows(dbs.ReceiverDsns[0], kProductRows) == products; }));
  ASSERT_TRUE(WaitUntil([&] {
    for (const std::string& line : NewLogLines())
      if (line.find("progress refused") != std::string::npos) return true;
    return false;
  }));
  EXPECT_EQ(dbs.Int(dbs.SenderDsn, "SELECT last_id FROM rpl_databases"), 0);

  dbs.Exec(dbs.SenderDsn, "DELETE FROM progress_refused");
  EXPECT_TRUE(WaitUntil([&] { return dbs.Int(dbs.SenderDsn, "SELECT last_id FROM rpl_databases") == 3; }));
  EXPECT_TRUE(WaitUntil([&] { return dbs.Int(dbs.SenderDsn, "SELECT count(*) FROM rpl_log") == 0; }));
  EXPECT_EQ(dbs.Rows(dbs.ReceiverDsns[0], kProductRows), products);
  EXPECT_EQ(dbs.Rows(dbs.ReceiverDsns[0], tags), std::vector<std::string>{"t|x"});
  for (const std::string& line : NewLogLines()) EXPECT_EQ(line.find("PRIMARY"), std::string::npos) << line;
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

TEST_F(ReplicationTest, DownReceiverIsRetriedAndCatchesUp) {
  TReplDatabases dbs(1);
  dbs.InstallReplication({"r_tovar"});
  dbs.RegisterReceiver(0);
  std::string lateDsn = dbs.Server().Dsn("tervik_late_" + std::to_string(getpid()) + ".fdb");
  dbs.RegisterReceiver(1, lateDsn);  // no such database yet
  auto worker = StartWorker(dbs);

  // The missing receiver's executor tries five times, a second apart, on its own thread; the other
  // receiver gets every change meanwhile.
  for (int id = 1; id <= 4; ++id) {
    dbs.Exec(dbs.SenderDsn, Format("INSERT INTO r_tovar (id, code) VALUES (%d, 'x')", id));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  auto expected = dbs.Rows(dbs.SenderDsn, kProductRows);
  ASSERT_TRUE(WaitUntil([&] { return dbs.Rows(dbs.ReceiverDsns[0], kProductRows) == expected; }, 20000));
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const std::string& line : NewLogLines())
          if (line.find("Executor failed to connect to Receiver DB after 5 attempts.") != std::string::npos)
            return true;
        return false;
      },
      20000));
  // Each event is counted once.
  auto totalEvents = [&] { return FContext.GetWorkerStatus(TDBWorkerThread::kWorkerName).TotalEvents; };
  EXPECT_TRUE(WaitUntil([&] { return totalEvents() >= 4; }, 20000));
  EXPECT_EQ(totalEvents(), 4);
  // The rows stay logged for the missing receiver.
  EXPECT_EQ(dbs.Int(dbs.SenderDsn, "SELECT count(*) FROM rpl_log"), 4);

  // Once it is there, it catches up by the worker's retry, without a new change.
  dbs.Create(lateDsn, {"tervik-tables.sql", "tervik-receiver.sql"});
  EXPECT_TRUE(WaitUntil([&] { return dbs.Rows(lateDsn, kProductRows) == expected; }, 30000));
  EXPECT_TRUE(WaitUntil([&] { return dbs.Int(dbs.SenderDsn, "SELECT count(*) FROM rpl_log") == 0; }));
}

// A port that takes connections and never answers: a receiver behind a link that is down, or a firewall
// that swallows what it is sent.
class TSilentServer {
 public:
  TSilentServer() {
    FSocket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The kernel completes the handshakes of the queued connections; nothing ever reads them.
    if (FSocket < 0 || bind(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(FSocket, 256) != 0 ||
        getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    Port = ntohs(address.sin_port);
  }
  ~TSilentServer() { close(FSocket); }
  TSilentServer(const TSilentServer&) = delete;
  TSilentServer& operator=(const TSilentServer&) = delete;
  int Port = 0;

 private:
  int FSocket = -1;
};

// Milliseconds since midnight of a log line's time stamp ("yyyy-mm-dd hh:nn:ss.zzz ...").
int64_t LineTimeMs(const std::string& ALine) {
  int hours = 0, minutes = 0, seconds = 0, millis = 0;
  std::sscanf(ALine.c_str() + 11, "%d:%d:%d.%d", &hours, &minutes, &seconds, &millis);
  return ((hours * 60 + minutes) * 60 + seconds) * 1000LL + millis;
}

TEST_F(ReplicationTest, ASilentReceiverHoldsUpNoOtherAndIsTriedAtMostEveryRetryInterval) {
  TReplDatabases dbs(1);
  dbs.InstallReplication({"r_tovar"});
  dbs.RegisterReceiver(0);
  TSilentServer silent;
  dbs.RegisterReceiver(1, Format("127.0.0.1/%d:/silent.fdb", silent.Port));
  TReplicationSettings settings = Settings(dbs);
  settings.RetryInterval = 3;
  // Each attempt on the silent receiver ends after a second, so that the test sees several tries of it.
  settings.ConnectTimeout = 1;
  auto worker = StartWorker(settings);

  // Changes one after another while the silent receiver's executors try to connect, each timed until the
  // healthy receiver has it. Held by the attempts, a change waited for all five of them (10 s here).
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::vector<int64_t> delaysMs;
  for (int id = 1; Clock::now() - start < std::chrono::seconds(16); ++id) {
    dbs.Exec(dbs.SenderDsn, Format("INSERT INTO r_tovar (id, code) VALUES (%d, 'x')", id));
    const auto committed = Clock::now();
    ASSERT_TRUE(WaitUntil(
        [&] {
          return dbs.Int(dbs.ReceiverDsns[0], Format("SELECT count(*) FROM r_tovar WHERE id = %d", id)) == 1;
        },
        30000))
        << id;
    delaysMs.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - committed).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::printf("healthy receiver, commit to row (ms): %s\n", ::testing::PrintToString(delaysMs).c_str());
  for (int64_t delay : delaysMs) EXPECT_LT(delay, 6000) << ::testing::PrintToString(delaysMs);

  // The silent receiver: a try is one executor with its five attempts; the next one begins no sooner than
  // the retry interval after the last one failed, however many changes came meanwhile. (Its first attempt
  // is logged when it fails, a connect time-out after it began.)
  int64_t failedAt = -1;
  int tries = 0, failures = 0, attempts = 0;
  for (const std::string& line : NewLogLines()) {
    if (line.find("Executor for receiver 2 not connected on start.") != std::string::npos) {
      ++failures;
      failedAt = LineTimeMs(line);
    } else if (line.find("to Receiver DB failed") != std::string::npos) {
      ++attempts;
      if (line.find("attempt 1 to Receiver DB failed") == std::string::npos) continue;
      ++tries;
      if (failedAt >= 0) {
        const int64_t sinceFailure = (LineTimeMs(line) - failedAt + 86400000) % 86400000;
        EXPECT_GE(sinceFailure, settings.RetryInterval * 1000) << line;
      }
    }
  }
  std::printf("silent receiver: %d tries, %d failed, %d connection attempts in %zu changes\n", tries,
              failures, attempts, delaysMs.size());
  EXPECT_GE(failures, 1);
  EXPECT_LE(tries, failures + 1);
  EXPECT_LE(attempts, 5 * tries);
  // Its rows wait in the log for it.
  EXPECT_EQ(dbs.Int(dbs.SenderDsn, "SELECT count(*) FROM rpl_log"), static_cast<int64_t>(delaysMs.size()));

  // A stop does not wait for the remaining attempts of an executor that is connecting.
  ASSERT_TRUE(WaitUntil(
      [&] { return nlohmann::json::parse(*worker->ReceiverJSON(2))["status"] == "connecting"; }, 15000));
  const auto stopping = Clock::now();
  worker.reset();
  EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(5));
}

// Writes statements into rpl_log as the sender's triggers would, in one transaction.
void LogStatements(const TReplDatabases& ADbs, const std::vector<std::string>& AStatements) {
  auto db = ADbs.Connect(ADbs.SenderDsn);
  TFbTransaction tr(*db);
  TFbQuery insert(*db, tr);
  insert.SetSQL("INSERT INTO rpl_log (rpl_sql) VALUES (:SQL)");
  tr.Start();
  for (const std::string& sql : AStatements) {
    insert.SetString("SQL", sql);
    insert.ExecSQL();
  }
  tr.Commit();
}

TEST_F(ReplicationTest, ABacklogIsReplayedInBatchesBoundedByRowsAndBytes) {
  // Statement texts as rpl_log holds them: in a VARCHAR column, and in a text BLOB (texts past a VARCHAR's
  // limit).
  for (const char* column : {"VARCHAR(16000)", "BLOB SUB_TYPE TEXT"}) {
    SCOPED_TRACE(column);
    TReplDatabases dbs(1);
    dbs.Exec(dbs.SenderDsn,
             Format("RECREATE TABLE rpl_log (id INTEGER GENERATED BY DEFAULT AS IDENTITY NOT NULL "
                    "PRIMARY KEY, rpl_sql %s NOT NULL)",
                    column));
    dbs.Exec(dbs.ReceiverDsns[0], "CREATE TABLE notes (id INTEGER NOT NULL PRIMARY KEY, note VARCHAR(8000))");
    // Every last_id the executors record, in order: one per committed batch.
    dbs.RunScript(dbs.SenderDsn,
                  "CREATE TABLE progress (n INTEGER GENERATED BY DEFAULT AS IDENTITY, last_id INTEGER);\n"
                  "SET TERM ^ ;\n"
                  "CREATE TRIGGER progress_log FOR rpl_databases AFTER UPDATE AS BEGIN\n"
                  "  INSERT INTO progress (last_id) VALUES (NEW.last_id); END^\n"
                  "SET TERM ; ^\n");
    dbs.RegisterReceiver(0);

    // Short statements, which fill a batch by its rows, then long ones, which fill it by its bytes; a
    // statement on its own larger than a batch's bytes; ids written over again (replayed in order, the
    // last text wins).
    std::vector<std::string> statements;
    std::mt19937 random(7);
    auto text = [&](std::size_t ALength) {
      std::string value(ALength, ' ');
      for (char& c : value) c = static_cast<char>('a' + random() % 26);
      return value;
    };
    for (int i = 0; i < 300; ++i) statements.push_back(text(20 + random() % 80));
    for (int i = 0; i < 120; ++i) statements.push_back(text(1000 + random() % 3000));
    statements.push_back(text(7000));
    for (int i = 0; i < 40; ++i) statements.push_back(text(200));
    std::map<int, std::string> expected;
    for (std::size_t i = 0; i < statements.size(); ++i) {
      const int id = static_cast<int>(i % 250) + 1;
      expected[id] = statements[i];
      statements[i] =
          Format("UPDATE OR INSERT INTO notes (id, note) VALUES (%d, '%s') MATCHING (id)", id, statements[i]);
    }
    LogStatements(dbs, statements);

    TReplicationSettings settings = Settings(dbs);
    settings.BatchRows = 50;
    settings.BatchBytes = 16 * 1024;
    auto worker = StartWorker(settings);
    const int64_t last = static_cast<int64_t>(statements.size());
    ASSERT_TRUE(WaitUntil([&] { return dbs.Int(dbs.SenderDsn, "SELECT last_id FROM rpl_databases") == last; },
                          60000));

    std::vector<std::string> rows;
    for (const auto& [id, note] : expected) rows.push_back(Format("%d|%s", id, note));
    EXPECT_EQ(dbs.Rows(dbs.ReceiverDsns[0], "SELECT id, note FROM notes ORDER BY id"), rows);
    // Each batch holds at most BatchRows rows, and its rows before the last hold less than BatchBytes.
    int64_t previous = 0;
    int batches = 0;
    for (const std::string& step : dbs.Rows(dbs.SenderDsn, "SELECT last_id FROM progress ORDER BY n")) {
      const int64_t lastId = std::stoll(step);
      ASSERT_GT(lastId, previous);
      EXPECT_LE(lastId - previous, settings.BatchRows) << "batch ending at " << lastId;
      std::size_t bytes = 0;
      for (int64_t id = previous + 1; id < lastId; ++id) bytes += statements[id - 1].size();
      EXPECT_LT(bytes, static_cast<std::size_t>(settings.BatchBytes)) << "batch ending at " << lastId;
      previous = lastId;
      ++batches;
    }
    EXPECT_EQ(previous, last);
    std::printf("%s: %zu statements replayed in %d batches\n", column, statements.size(), batches);
    // The log is trimmed behind the receiver.
    EXPECT_TRUE(WaitUntil([&] { return dbs.Int(dbs.SenderDsn, "SELECT count(*) FROM rpl_log") == 0; }));
  }
}

TEST_F(ReplicationTest, AFailingStatementIsNamedByItsRowInOneLogLine) {
  TReplDatabases dbs(1);
  dbs.RegisterReceiver(0);
  // A long statement that the receiver refuses, with a line break in it.
  const std::string failing =
      "INSERT INTO r_tovar (id, code, name) VALUES (2, 'b',\n'" + std::string(3000, 'n') + "')";
  LogStatements(dbs, {"INSERT INTO r_tovar (id, code) VALUES (1, 'a')", failing});
  auto worker = StartWorker(dbs, 30, 60);

  std::string warning;
  ASSERT_TRUE(WaitUntil([&] {
    for (const std::string& line : NewLogLines())
      if (line.find("Failed batch execution for receiver 1: ") != std::string::npos) warning = line;
    return !warning.empty();
  }));
  // The statement is shown as other logged text is: its line break escaped, cut after 1 KiB.
  EXPECT_NE(warning.find("(rpl_log id 2: INSERT INTO r_tovar (id, code, name) VALUES (2, 'b',\\n'nnn"),
            std::string::npos)
      << warning;
  EXPECT_NE(warning.find(LogInput(failing)), std::string::npos) << warning;
  EXPECT_NE(warning.find("...(+"), std::string::npos) << warning;
  EXPECT_LT(warning.size(), 2048u);
  // Nothing of the batch stays: the statement before it is replayed with it, later.
  EXPECT_EQ(dbs.Int(dbs.ReceiverDsns[0], "SELECT count(*) FROM r_tovar"), 0);
  EXPECT_EQ(dbs.Int(dbs.SenderDsn, "SELECT last_id FROM rpl_databases"), 0);
}

// A batch broken off by its link (the receiver's attachment gone, as when its server restarts) or by the
// receiver's call time-out was refused by nobody: the line says where the batch stopped and shows no
// statement, as if that one were at fault, and the batch is replayed whole once the receiver answers.
TEST_F(ReplicationTest, ABatchCutOffByItsLinkSaysWhereItStoppedNotWhichStatementFailed) {
  struct TCase {
    const char* Name;
    int32_t CallTimeoutMs;
    bool KillAttachment;
    const char* Error;  // part of the warning's error text
  };
  const TCase cases[] = {
      {"the receiver's attachment is ended", 30000, true, "connection shutdown"},
      {"the receiver's call time-out passes", 2000, false, "did not answer within 2 s"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TReplDatabases dbs(1);
    dbs.RegisterReceiver(0);
    const std::string& receiver = dbs.ReceiverDsns[0];
    dbs.Exec(receiver, "INSERT INTO r_tovar (id, code) VALUES (1, 'old')");
    // The batch's second statement waits for a row that a transaction of the test's holds.
    auto holder = dbs.Connect(receiver);
    TFbTransaction held(*holder);
    TFbQuery hold(*holder, held);
    held.Start();
    hold.SetSQL("UPDATE r_tovar SET code = 'held' WHERE id = 1");
    hold.ExecSQL();
    hold.SetSQL("SELECT CURRENT_CONNECTION FROM RDB$DATABASE");
    hold.Open();
    const std::string holderId = hold.Field(0).AsString();
    hold.Close();
    LogStatements(dbs, {"INSERT INTO r_tovar (id, code) VALUES (2, 'a')",
                        "UPDATE r_tovar SET code = 'b' WHERE id = 1"});
    const std::size_t linesBefore = NewLogLines().size();
    TReplicationSettings settings = Settings(dbs);
    settings.ReceiverCallTimeoutMs = c.CallTimeoutMs;
    auto worker = StartWorker(settings);

    ASSERT_TRUE(WaitUntil([&] {
      return dbs.Int(receiver,
                     "SELECT count(*) FROM MON$STATEMENTS WHERE MON$STATE = 1 AND "
                     "MON$SQL_TEXT CONTAINING 'code = ''b'''") > 0;
    }));
    if (c.KillAttachment)
      dbs.Exec(receiver,
               "DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION AND "
               "MON$ATTACHMENT_ID <> " +
                   holderId);
    std::string warning;
    ASSERT_TRUE(WaitUntil([&] {
      const std::vector<std::string> lines = NewLogLines();
      for (std::size_t i = linesBefore; i < lines.size() && warning.empty(); ++i)
        if (lines[i].find("Failed batch execution for receiver 1: ") != std::string::npos) warning = lines[i];
      return !warning.empty();
    }));
    EXPECT_NE(warning.find(c.Error), std::string::npos) << warning;
    EXPECT_NE(warning.find(" (the batch stopped at rpl_log id 2)"), std::string::npos) << warning;
    EXPECT_EQ(warning.find("UPDATE"), std::string::npos) << "no statement is shown as refused: " << warning;

    held.Rollback();
    EXPECT_TRUE(WaitUntil([&] {
      return dbs.Rows(receiver, "SELECT id, code FROM r_tovar ORDER BY id") ==
             std::vector<std::string>{"1|b", "2|a"};
    })) << ::testing::PrintToString(dbs.Rows(receiver, "SELECT id, code FROM r_tovar ORDER BY id"));
    EXPECT_TRUE(WaitUntil([&] { return dbs.Int(dbs.SenderDsn, "SELECT last_id FROM rpl_databases") == 2; }));
    worker.reset();
  }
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
  EXPECT_EQ(receiver["LastID"], 2) << "the receiver's progress as its executors record it";
  EXPECT_EQ(dbs.Int(dbs.SenderDsn, "SELECT count(*) FROM rpl_log"), 2);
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
