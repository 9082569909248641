// The replication routes of the API thread, over HTTP on 127.0.0.1, with the database worker connected to
// real databases; and the set-up and history check behind them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "framework/logger.h"
#include "tervik/tervikconfig.h"
#include "tervik/threadapi.h"
#include "tervik/threadsync.h"
#include "tests/support/httpclient.h"
#include "tests/support/scratchhome.h"
#include "tests/tervik/replfixture.h"

namespace kovira::tervik {
namespace {

using testing::TReplDatabases;
using testing::WaitUntil;
using json = nlohmann::ordered_json;

// The key written into tervik.ini and sent by Call unless a test passes another;
// EveryRouteWantsTheExactKey sends near misses of this exact text.
constexpr const char* kApiKey = "Key-1";

class ReplApiTest : public ::testing::Test {
 protected:
  // The configuration is written once for the whole suite, before Config() is first called; the
  // port comes from FreeTcpPort, and the whitelist admits only the loopback address that Call
  // uses.
  static void SetUpTestSuite() {
    // One configuration per process, as in the service: a free port and an API key.
    static kovira::testing::TScratchHome home;
    // The scratch home is a function-level static, so its folder lasts for every test in the
    // process, not just until this function returns.
    std::string dir = home.SetFolder("LOCALAPPDATA") + "/Kovira";
    kovira::testing::WriteFile(dir + "/tervik.ini",
                               Format("[main]\r\nport=%d\r\napikey=%s\r\nwhitelist=127.0.0.1\r\n"
                                      "logfile=tervik-api-test.log\r\n",
                                      kovira::testing::FreeTcpPort(), kApiKey));
    Config();
    InitLogger("/tmp/tervik_replapi_test.log");
  }

  // The steps run in a fixed order: the worker must be connected and must hold every registered
  // receiver before the API starts, and ActivePort must be non-zero before Call can build a URL.
  // Each test creates its databases before calling this.
  void Start(TReplDatabases& ADbs) {
    TReplicationSettings settings;
    settings.Dsn = ADbs.SenderDsn;
    settings.User = "SYSDBA";
    settings.Password = ADbs.Server().Password;
    // A worker that cannot connect tries again after about a second, so a slow server start does
    // not outlast WaitUntil.
    settings.RetryInterval = 1;
    FWorker = CreateThread<TDBWorkerThread>(FContext, settings);
    ASSERT_TRUE(WaitUntil([&] { return json::parse(FWorker->StatusJSON())["status"] == "connected"; }));
    // The worker says it is connected before it has read its receivers, which the routes answer from.
    const auto registered =
        static_cast<size_t>(ADbs.Int(ADbs.SenderDsn, "SELECT count(*) FROM rpl_databases"));
    ASSERT_TRUE(WaitUntil([&] { return FWorker->Receivers().size() == registered; }));
    // The server gets a raw pointer to the worker and the address of FContext, so both must
    // outlive it; TearDown and the restart in CheckShowsEachReceiversEditList reset FApi first for
    // that reason.
    FApi = CreateThread<THttpServerThread>(FWorker.get(), &FContext, Config().ApiKey);
    ASSERT_TRUE(WaitUntil([&] { return FApi->ActivePort() != 0; }));
  }
  // FApi is null when Start stopped before creating it. StopServer followed by WaitFor makes sure
  // the thread has ended before its object is destroyed.
  void TearDown() override {
    if (FApi) {
      FApi->StopServer();
      FApi->WaitFor();
    }
    FApi.reset();
    FWorker.reset();
  }

  // An empty AKey sends no X-API-KEY header at all, which is how the "API token required" case is
  // reached.
  test::THttpClientResult Call(const std::string& AMethod, const std::string& APath,
                               const std::string& AKey = kApiKey) {
    test::THeaderList headers;
    if (!AKey.empty()) headers.emplace_back("X-API-KEY", AKey);
    return test::Request(
        AMethod, Format("http://127.0.0.1:%d%s", static_cast<int>(FApi->ActivePort()), APath), "", headers);
  }

