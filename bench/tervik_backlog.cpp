// Memory of the tervik program while it replays a backlog, as a shop sees it after a receiver was offline.
//
// The program runs as an operator starts it (its own process, a scratch configuration) against a sender
// and receivers on the private server of scripts/firebird.sh. Once it is connected and idle, one sender
// transaction logs ROWS statements of TEXT characters each (written into rpl_log as the triggers would,
// so that the backlog is exactly the size asked for) and posts "replicate". Measured, per round: the
// resident size before the backlog, its peak while the backlog is replayed (sampled every 10 ms; the
// kernel's high-water mark for the first round), and the resident size once every receiver has caught up
// and its executor has ended. Rounds are repeated on the same process: memory kept after one backlog
// shows as a higher start of the next.
//
// TERVIK_BENCH_LOG names a file that gets a copy of the program's log at the end.
//
// Usage: bench_tervik_backlog [ROWS [RECEIVERS [TEXT [ROUNDS [KEYS [TERVIK]]]]]]
//        (defaults 40000, 3, 4000, 2, ROWS, the tervik built beside this benchmark). The statements write
//        rows with KEYS different keys, each round over again: as many keys as rows is a backlog of new
//        rows; fewer keys keep the receivers small, but each batch then changes the same rows again.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "framework/base/strutils.h"
#include "tests/support/childprocess.h"
#include "tests/support/httpclient.h"
#include "tests/support/scratchhome.h"
#include "tests/tervik/replfixture.h"

using namespace kovira;
using Clock = std::chrono::steady_clock;

namespace {

// A line of /proc/PID/status in MiB ("VmRSS", "VmHWM"); -1 when the process is gone.
double StatusMiB(pid_t APid, const std::string& AKey) {
  std::ifstream in("/proc/" + std::to_string(APid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, AKey.size() + 1, AKey + ":") == 0)
      return std::atof(line.c_str() + AKey.size() + 1) / 1024;
  }
  return -1;
}

