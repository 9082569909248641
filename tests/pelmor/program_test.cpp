// The built pelmor executable, started with --run as an operator would, on a fresh demo database.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/pelmor/pelmordb.h"
#include "tests/support/childprocess.h"
#include "tests/support/httpclient.h"
#include "tests/support/scratchhome.h"

namespace kovira::pelmor {
namespace {

using namespace std::chrono_literals;
using ordered_json = nlohmann::ordered_json;

// Written into each test's ini and sent as X-API-KEY on every request.
const char kKey[] = "pelmor-e2e-key";

// Starts the built binary against a fresh demo database. It checks reads and a write on both
// resources and the status report, then stops the binary with SIGTERM and checks its exit code and
// the order of its shutdown lines.
TEST(PelmorProgramTest, ServesBothResourcesFromItsConfigurationAndStopsInOrder) {
  testing::TPelmorTestDb db;
  testing::TScratchHome home;
  // The ini is read from LOCALAPPDATA/Kovira, and the log lands under ProgramData/Kovira/Logs, as
  // the path read back below shows.
  const std::string local = home.SetFolder("LOCALAPPDATA");
  home.SetFolder("APPDATA");
  home.SetFolder("ProgramData");
  // A port free at this moment, written into the ini so the child listens on it.
  const int port = testing::FreeTcpPort();
  testing::WriteFile(
      local + "/Kovira/pelmor.ini",
      "[main]\r\nport=" + std::to_string(port) + "\r\napikey=" + kKey +
          "\r\nwhitelist=127.0.0.1\r\nlogfile=pelmor.log\r\n\r\n[database]\r\ndsn=" + db.Dsn() +
          "\r\nuser=SYSDBA\r\npassword=" + test::TFbServerSettings::FromEnvironment().Password +
          "\r\nretryinterval=1\r\n");

  auto child = std::make_unique<testing::TChildProcess>(
      std::vector<std::string>{std::string(KOVIRA_BINARY_DIR) + "/pelmor/pelmor", "--run"});
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  const test::THeaderList key = {{"X-API-KEY", kKey}};
  // Polling until an authenticated request answers 200 covers both the server start and the first
  // database connection.
  ASSERT_TRUE(testing::WaitUntil([&] { return test::Get(url + "/api/contragents", key).Status == 200; }, 15s))
      << child->Output();

  // Three contragents come from the demo script, and the category posted here is read back as id 4
  // with parent 1.
  EXPECT_EQ(ordered_json::parse(test::Get(url + "/api/contragents", key).Body).size(), 3u);
  EXPECT_EQ(ordered_json::parse(test::Get(url + "/api/categories/1", key).Body)["NAME"], "Продукти");
  EXPECT_EQ(test::Request("POST", url + "/api/categories", R"({"NAME":"Овочі","PARENT_ID":1})", key).Body,
            R"({"status":"ok"})");
  EXPECT_EQ(ordered_json::parse(test::Get(url + "/api/categories/4", key).Body)["PARENT_ID"], 1);

  ordered_json status = ordered_json::parse(test::Get(url + "/api/status", key).Body);
  ASSERT_TRUE(status["workers"].is_array()) << status.dump();
  // connected ends true only if the DBWorker entry reports status OK and message Connected.
  bool connected = false;
  for (const ordered_json& worker : status["workers"])
    if (worker["workerName"] == "DBWorker")
      connected = worker["status"] == "OK" && worker["statusMessage"] == "Connected";
  EXPECT_TRUE(connected) << status.dump();

  // SIGTERM asks for an orderly stop; exit code 0 shows it completed.
  child->Signal(SIGTERM);
  int code = -1;
  ASSERT_TRUE(child->Wait(15s, &code)) << child->Output();
  EXPECT_EQ(code, 0) << child->Output();

  const std::string log = testing::ReadFile(home.Root() + "/ProgramData/Kovira/Logs/pelmor.log");
  EXPECT_NE(log.find("Connected to database: " + db.Dsn()), std::string::npos) << log;
  // The first occurrence of each line is compared: the HTTP server stop must come before the DB
  // worker stop, and that before the worker's end.
  const std::size_t http = log.find("Stopping HTTP server from worker thread");
  const std::size_t worker = log.find("Stopping DB worker thread");
  const std::size_t ended = log.find("Worker thread terminated");
  EXPECT_TRUE(http != std::string::npos && http < worker && worker < ended && ended != std::string::npos)
      << log;
}

// A database server that stops answering (frozen with SIGSTOP, as on a hung host) while pelmor serves it:
// requests answer an error within pelmor's bound, the rest of the API answers at once, pelmor serves again
// once the server is back, and a stop ends within 5 s even with a request held by the frozen server.
TEST(PelmorProgramTest, AFrozenDatabaseHoldsNeitherRequestsNorTheStop) {
  // A private server that the test can freeze and thaw; if it cannot start, the test fails with
  // the reason.
  std::unique_ptr<test::TPrivateFirebirdServer> server;
  try {
    server = std::make_unique<test::TPrivateFirebirdServer>();
  } catch (const std::exception& E) {
    GTEST_FAIL() << E.what();
  }
  testing::TPelmorTestDb db(server->Settings());
  // Thaws the server on every way out of the test, so a failed assertion does not leave it frozen;
  // errors from Thaw are swallowed because a destructor must not throw.
  struct TThawAtEnd {
    test::TPrivateFirebirdServer& Server;
    ~TThawAtEnd() {
      try {
        Server.Thaw();
      } catch (const std::exception&) {
      }
    }
  } thaw{*server};
  testing::TScratchHome home;
  const std::string local = home.SetFolder("LOCALAPPDATA");
  home.SetFolder("APPDATA");
  home.SetFolder("ProgramData");
  const int port = testing::FreeTcpPort();
  testing::WriteFile(
      local + "/Kovira/pelmor.ini",
      "[main]\r\nport=" + std::to_string(port) + "\r\napikey=" + kKey +
          "\r\nwhitelist=127.0.0.1\r\nlogfile=pelmor.log\r\n\r\n[database]\r\ndsn=" + db.Dsn() +
          "\r\nuser=SYSDBA\r\npassword=" + server->Settings().Password + "\r\nretryinterval=1\r\n");
  testing::TChildProcess child({std::string(KOVIRA_BINARY_DIR) + "/pelmor/pelmor", "--run"});
  const std::string logPath = home.Root() + "/ProgramData/Kovira/Logs/pelmor.log";
  // Child output followed by the log, printed when an assertion fails.
  auto diagnostics = [&] { return child.Output() + testing::ReadFile(logPath); };
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  const test::THeaderList key = {{"X-API-KEY", kKey}};
  ASSERT_TRUE(
      testing::WaitUntil([&] { return test::Get(url + "/api/contragents/1", key).Status == 200; }, 15s))
      << diagnostics();

  using Clock = std::chrono::steady_clock;
  server->Freeze();
  const Clock::time_point start = Clock::now();
  // Sent while the server is frozen: pelmor must give up on the database and answer 500 with the
  // generic error body.
  test::THttpClientResult held = test::Get(url + "/api/contragents/1", key, {5000, 60000});
  EXPECT_EQ(held.Status, 500) << held.Body << held.Error;
  // Parsing without exceptions turns a non-JSON body into a failed check instead of a thrown
  // error.
  const ordered_json heldBody = ordered_json::parse(held.Body, nullptr, false);
  EXPECT_TRUE(heldBody.is_object() && heldBody.value("error", "") == "Internal server error") << held.Body;
  EXPECT_LT(Clock::now() - start, 16s);  // 5 s for the connection and 10 s for the call at most
  // /api/status must answer 200 right after a request was held by the frozen database.
  const test::THttpClientResult status = test::Get(url + "/api/status", key, {5000, 2000});
  EXPECT_EQ(status.Status, 200) << status.Error;

  server->Thaw();
  // After Thaw pelmor has to reconnect; retryinterval=1 in the ini keeps its attempts frequent.
  EXPECT_TRUE(
      testing::WaitUntil([&] { return test::Get(url + "/api/contragents/1", key).Status == 200; }, 30s))
      << diagnostics();

  server->Freeze();
  test::THttpClientResult inFlight;
  // Sent while the server is frozen again; 1.5 s later the request is still held when SIGTERM
  // arrives.
  std::thread request([&] { inFlight = test::Get(url + "/api/contragents", key, {5000, 60000}); });
  std::this_thread::sleep_for(1500ms);
  const Clock::time_point stopAsked = Clock::now();
  child.Signal(SIGTERM);
  int code = -1;
  const bool ended = child.Wait(30s, &code);
  // Joined before the assertions, so inFlight is final and the thread cannot outlive what it
  // captures.
  request.join();
  ASSERT_TRUE(ended) << diagnostics();
  // Timed from the signal: the stop must not wait for the held database call.
  EXPECT_LT(Clock::now() - stopAsked, 5s) << diagnostics();
  EXPECT_EQ(code, 0) << diagnostics();
  // The held request is answered with 500 rather than dropped.
  EXPECT_EQ(inFlight.Status, 500) << inFlight.Body << inFlight.Error;
  const std::string log = testing::ReadFile(logPath);
  const std::size_t http = log.find("Stopping HTTP server from worker thread");
  const std::size_t worker = log.find("Stopping DB worker thread");
  const std::size_t ended_line = log.find("Worker thread terminated");
  EXPECT_TRUE(http != std::string::npos && http < worker && worker < ended_line &&
              ended_line != std::string::npos)
      << log;
}

}  // namespace
}  // namespace kovira::pelmor