  TSharedAppContext FContext;
  std::unique_ptr<TDBWorkerThread> FWorker;
  std::unique_ptr<THttpServerThread> FApi;
};

TEST_F(ReplApiTest, RoutesAnswerWithTheWorkersDocuments) {
  TReplDatabases dbs(1);
  dbs.RegisterReceiver(0);
  Start(dbs);

  // Each reply must parse as JSON, even a 404 whose body is not compared. "abc" matches no route
  // (404), while 99999999999 is digits but above 2147483647, so the route rejects it with 400
  // rather than looking it up.
  struct {
    const char* Method;
    const char* Path;
    long Status;
    const char* Body;  // exact body, or empty to skip
  } cases[] = {
      {"GET", "/api/repl/check_all", 200, R"({"status":"to be implemented"})"},
      {"POST", "/api/repl/check_all", 404, ""},
      {"GET", "/api/repl/check/abc", 404, ""},
      {"GET", "/api/repl/check/99999999999", 400, R"({"error":"Invalid ID parameter"})"},
      {"GET", "/api/repl/receiver/99999999999", 400, R"({"error":"Invalid ID parameter"})"},
      {"GET", "/api/repl/receiver/7", 404, R"({"error":"Receiver 7 not found"})"},
  };
  for (const auto& c : cases) {
    auto reply = Call(c.Method, c.Path);
    EXPECT_EQ(reply.Status, c.Status) << c.Method << " " << c.Path << " " << reply.Body;
    if (*c.Body) {
      EXPECT_EQ(reply.Body, c.Body) << c.Path;
    }
    EXPECT_TRUE(json::accept(reply.Body)) << c.Path << ": " << reply.Body;
  }

  // ordered_json keeps key order, so comparing dumps checks key order as well as values. The
  // expected object is parsed and dumped the same way, which removes any spacing differences. A
  // receiver with nothing replayed yet shows LastID 0, "disconnected" and zero counters.
  auto receivers = Call("GET", "/api/repl/receivers");
  ASSERT_EQ(receivers.Status, 200);
  json list = json::parse(receivers.Body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].dump(), json::parse(Format(R"({"ID":1,"DBName":"%s","LastID":0,"status":"disconnected",)"
                                               R"("execCalls":0,"sqlExecuted":0})",
                                               dbs.ReceiverDsns[0]))
                                .dump());
  // Leading zeros are accepted: "0001" resolves to receiver 1. The reply wraps the same object as
  // the list entry under "receiver", beside a lower-case "id".
  auto one = Call("GET", "/api/repl/receiver/0001");
  EXPECT_EQ(one.Status, 200);
  EXPECT_EQ(one.Body, R"({"id":1,"receiver":)" + list[0].dump() + "}");

  json status = json::parse(Call("GET", "/api/repl/status").Body);
  EXPECT_EQ(status["status"], "connected");
  EXPECT_EQ(status["startupTimestamp"], FormatDateTime(FContext.StartTime));

