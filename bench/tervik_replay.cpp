// Replay throughput and latency of tervik's executors against the same statements run directly.
//
// Baseline: the logged statements executed in one transaction on a receiver through our Firebird layer,
// the way an executor runs them. Measured: the same rows of rpl_log replayed by a running database worker
// to two receivers at once (statements per second on each receiver), and the time from a commit on the
// sender to the row being visible on a receiver. Needs the private server of scripts/firebird.sh.
//
// Both sides leave out one-off connection set-up, which a running service pays once and not per batch:
// the direct side times from its transaction's start on an open connection to its commit; the replay
// side starts the worker and lets one warm-up row through first, so that both executors are connected
// and idle, and then times from the commit of the logged statements on the sender until the receiver's
// last_id shows the whole batch replayed. The replay time thus holds everything the service does per
// batch: the event's delivery, reading the log, executing, committing and recording progress.
//
// A second baseline runs the direct execution on two other receivers at once, as the replay does: the
// gap between the two baselines is what the shared server costs, not tervik.
//
// Behind an open writer: a row committed while another sender transaction that logged an earlier id is
// still open cannot be replayed before that transaction ends. Measured: the time from that transaction's
// commit (or rollback) to the later row being visible on a receiver, next to the plain latency above.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "framework/base/strutils.h"
#include "framework/logger.h"
#include "tervik/threadsync.h"
#include "tests/tervik/replfixture.h"

using namespace kovira;
using namespace kovira::tervik;
using Clock = std::chrono::steady_clock;

static double Seconds(Clock::duration ADuration) { return std::chrono::duration<double>(ADuration).count(); }

// Executes the statements as an executor's batch does, in one transaction on an open connection.
static Clock::duration ExecuteDirect(TFbConnection& ADb, const std::vector<std::string>& AStatements) {
  TFbTransaction tr(ADb);
  auto start = Clock::now();
  tr.Start();
  ADb.ExecuteImmediate(tr, "EXECUTE PROCEDURE set_replicating_now('1')");
  for (const std::string& sql : AStatements) ADb.ExecuteImmediate(tr, sql);
  tr.Commit();
  return Clock::now() - start;
}

// The same through a query that prepares each text: what a caller of the layer gets by default.
static Clock::duration ExecuteQueries(TFbConnection& ADb, const std::vector<std::string>& AStatements) {
  TFbTransaction tr(ADb);
  TFbQuery query(ADb, tr);
  query.SetParamCheck(false);
  auto start = Clock::now();
  tr.Start();
  query.SetSQL("EXECUTE PROCEDURE set_replicating_now('1')");
  query.ExecSQL();
  for (const std::string& sql : AStatements) {
    query.SetSQL(sql);
    query.ExecSQL();
  }
  tr.Commit();
  return Clock::now() - start;
}

