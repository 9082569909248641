// The real tervik program, started as an operator would, keeps two receivers in step with a sender.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/childprocess.h"
#include "tests/support/firebird_fixture.h"
#include "tests/support/httpclient.h"
#include "tests/support/sanitized.h"
#include "tests/support/scratchhome.h"
#include "tests/tervik/replfixture.h"

namespace kovira::tervik {
namespace {

using testing::TReplDatabases;
using testing::WaitUntil;

// A tervik's settings in a scratch home: replicating ADbs's sender, its receivers' connections closed after
// AIdleTimeout idle seconds, its log in the scratch folder too (shown when something fails).
struct TTervikSettings {
  int Port;
  std::string LogPath;
};
TTervikSettings WriteSettings(kovira::testing::TScratchHome& AHome, TReplDatabases& ADbs, int AIdleTimeout) {
  AHome.UnsetAll();
  const std::string dir = AHome.SetFolder("LOCALAPPDATA") + "/Kovira";
  TTervikSettings settings{kovira::testing::FreeTcpPort(),
                           AHome.SetFolder("ProgramData") + "/Kovira/Logs/tervik.log"};
  kovira::testing::WriteFile(
      dir + "/tervik.ini",
      Format("[main]\r\nport=%d\r\napikey=e2e-key\r\nwhitelist=127.0.0.1\r\nlogfile=tervik.log\r\n"
             "\r\n[database]\r\ndsn=%s\r\nuser=SYSDBA\r\npassword=%s\r\nretryinterval=1\r\n"
             "\r\n[remote]\r\nidletimeout=%d\r\n",
             settings.Port, ADbs.SenderDsn, ADbs.Server().Password, AIdleTimeout));
  return settings;
}

TEST(TervikProgramTest, ReplicatesAndAnswersTheReceiversRoute) {
  TReplDatabases dbs(2);
  dbs.InstallReplication({"r_tovar"});
  dbs.RegisterReceiver(0);
  dbs.RegisterReceiver(1);

  kovira::testing::TScratchHome home;
  const TTervikSettings settings = WriteSettings(home, dbs, 30);
  const int port = settings.Port;
  const std::string logPath = settings.LogPath;

  kovira::testing::TChildProcess tervik({kovira::testing::ProgramPath("tervik"), "--run"});
  const std::string url = Format("http://127.0.0.1:%d/api/repl/", port);
  const test::THeaderList key = {{"X-API-KEY", "e2e-key"}};
  ASSERT_TRUE(WaitUntil([&] {
    auto reply = test::Get(url + "status", key);
    return reply.Status == 200 && nlohmann::json::parse(reply.Body)["status"] == "connected";
  })) << (tervik.Output() + kovira::testing::ReadFile(logPath));

  dbs.Exec(dbs.SenderDsn, "INSERT INTO r_tovar (id, code, name) VALUES (1, 'e2e', 'Кава')");
  const char* rows = "SELECT id, code, name FROM r_tovar";
  for (const std::string& receiver : dbs.ReceiverDsns)
    EXPECT_TRUE(WaitUntil([&] { return dbs.Rows(receiver, rows) == std::vector<std::string>{"1|e2e|Кава"}; }))
        << receiver << "\n"
        << (tervik.Output() + kovira::testing::ReadFile(logPath));

  // The counters and the progress follow the receiver's commit, so the row can be there a moment before
  // they are. The progress is the last_id the executors recorded (the one logged statement's id), not the
  // one read at start-up.
  test::THttpClientResult reply;
  EXPECT_TRUE(WaitUntil([&] {
    reply = test::Get(url + "receivers", key);
    if (reply.Status != 200) return false;
    auto receivers = nlohmann::json::parse(reply.Body);
    if (receivers.size() != 2u) return false;
    for (const auto& receiver : receivers)
      if (receiver["status"] != "connected" || receiver["sqlExecuted"] != 1 || receiver["LastID"] != 1)
        return false;
    return true;
  })) << reply.Status
      << " " << reply.Body;
  EXPECT_EQ(dbs.Rows(dbs.SenderDsn, "SELECT last_id FROM rpl_databases ORDER BY id"),
            (std::vector<std::string>{"1", "1"}));

  // The ordered stop ends the executors too, and the program exits cleanly.
  tervik.Signal(SIGTERM);
  int exitCode = -1;
  ASSERT_TRUE(tervik.Wait(std::chrono::seconds(30), &exitCode))
      << (tervik.Output() + kovira::testing::ReadFile(logPath));
  EXPECT_EQ(exitCode, 0) << (tervik.Output() + kovira::testing::ReadFile(logPath));
}

// The resident size of a process in MiB, now and at its peak (the kernel's high-water mark).
struct TResident {
  double Now = -1, Peak = -1;
};
TResident ResidentOf(pid_t APid) {
  TResident resident;
  std::ifstream status("/proc/" + std::to_string(APid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) resident.Now = std::atof(line.c_str() + 6) / 1024;
    if (line.rfind("VmHWM:", 0) == 0) resident.Peak = std::atof(line.c_str() + 6) / 1024;
  }
  return resident;
}

TEST(TervikProgramTest, ABacklogIsReplayedInBoundedMemoryThatIsGivenBack) {
  TReplDatabases dbs(2);
  for (const std::string& receiver : dbs.ReceiverDsns)
    dbs.Exec(receiver, "CREATE TABLE notes (id INTEGER NOT NULL PRIMARY KEY, note VARCHAR(4000))");
  dbs.RegisterReceiver(0);
  dbs.RegisterReceiver(1);

  kovira::testing::TScratchHome home;
  const std::string logPath = WriteSettings(home, dbs, 1).LogPath;
  kovira::testing::TChildProcess tervik({kovira::testing::ProgramPath("tervik"), "--run"});
  auto diagnostics = [&] { return tervik.Output() + kovira::testing::ReadFile(logPath); };
  ASSERT_TRUE(WaitUntil([&] {
    return kovira::testing::ReadFile(logPath).find("Subscribed to database events.") != std::string::npos;
  })) << diagnostics();
  const TResident before = ResidentOf(tervik.Pid());

  // Receivers offline for a while: 40 MB of statements for each of the two, written as the triggers would
  // (fewer where a sanitizer makes the memory figures meaningless).
  constexpr int kRows = kovira::testing::kSanitized ? 2000 : 10000;
  {
    auto db = dbs.Connect(dbs.SenderDsn);
    TFbTransaction tr(*db);
    TFbQuery insert(*db, tr);
    insert.SetSQL("INSERT INTO rpl_log (rpl_sql) VALUES (:SQL)");
    tr.Start();
    for (int id = 1; id <= kRows; ++id) {
      insert.SetString("SQL", Format("INSERT INTO notes (id, note) VALUES (%d, '%s')", id,
                                     std::string(3950, static_cast<char>('a' + id % 26))));
      insert.ExecSQL();
    }
    db->ExecuteImmediate(tr, "EXECUTE BLOCK AS BEGIN POST_EVENT 'replicate'; END");
    tr.Commit();
  }
  ASSERT_TRUE(WaitUntil(
      [&] { return dbs.Int(dbs.SenderDsn, "SELECT min(last_id) FROM rpl_databases") == kRows; }, 120000))
      << diagnostics();
  for (const std::string& receiver : dbs.ReceiverDsns)
    EXPECT_EQ(dbs.Int(receiver, "SELECT count(*) FROM notes"), kRows);

  // Held in memory: a batch per receiver, not the backlog (read whole, it took 80 MiB more here, and kept
  // half of it), and given back once the executors have ended. A sanitizer's allocator keeps freed memory
  // for itself: what the process takes and gives back says nothing then.
  const TResident replayed = ResidentOf(tervik.Pid());
  std::printf("resident: %.0f MiB before, peak %.0f MiB for 2 x %.0f MB of statements\n", before.Now,
              replayed.Peak, kRows * 4.0 / 1000);
  if (!kovira::testing::kSanitized) {
    EXPECT_LT(replayed.Peak - before.Now, 40) << "MiB more at the peak than before the backlog";
    EXPECT_TRUE(WaitUntil([&] { return ResidentOf(tervik.Pid()).Now - before.Now < 16; }, 20000))
        << ResidentOf(tervik.Pid()).Now << " MiB kept after the backlog, " << before.Now << " before";
  }
  tervik.Signal(SIGTERM);
  int exitCode = -1;
  ASSERT_TRUE(tervik.Wait(std::chrono::seconds(30), &exitCode)) << diagnostics();
  EXPECT_EQ(exitCode, 0) << diagnostics();
}

TEST(TervikProgramTest, AFrozenSenderHoldsNeitherTheApiNorTheStop) {
  // The sender's server is the test's own, so that freezing it (SIGSTOP, as a hung host) disturbs no
  // other suite.
  std::unique_ptr<test::TPrivateFirebirdServer> server;
  try {
    server = std::make_unique<test::TPrivateFirebirdServer>();
  } catch (const std::exception& e) {
    GTEST_FAIL() << e.what();
  }
  kovira::testing::TFbServer fb;
  fb.Dir = server->Settings().Dir;
  fb.Port = std::to_string(server->Settings().Port);
  fb.Password = server->Settings().Password;
  TReplDatabases dbs(1, fb);
  dbs.InstallReplication({"r_tovar"});
  dbs.RegisterReceiver(0);

  kovira::testing::TScratchHome home;
  const TTervikSettings settings = WriteSettings(home, dbs, 60);
  const int port = settings.Port;
  const std::string logPath = settings.LogPath;
  kovira::testing::TChildProcess tervik({kovira::testing::ProgramPath("tervik"), "--run"});
  auto diagnostics = [&] { return tervik.Output() + kovira::testing::ReadFile(logPath); };
  const std::string url = Format("http://127.0.0.1:%d/api/repl/", port);
  const test::THeaderList key = {{"X-API-KEY", "e2e-key"}};
  auto senderStatus = [&] {
    auto reply = test::Get(url + "status", key);
    return reply.Status == 200 ? nlohmann::json::parse(reply.Body)["status"].get<std::string>() : "";
  };
  ASSERT_TRUE(WaitUntil([&] { return senderStatus() == "connected"; })) << diagnostics();
  const char* rows = "SELECT id FROM r_tovar ORDER BY id";
  dbs.Exec(dbs.SenderDsn, "INSERT INTO r_tovar (id, code) VALUES (1, 'before')");
  ASSERT_TRUE(WaitUntil([&] { return dbs.Rows(dbs.ReceiverDsns[0], rows).size() == 1; })) << diagnostics();

  using Clock = std::chrono::steady_clock;
  {
    // Thawed at the end of the scope, also when an assertion ends the test part way: the databases are
    // dropped after it.
    test::TFreezeScope frozen(*server);
    // Routes that need the sender answer an error within the service's bound (15 s); the others at once.
    struct {
      const char* Method;
      const char* Route;
    } routes[] = {{"POST", "initialize"}, {"GET", "check/1"}};
    for (const auto& route : routes) {
      auto start = Clock::now();
      auto reply = test::Request(route.Method, url + route.Route, "", key, {5000, 60000});
      EXPECT_EQ(reply.Status, 500) << route.Route << ": " << reply.Body << reply.Error;
      EXPECT_TRUE(nlohmann::json::accept(reply.Body)) << reply.Body;
      EXPECT_LT(Clock::now() - start, std::chrono::seconds(16)) << route.Route;
      auto status = test::Get(url + "receivers", key, {5000, 2000});
      EXPECT_EQ(status.Status, 200) << status.Error;
    }
  }

  // Back again, the sender's changes flow as before.
  dbs.Exec(dbs.SenderDsn, "INSERT INTO r_tovar (id, code) VALUES (2, 'after')");
  EXPECT_TRUE(WaitUntil([&] { return dbs.Rows(dbs.ReceiverDsns[0], rows).size() == 2; }, 40000))
      << diagnostics();
  EXPECT_TRUE(WaitUntil([&] { return senderStatus() == "connected"; })) << diagnostics();

  // A stop while the sender hangs in the middle of the worker's, the executor's and a request's calls: the
  // request gets the database's error and the service ends.
  test::TFreezeScope frozen(*server);
  test::THttpClientResult inFlight;
  std::thread request([&] { inFlight = test::Request("POST", url + "initialize", "", key, {5000, 30000}); });
  // The stop comes once the request is in the service.
  auto initializeRequests = [&] {
    const std::string log = kovira::testing::ReadFile(logPath);
    int count = 0;
    for (std::size_t at = log.find("Incoming request /api/repl/initialize"); at != std::string::npos;
         at = log.find("Incoming request /api/repl/initialize", at + 1))
      ++count;
    return count;
  };
  EXPECT_TRUE(WaitUntil([&] { return initializeRequests() == 2; })) << diagnostics();
  tervik.Signal(SIGTERM);
  int exitCode = -1;
  // Generous: the executors' grace and the process's own exit take seconds on a loaded machine; what the stop
  // must not wait for is longer (an executor's call time-out is 30 s, and the request's is checked below).
  const bool ended = tervik.Wait(std::chrono::seconds(30), &exitCode);
  std::string hung;
  if (!ended) {
    // A failure costs seconds: the request and the teardown end with the process.
    hung = diagnostics();
    tervik.Signal(SIGKILL);
  }
  frozen.Thaw();
  request.join();
  ASSERT_TRUE(ended) << "tervik did not end within 30 s of SIGTERM\n" << hung;
  EXPECT_EQ(exitCode, 0) << diagnostics();
  EXPECT_EQ(inFlight.Status, 500) << inFlight.Body << inFlight.Error;
  // Broken off by the stop, not ended by its own call time-out.
  EXPECT_TRUE(inFlight.Body.find("The database operation was aborted") != std::string::npos ||
              inFlight.Body.find("The service is stopping") != std::string::npos)
      << inFlight.Body;
}

}  // namespace
}  // namespace kovira::tervik