  // The overall status lists every registered worker; for the database worker, the device fields
  // must be absent and statusMessage present.
  json overall = json::parse(Call("GET", "/api/status").Body);
  ASSERT_FALSE(overall["workers"].empty());
  for (const auto& worker : overall["workers"]) {
    EXPECT_FALSE(worker.contains("device")) << worker.dump();
    EXPECT_FALSE(worker.contains("deviceType"));
    EXPECT_FALSE(worker.contains("deviceSubtype"));
    EXPECT_TRUE(worker.contains("statusMessage"));
  }
}

// The key is compared exactly: a change of case ("key-1") or a trailing space ("Key-1 ") is
// refused like a wrong key, on the replication routes and on /api/status alike.
TEST_F(ReplApiTest, EveryRouteWantsTheExactKey) {
  TReplDatabases dbs(0);
  Start(dbs);
  struct {
    const char* Key;
    const char* Error;
  } cases[] = {
      {"", "API token required"}, {"key-1", "API key does not match"}, {"Key-1 ", "API key does not match"}};
  for (const char* path : {"/api/repl/receivers", "/api/status"}) {
    for (const auto& c : cases) {
      auto reply = Call("GET", path, c.Key);
      EXPECT_EQ(reply.Status, 401) << path << " key '" << c.Key << "'";
      EXPECT_EQ(json::parse(reply.Body)["error"], c.Error);
    }
  }
}

// Both calls answer 201; only the body tells whether anything was done. The bodies are compared as
// exact strings, so their differing spacing matters. The second call leaves rpl_tables at 36 rows.
TEST_F(ReplApiTest, InitializeFillsTheListOnceAndInstallsTriggers) {
  TReplDatabases dbs(0);
  Start(dbs);
  auto first = Call("POST", "/api/repl/initialize");
  EXPECT_EQ(first.Status, 201);
  EXPECT_EQ(first.Body, R"({"status":"ok", "message":"Replication initialised"})");
  auto rows = dbs.Rows(dbs.SenderDsn, "SELECT table_name, rpl_allfields, is_docheader FROM rpl_tables");
  ASSERT_EQ(rows.size(), 36u);
  EXPECT_EQ(rows.front(), "cr_group_tags|1|0");
  EXPECT_EQ(rows[5], "inc_delivery|1|1");
  EXPECT_EQ(rows.back(), "tag_values|1|0");
  EXPECT_EQ(dbs.Int(dbs.SenderDsn, "SELECT count(*) FROM rpl_tables WHERE is_docheader = 1"), 11);
  // The fixture holds four of the listed tables; each got its logging trigger.
  EXPECT_EQ(dbs.Rows(dbs.SenderDsn,
                     "SELECT trim(rdb$trigger_name) FROM rdb$triggers "
                     "WHERE rdb$trigger_name STARTING 'RPL$' ORDER BY 1"),
            (std::vector<std::string>{"RPL$OUT_CHECK", "RPL$R_GROUPS", "RPL$R_TOVAR", "RPL$TAG_NAMES"}));

  auto second = Call("POST", "/api/repl/initialize");
  EXPECT_EQ(second.Status, 201);
  EXPECT_EQ(second.Body, R"({"status": "warning", "message": "Replication is already initialized"})");
  EXPECT_EQ(dbs.Int(dbs.SenderDsn, "SELECT count(*) FROM rpl_tables"), 36);
}

// The procedure's message holds a double quote and a line feed; the 500 body must still parse as
// JSON and carry that text after the "EFbError - " prefix.
TEST_F(ReplApiTest, InitializeErrorIsValidJsonAndKeepsTheRows) {
  TReplDatabases dbs(0);
  // An RPL_INSTALL that fails with a message holding a quote and a line break.
  dbs.RunScript(
      dbs.SenderDsn,
      "CREATE EXCEPTION rpl_broken 'broken';\nSET TERM ^ ;\n"
      "CREATE OR ALTER PROCEDURE RPL_INSTALL AS BEGIN\n"
      "  EXCEPTION rpl_broken 'install \"failed\"' || ASCII_CHAR(10) || 'here';\nEND^\nSET TERM ; ^\n");
  Start(dbs);
  auto reply = Call("POST", "/api/repl/initialize");
  EXPECT_EQ(reply.Status, 500);
  ASSERT_TRUE(json::accept(reply.Body)) << reply.Body;
  json body = json::parse(reply.Body);
  EXPECT_EQ(body["status"], "error");
  std::string message = body["message"];
  EXPECT_TRUE(StartsWith(message, "EFbError - ")) << message;
  EXPECT_NE(message.find("install \"failed\""), std::string::npos) << message;
  // The list went in before the procedure ran: later calls only warn.
  EXPECT_EQ(dbs.Int(dbs.SenderDsn, "SELECT count(*) FROM rpl_tables"), 36);
  EXPECT_EQ(Call("POST", "/api/repl/initialize").Body,
            R"({"status": "warning", "message": "Replication is already initialized"})");
}

// Tovar 42 has rows a and b on the sender. Receiver 1 has both, so its length is 2, its distance 0
// and it has no operations. Receiver 2 has only a, so its length is 1 and its distance 1, and its
// operation text is "delete " followed by row b. Row "other" is tovar 43, so it counts for
// neither.
TEST_F(ReplApiTest, CheckShowsEachReceiversEditList) {
  TReplDatabases dbs(2);
  dbs.RegisterReceiver(0);
  dbs.RegisterReceiver(1);
  const std::string insert =
      "INSERT INTO m_tovar (id, tovar_id, tovar_code, date_op, amount, pos_id, doc_id, doc_type, "
      "snd_storage, "
      "rcv_storage) VALUES ";
  const std::string a = "(1, 42, 'Хліб', '2024-03-01', 2.5, 1, 10, 'in', '', 'Склад')";
  const std::string b = "(2, 42, 'Хліб', '2024-03-02', -1, 2, 11, 'out', 'Склад', '')";
  const std::string other = "(3, 43, 'x', '2024-03-01', 1, 1, 1, 'in', '', '')";
  dbs.ExecAll(dbs.SenderDsn, {insert + a, insert + b, insert + other});
  dbs.ExecAll(dbs.ReceiverDsns[0], {insert + a, insert + b});
  dbs.ExecAll(dbs.ReceiverDsns[1], {insert + a});
  Start(dbs);

  // "0042" resolves to 42, as "0001" did for receivers; lengths and distances come back as JSON
  // strings, not numbers.
  auto reply = Call("GET", "/api/repl/check/0042");
  ASSERT_EQ(reply.Status, 200) << reply.Body;
  const std::string rowB =
      R"({"tovar_id":42,"tovar_code":"Хліб","date_op":"2024-03-02","amount":"-1","pos_id":2,"doc_id":11,)"
      R"("doc_type":"out","snd_storage":"Склад","rcv_storage":""})";
  json expected = {
      {"status", "ok"},
      {"sender_length", "2"},
      {"receivers",
       {{{"receiver_name", dbs.ReceiverDsns[0]}, {"length", "2"}, {"distance", "0"}, {"operations", ""}},
        {{"receiver_name", dbs.ReceiverDsns[1]},
         {"length", "1"},
         {"distance", "1"},
         {"operations", "delete " + rowB}}}}};
  EXPECT_EQ(json::parse(reply.Body), expected);

  // One receiver that cannot be reached fails the whole check.
  dbs.Exec(dbs.SenderDsn, "UPDATE rpl_databases SET dbname = '127.0.0.1/1:/nowhere.fdb' WHERE id = 2");
  // The threads are rebuilt in TearDown's order, so the new worker reads the changed rpl_databases
  // row when it connects.
  FApi->StopServer();
  FApi->WaitFor();
  FApi.reset();
  FWorker.reset();
  Start(dbs);
  reply = Call("GET", "/api/repl/check/42");
  // The whole check answers with a generic error; the unreachable receiver's own message is not
  // passed through to the client.
  EXPECT_EQ(reply.Status, 500);
  EXPECT_EQ(json::parse(reply.Body)["error"], "Internal server error");
}

}  // namespace
}  // namespace kovira::tervik