int main(int argc, char** argv) {
  const int statements = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int samples = argc > 2 ? std::atoi(argv[2]) : 200;
  const int receivers = argc > 3 ? std::atoi(argv[3]) : 2;
  if (const char* log = std::getenv("TERVIK_BENCH_LOG")) InitLogger(log);
  // Receivers 1..receivers replay; the next one runs the direct baseline alone, the two after it at once,
  // and the last one the statements through prepared queries.
  const int directAlone = receivers;
  kovira::testing::TReplDatabases dbs(receivers + 4, kovira::testing::TFbServer(), "bench");
  dbs.InstallReplication({"r_tovar"});
  for (int i = 0; i < receivers; ++i) dbs.RegisterReceiver(i);

  TSharedAppContext context;
  TReplicationSettings settings;
  settings.Dsn = dbs.SenderDsn;
  settings.User = "SYSDBA";
  settings.Password = dbs.Server().Password;
  settings.RetryInterval = 1;
  settings.IdleTimeout = 600;
  auto worker = CreateThread<TDBWorkerThread>(context, settings);

  // Progress is read on one open connection: a new attachment per poll would load the server under test.
  auto monitor = dbs.Connect(dbs.SenderDsn);
  TFbTransaction monitorTr(*monitor);
  TFbQuery progress(*monitor, monitorTr);
  progress.SetSQL("SELECT id, last_id FROM rpl_databases ORDER BY id");
  auto lastIds = [&] {
    std::vector<int64_t> ids;
    monitorTr.Start();
    for (progress.Open(); !progress.Eof(); progress.Next()) ids.push_back(progress.Field(1).AsInt64());
    progress.Close();
    monitorTr.Commit();
    return ids;
  };

  auto sender = dbs.Connect(dbs.SenderDsn);
  TFbTransaction senderTr(*sender);
  TFbQuery insert(*sender, senderTr);
  insert.SetSQL(
      "INSERT INTO r_tovar (id, code, name, group_id, price, created) VALUES (:ID, :CODE, :NAME, 1, :PRICE, "
      "'2024-03-01')");

  // Warm-up: the worker connects, finds the row and starts both executors, which then stay idle.
  const int warmUpId = statements + samples + 1;
  senderTr.Start();
  insert.SetInt64("ID", warmUpId);
  insert.SetString("CODE", "warm-up");
  insert.ExecSQL();
  senderTr.Commit();
  const int64_t warmUpLastId = dbs.Int(dbs.SenderDsn, "SELECT max(id) FROM rpl_log");
  if (!kovira::testing::WaitUntil(
          [&] {
            auto ids = lastIds();
            return std::all_of(ids.begin(), ids.end(), [&](int64_t id) { return id >= warmUpLastId; });
          },
          60000)) {
    std::fprintf(stderr, "warm-up did not finish\n");
    return 1;
  }

  // Log the statements: one sender transaction, one logged statement per row. The transaction reads its
  // own log rows before it commits, so that the direct side runs exactly what the executors replay.
  std::vector<std::string> logged;
  int64_t lastId = 0;
  senderTr.Start();
  for (int i = 1; i <= statements; ++i) {
    insert.SetInt64("ID", i);
    insert.SetString("CODE", Format("%013d", i));
    insert.SetString("NAME", Format("Товар №%d «тест»", i));
    insert.SetDouble("PRICE", i * 0.25);
    insert.ExecSQL();
  }
  {
    TFbQuery log(*sender, senderTr);
    log.SetSQL("SELECT id, rpl_sql FROM rpl_log WHERE id > :WARM_UP ORDER BY id");
    log.SetInt64("WARM_UP", warmUpLastId);
    for (log.Open(); !log.Eof(); log.Next()) {
      lastId = log.Field(0).AsInt64();
      logged.push_back(log.Field(1).AsString());
    }
  }
  senderTr.Commit();
  auto committed = Clock::now();
  std::vector<Clock::duration> replayed(receivers, Clock::duration::zero());
  int left = receivers;
  while (left > 0) {
    if (Clock::now() - committed > std::chrono::minutes(10)) {
      std::fprintf(stderr, "replay did not finish\n");
      return 1;
    }
    auto ids = lastIds();
    auto now = Clock::now();
    for (int r = 0; r < receivers; ++r) {
      if (replayed[r] == Clock::duration::zero() && ids.at(r) >= lastId) {
        replayed[r] = now - committed;
        --left;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const Clock::duration replay = *std::max_element(replayed.begin(), replayed.end());

  // Baselines, with the executors idle.
  Clock::duration direct;
  {
    auto db = dbs.Connect(dbs.ReceiverDsns[directAlone]);
    direct = ExecuteDirect(*db, logged);
  }
  Clock::duration directPair[2];
  {
    auto first = dbs.Connect(dbs.ReceiverDsns[directAlone + 1]);
    auto second = dbs.Connect(dbs.ReceiverDsns[directAlone + 2]);
    std::thread other([&] { directPair[1] = ExecuteDirect(*second, logged); });
    directPair[0] = ExecuteDirect(*first, logged);
    other.join();
  }
  Clock::duration queries;
  {
    auto db = dbs.Connect(dbs.ReceiverDsns[directAlone + 3]);
    queries = ExecuteQueries(*db, logged);
  }

  // Latency: one row per commit on the sender, polled for on receiver 1.
  std::vector<double> latencies;
  {
    auto receiver = dbs.Connect(dbs.ReceiverDsns[0]);
    TFbTransaction receiverTr(*receiver);
    TFbQuery probe(*receiver, receiverTr);
    probe.SetSQL("SELECT count(*) FROM r_tovar WHERE id = :ID");
    insert.SetSQL("INSERT INTO r_tovar (id, code) VALUES (:ID, 'latency')");
    for (int i = 0; i < samples; ++i) {
      int id = statements + 1 + i;
      senderTr.Start();
      insert.SetInt64("ID", id);
      insert.ExecSQL();
      senderTr.Commit();
      auto sent = Clock::now();
      probe.SetInt64("ID", id);
      for (;;) {
        receiverTr.Start();
        probe.Open();
        int64_t seen = probe.Field(0).AsInt64();
        probe.Close();
        receiverTr.Commit();
        if (seen) break;
        if (Clock::now() - sent > std::chrono::seconds(30)) {
          std::fprintf(stderr, "row %d never arrived\n", id);
          return 1;
        }
      }
      latencies.push_back(Seconds(Clock::now() - sent) * 1000.0);
    }
  }
  // Behind an open writer: till A logs a change and keeps its transaction open, till B logs the next one
  // and commits, A ends a moment later; timed from A's end to B's row on receiver 1.
  std::vector<double> afterCommit, afterRollback;
  {
    auto receiver = dbs.Connect(dbs.ReceiverDsns[0]);
    TFbTransaction receiverTr(*receiver);
    TFbQuery probe(*receiver, receiverTr);
    probe.SetSQL("SELECT count(*) FROM r_tovar WHERE id = :ID");
    auto tillA = dbs.Connect(dbs.SenderDsn);
    TFbTransaction tillATr(*tillA);
    TFbQuery tillAInsert(*tillA, tillATr);
    tillAInsert.SetSQL("INSERT INTO r_tovar (id, code) VALUES (:ID, 'till A')");
    const int writerSamples = std::max(1, samples / 4);
    for (int i = 0; i < writerSamples + writerSamples / 5 + 1; ++i) {
      const bool rollBack = i >= writerSamples;
      const int idA = statements + samples + 10 + 2 * i, idB = idA + 1;
      tillATr.Start();
      tillAInsert.SetInt64("ID", idA);
      tillAInsert.ExecSQL();
      senderTr.Start();
      insert.SetInt64("ID", idB);
      insert.ExecSQL();
      senderTr.Commit();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (rollBack)
        tillATr.Rollback();
      else
        tillATr.Commit();
      auto ended = Clock::now();
      probe.SetInt64("ID", idB);
      for (;;) {
        receiverTr.Start();
        probe.Open();
        int64_t seen = probe.Field(0).AsInt64();
        probe.Close();
        receiverTr.Commit();
        if (seen) break;
        if (Clock::now() - ended > std::chrono::seconds(30)) {
          std::fprintf(stderr, "row %d never arrived\n", idB);
          return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      (rollBack ? afterRollback : afterCommit).push_back(Seconds(Clock::now() - ended) * 1000.0);
    }
  }
  worker.reset();

  auto percentileOf = [](std::vector<double>& AValues, double p) {
    std::sort(AValues.begin(), AValues.end());
    return AValues[std::min(AValues.size() - 1, static_cast<std::size_t>(p * AValues.size()))];
  };
  std::sort(latencies.begin(), latencies.end());
  auto percentile = [&](double p) { return percentileOf(latencies, p); };
  const double directRate = statements / Seconds(direct);
  const double pairRate = statements / Seconds(std::max(directPair[0], directPair[1]));
  const double replayRate = statements / Seconds(replay);  // per receiver: the slower one
  std::printf("statements:                   %d\n", statements);
  std::printf("direct, one transaction:      %.0f statements/s (%.2f s)\n", directRate, Seconds(direct));
  std::printf("direct, two receivers at once: %.0f statements/s per receiver (%.2f s, %.2f s)\n", pairRate,
              Seconds(directPair[0]), Seconds(directPair[1]));
  std::printf("direct, a query per statement: %.0f statements/s (%.2f s)\n", statements / Seconds(queries),
              Seconds(queries));
  std::printf("tervik replay, %d receivers:   %.0f statements/s per receiver, %.0f in all (", receivers,
              replayRate, receivers * replayRate);
  for (int r = 0; r < receivers; ++r) std::printf("%s%.2f s", r ? ", " : "", Seconds(replayed[r]));
  std::printf(" from the sender's commit)\n");
  std::printf("ratio replay/direct:          %.2f (goal >= 0.80)\n", replayRate / directRate);
  std::printf("ratio replay/direct at once:  %.2f\n", replayRate / pairRate);
  std::printf(
      "latency commit->visible:      p50 %.1f ms, p99 %.1f ms, max %.1f ms over %d commits "
      "(goals 50 / 200)\n",
      percentile(0.50), percentile(0.99), latencies.back(), samples);
  const double commitP50 = percentileOf(afterCommit, 0.50), commitP99 = percentileOf(afterCommit, 0.99);
  const double rollbackP50 = percentileOf(afterRollback, 0.50), rollbackMax = afterRollback.back();
  std::printf(
      "behind an open writer:        p50 %.1f ms, p99 %.1f ms from its commit to the row visible "
      "(%zu rows)\n",
      commitP50, commitP99, afterCommit.size());
  std::printf(
      "behind a rolled-back writer:  p50 %.1f ms, max %.1f ms from its rollback to the row visible "
      "(%zu rows)\n",
      rollbackP50, rollbackMax, afterRollback.size());
  return 0;
}