double Seconds(Clock::duration ADuration) { return std::chrono::duration<double>(ADuration).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 40000;
  const int receivers = argc > 2 ? std::atoi(argv[2]) : 3;
  const int textChars = argc > 3 ? std::atoi(argv[3]) : 4000;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 2;
  const int keys = argc > 5 ? std::atoi(argv[5]) : rows;
  const std::string program = argc > 6 ? argv[6] : kovira::testing::ProgramPath("tervik");
  constexpr int kIdleTimeout = 2;

  kovira::testing::TReplDatabases dbs(receivers, kovira::testing::TFbServer(), "backlog");
  for (const std::string& receiver : dbs.ReceiverDsns)
    dbs.Exec(receiver, Format("CREATE TABLE bench_notes (id INTEGER NOT NULL PRIMARY KEY, note VARCHAR(%d))",
                              textChars));
  for (int i = 0; i < receivers; ++i) dbs.RegisterReceiver(i);

  kovira::testing::TScratchHome home;
  home.UnsetAll();
  const std::string dir = home.SetFolder("LOCALAPPDATA") + "/Kovira";
  const std::string logPath = home.SetFolder("ProgramData") + "/Kovira/Logs/tervik.log";
  const int port = kovira::testing::FreeTcpPort();
  kovira::testing::WriteFile(
      dir + "/tervik.ini",
      Format("[main]\r\nport=%d\r\napikey=bench\r\nwhitelist=127.0.0.1\r\nlogfile=tervik.log\r\n"
             "\r\n[database]\r\ndsn=%s\r\nuser=SYSDBA\r\npassword=%s\r\nretryinterval=1\r\n"
             "\r\n[remote]\r\nidletimeout=%d\r\n",
             port, dbs.SenderDsn, dbs.Server().Password, kIdleTimeout));
  kovira::testing::TChildProcess tervik({program, "--run"});
  auto logHas = [&](const std::string& AText) {
    return kovira::testing::ReadFile(logPath).find(AText) != std::string::npos;
  };
  if (!kovira::testing::WaitUntil([&] { return logHas("Subscribed to database events."); }, 30000)) {
    std::fprintf(stderr, "tervik did not connect:\n%s\n", kovira::testing::ReadFile(logPath).c_str());
    return 1;
  }

  // Progress is read on one open connection: a new attachment per poll would load the server under test.
  auto monitor = dbs.Connect(dbs.SenderDsn);
  TFbTransaction monitorTr(*monitor);
  TFbQuery progress(*monitor, monitorTr);
  progress.SetSQL("SELECT min(last_id) FROM rpl_databases");
  TFbQuery remaining(*monitor, monitorTr);
  // Rarely: a look at the log takes part in the clean-up of the rows it passes.
  remaining.SetSQL("SELECT count(*) FROM rpl_log");
  auto readOne = [&](TFbQuery& AQuery) {
    monitorTr.Start();
    AQuery.Open();
    int64_t value = AQuery.Field(0).AsInt64();
    AQuery.Close();
    monitorTr.Commit();
    return value;
  };
  auto slowest = [&] { return readOne(progress); };
  auto logRows = [&] { return readOne(remaining); };
  // Executors in the service's status: each leaves it when it ends, whatever ended it.
  auto liveExecutors = [&] {
    auto reply = test::Get(Format("http://127.0.0.1:%d/api/status", port), {{"X-API-KEY", "bench"}});
    if (reply.Status != 200) return -1;
    int count = 0;
    for (const auto& worker : nlohmann::json::parse(reply.Body)["workers"])
      count += worker["workerName"].get<std::string>().rfind("Executor-", 0) == 0;
    return count;
  };

  std::mt19937 random(42);
  const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ";
  std::printf("tervik: %s\nbacklog: %d rows of %d characters over %d keys, %d receivers\n", program.c_str(),
              rows, textChars, keys, receivers);
  for (int round = 1; round <= rounds; ++round) {
    const double before = StatusMiB(tervik.Pid(), "VmRSS");
    auto sender = dbs.Connect(dbs.SenderDsn);
    TFbTransaction tr(*sender);
    TFbQuery insert(*sender, tr);
    insert.SetSQL("INSERT INTO rpl_log (rpl_sql) VALUES (:SQL) RETURNING id");
    tr.Start();
    int64_t lastId = 0;
    double sqlBytes = 0;
    for (int i = 0; i < rows; ++i) {
      std::string text(static_cast<std::size_t>(textChars), ' ');
      for (char& c : text) c = letters[random() % letters.size()];
      std::string sql = Format("UPDATE OR INSERT INTO bench_notes (id, note) VALUES (%d, '%s') MATCHING (id)",
                               i % keys + 1, text);
      sqlBytes += static_cast<double>(sql.size());
      insert.SetString("SQL", sql);
      insert.ExecSQL();
      lastId = insert.Field(0).AsInt64();
    }
    sender->ExecuteImmediate(tr, "EXECUTE BLOCK AS BEGIN POST_EVENT 'replicate'; END");
    tr.Commit();
    const auto committed = Clock::now();

    double peak = before;
    auto sample = [&] { peak = std::max(peak, StatusMiB(tervik.Pid(), "VmRSS")); };
    auto nextProgressCheck = Clock::now();
    Clock::duration replay{};
    for (;;) {
      sample();
      if (Clock::now() >= nextProgressCheck) {
        if (slowest() >= lastId) {
          replay = Clock::now() - committed;
          break;
        }
        nextProgressCheck = Clock::now() + std::chrono::milliseconds(100);
      }
      if (Clock::now() - committed > std::chrono::minutes(30) || !tervik.Running()) {
        std::fprintf(stderr, "the backlog was not replayed:\n%s\n", tervik.Output().c_str());
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Every executor of the round ends after its idle time-out; what the process holds then stays. The log
    // is cleaned up behind the receivers meanwhile: part of the work, timed as well.
    const auto drained = Clock::now();
    Clock::duration trimmed{};
    auto nextLook = Clock::now();
    while (Clock::now() - drained < std::chrono::seconds(120)) {
      sample();
      if (trimmed == Clock::duration::zero() && Clock::now() >= nextLook) {
        if (logRows() == 0) trimmed = Clock::now() - committed;
        nextLook = Clock::now() + std::chrono::seconds(1);
      }
      if (trimmed != Clock::duration::zero() && liveExecutors() == 0) break;
      if (trimmed == Clock::duration::zero() && liveExecutors() == 0 &&
          Clock::now() - drained > std::chrono::seconds(10))
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const int64_t left = logRows();
    if (left == 0 && trimmed == Clock::duration::zero()) trimmed = Clock::now() - committed;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double after = StatusMiB(tervik.Pid(), "VmRSS");
    if (round == 1) peak = std::max(peak, StatusMiB(tervik.Pid(), "VmHWM"));
    const double sqlMiB = sqlBytes / (1024 * 1024);
    std::printf(
        "round %d: %.1f MiB of SQL; RSS before %.0f MiB, peak %.0f MiB (%.2f times the SQL), after drain "
        "%.0f MiB; replayed in %.1f s (%.0f rows/s per receiver), %s\n",
        round, sqlMiB, before, peak, peak / sqlMiB, after, Seconds(replay), rows / Seconds(replay),
        left == 0 ? Format("log cleaned up after %.1f s", Seconds(trimmed)).c_str()
                  : Format("%lld rows left in the log", static_cast<long long>(left)).c_str());
    std::fflush(stdout);
  }
  tervik.Signal(SIGTERM);
  // The program's log goes with the scratch folder; TERVIK_BENCH_LOG keeps a copy.
  struct TKeepLog {
    std::string From;
    ~TKeepLog() {
      if (const char* to = std::getenv("TERVIK_BENCH_LOG"))
        kovira::testing::WriteFile(to, kovira::testing::ReadFile(From));
    }
  } keepLog{logPath};
  int exitCode = -1;
  if (!tervik.Wait(std::chrono::seconds(30), &exitCode) || exitCode != 0) {
    std::fprintf(stderr, "tervik did not stop cleanly (%d)\n", exitCode);
    return 1;
  }
  return 0;
}
