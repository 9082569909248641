// Replay throughput and latency of tervik's executors against the same statements run directly.
//
// Baseline: the 10,000 logged statements executed in one transaction on a receiver through our Firebird
// layer. Measured: the same 10,000 rows of rpl_log replayed by the database worker to two receivers at
// once (statements per second on each receiver), and the time from a commit on the sender to the row
// being visible on a receiver. Needs the private server of scripts/firebird.sh.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "framework/logger.h"
#include "framework/strutils.h"
#include "tests/tervik/replfixture.h"
#include "tervik/threadsync.h"

using namespace kovira;
using Clock = std::chrono::steady_clock;

static double Seconds(Clock::duration ADuration) { return std::chrono::duration<double>(ADuration).count(); }

int main(int argc, char** argv) {
  const int statements = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int samples = argc > 2 ? std::atoi(argv[2]) : 200;
  if (const char* log = std::getenv("TERVIK_BENCH_LOG")) InitLogger(log);
  kovira::testing::TReplDatabases dbs(3, kovira::testing::TFbServer(), "bench");
  dbs.InstallReplication({"r_tovar"});
  const int receivers = argc > 3 ? std::atoi(argv[3]) : 2;
  for (int i = 0; i < receivers; ++i) dbs.RegisterReceiver(i);

  // Log the statements: one sender transaction, one logged statement per row.
  {
    auto db = dbs.Connect(dbs.SenderDsn);
    TFbTransaction tr(*db);
    TFbQuery query(*db, tr);
    tr.Start();
    query.SetSQL("INSERT INTO r_tovar (id, code, name, group_id, price, created) VALUES (:ID, :CODE, :NAME, 1, :PRICE, '2024-03-01')");
    for (int i = 1; i <= statements; ++i) {
      query.SetInt64("ID", i);
      query.SetString("CODE", Format("%013d", i));
      query.SetString("NAME", Format("Товар №%d «тест»", i));
      query.SetDouble("PRICE", i * 0.25);
      query.ExecSQL();
    }
    tr.Commit();
  }
  auto loadStart = Clock::now();
  std::vector<std::string> logged = dbs.Rows(dbs.SenderDsn, "SELECT rpl_sql FROM rpl_log ORDER BY id");
  Clock::duration load = Clock::now() - loadStart;
  const int64_t lastId = dbs.Int(dbs.SenderDsn, "SELECT max(id) FROM rpl_log");

  // Baseline on the third, unregistered receiver.
  Clock::duration direct;
  {
    auto db = dbs.Connect(dbs.ReceiverDsns[2]);
    TFbTransaction tr(*db);
    TFbQuery query(*db, tr);
    query.SetParamCheck(false);
    auto start = Clock::now();
    tr.Start();
    query.SetSQL("EXECUTE PROCEDURE set_replicating_now('1')");
    query.ExecSQL();
    for (const std::string& sql : logged) {
      query.SetSQL(sql);
      query.ExecSQL();
    }
    tr.Commit();
    direct = Clock::now() - start;
  }

  // Replay: the worker finds both receivers behind at connection and starts their executors.
  TSharedAppContext context;
  TReplicationSettings settings;
  settings.Dsn = dbs.SenderDsn;
  settings.User = "SYSDBA";
  settings.Password = dbs.Server().Password;
  settings.RetryInterval = 1;
  settings.IdleTimeout = 600;
  auto start = Clock::now();
  auto worker = CreateThread<TDBWorkerThread>(context, settings);
  bool done = kovira::testing::WaitUntil(
      [&] { return dbs.Int(dbs.SenderDsn, "SELECT min(last_id) FROM rpl_databases") == lastId; }, 600000);
  Clock::duration replay = Clock::now() - start;
  if (!done) {
    std::fprintf(stderr, "replay did not finish\n");
    return 1;
  }

  // Latency: one row per commit on the sender, polled for on receiver 1.
  std::vector<double> latencies;
  {
    auto sender = dbs.Connect(dbs.SenderDsn);
    TFbTransaction senderTr(*sender);
    TFbQuery insert(*sender, senderTr);
    auto receiver = dbs.Connect(dbs.ReceiverDsns[0]);
    TFbTransaction receiverTr(*receiver);
    TFbQuery probe(*receiver, receiverTr);
    probe.SetSQL("SELECT count(*) FROM r_tovar WHERE id = :ID");
    for (int i = 0; i < samples; ++i) {
      int id = statements + 1 + i;
      senderTr.Start();
      insert.SetSQL("INSERT INTO r_tovar (id, code) VALUES (:ID, 'latency')");
      insert.SetInt64("ID", id);
      insert.ExecSQL();
      senderTr.Commit();
      auto committed = Clock::now();
      probe.SetInt64("ID", id);
      for (;;) {
        receiverTr.Start();
        probe.Open();
        int64_t seen = probe.Field(0).AsInt64();
        probe.Close();
        receiverTr.Commit();
        if (seen) break;
        if (Clock::now() - committed > std::chrono::seconds(30)) {
          std::fprintf(stderr, "row %d never arrived\n", id);
          return 1;
        }
      }
      latencies.push_back(Seconds(Clock::now() - committed) * 1000.0);
    }
  }
  worker.reset();

  std::sort(latencies.begin(), latencies.end());
  auto percentile = [&](double p) { return latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(p * latencies.size()))]; };
  double directRate = statements / Seconds(direct);
  double replayRate = statements / Seconds(replay);  // per receiver; both receivers ran at the same time
  std::printf("statements:                 %d\n", statements);
  std::printf("direct, one transaction:    %.0f statements/s (%.2f s)\n", directRate, Seconds(direct));
  std::printf("tervik replay, %d receivers: %.0f statements/s per receiver, %.0f in all (%.2f s)\n", receivers,
              replayRate, receivers * replayRate, Seconds(replay));
  std::printf("reading the log once:        %.2f s\n", Seconds(load));
  std::printf("ratio replay/direct:        %.2f (goal >= 0.80)\n", replayRate / directRate);
  std::printf("latency commit->visible:    p50 %.1f ms, p99 %.1f ms, max %.1f ms over %d commits (goals 50 / 200)\n",
              percentile(0.50), percentile(0.99), latencies.back(), samples);
  return 0;
}
