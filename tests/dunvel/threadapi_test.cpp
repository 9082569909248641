// dunvel's API over real HTTP on loopback: token authentication and administration on a scratch token file,
// and the device routes on a real registry holding small devices of each kind.
#include "dunvel/threadapi.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "dunvel/dunvelconfig.h"
#include "framework/base64.h"
#include "framework/logger.h"
#include "framework/strutils.h"
#include "framework/threadowner.h"
#include "tests/dunvel/testdevices.h"
#include "tests/support/childprocess.h"
#include "tests/support/httpclient.h"
#include "tests/support/scratchhome.h"

namespace kovira {
namespace {

using namespace std::chrono_literals;
using namespace dunvel::fixture;
using json = nlohmann::ordered_json;
using dunvel::TTokenStore;
using test::THttpClientResult;

const char kUnauthorized[] = R"({"error":"Unauthorized"})";
const char kTokenRequired[] = R"({"error":"API token required"})";
const char kTokenNotFound[] = R"({"error":"Token not found"})";
const char kUnknownEndpoint[] = R"({"error":"Unknown endpoint"})";

std::string Base64(const std::string& AText) { return Base64Encode(AText); }

class DunvelApiTest : public ::testing::Test {
 protected:
  // One log per process: ctest runs the cases side by side, and what a case reads back must be its own.
  static void SetUpTestSuite() { InitLogger(testing::ProcessLogPath("dunvel_threadapi_test")); }

  void SetUp() override {
    FLogStart = testing::ReadFile(FLogger->FilePath()).size();
    ConfigInstance = std::make_unique<TDunvelConfig>("dunvel.ini");
    ConfigInstance->Port = 0;
    ConfigInstance->Whitelist = "127.0.0.1";
    for (dunvel::TDeviceWorkerThread* device : std::initializer_list<dunvel::TDeviceWorkerThread*>{
             &FScanner, &FPrinter, &FSpacedPrinter, &FPrro, &FScales})
      FContext.RegisterDevice(device->Name, device);
    FApi = StartThread<THttpServerThread>(&FContext, FTokens);
    ASSERT_TRUE(testing::WaitUntil([&] { return FApi->ActivePort() != 0; }, 10s));
  }

  THttpClientResult Call(const std::string& AMethod, const std::string& APath, const std::string& AToken = "",
                         const std::string& ABody = "", test::THeaderList AHeaders = {}) {
    if (!AToken.empty()) AHeaders.emplace_back("X-API-KEY", AToken);
    return test::Request(AMethod, "http://127.0.0.1:" + std::to_string(FApi->ActivePort()) + APath, ABody,
                         AHeaders);
  }
  std::string Initialise() {
    THttpClientResult reply = Call("GET", "/api/admin/initialise");
    EXPECT_EQ(reply.Status, 201) << reply.Body;
    return json::parse(reply.Body).value("admin_token", "");
  }
  std::string MakeToken(const std::string& AAdmin, const std::string& ARole,
                        const std::string& AExpires = "") {
    json body = {{"role", ARole}, {"description", ARole + " for a test"}};
    if (!AExpires.empty()) body["expires"] = AExpires;
    THttpClientResult reply = Call("POST", "/api/admin/tokens", AAdmin, body.dump());
    EXPECT_EQ(reply.Status, 201) << reply.Body;
    return json::parse(reply.Body).value("token", "");
  }
  std::string NewLog() const { return testing::ReadFile(FLogger->FilePath()).substr(FLogStart); }

  testing::TScratchHome FHome;
  std::string FTokenPath = FHome.Root() + "/local/Kovira/tokens.json";
  TTokenStore FTokens{FTokenPath};
  dunvel::TDunvelAppContext FContext;
  TTestScanner FScanner{
      MakeDeviceConfig("Scan1", "scaner", "serial", {{"port", "9100"}, {"device", "/dev/ttyS3"}}), FContext};
  TTestPrinter FPrinter{MakeDeviceConfig("Front", "printer", "dummy"), FContext};
  TTestPrinter FSpacedPrinter{MakeDeviceConfig("Back Office", "printer", "dummy"), FContext};
  TTestPrro FPrro{MakeDeviceConfig("Till", "prro", "", {{"key_path", "/keys/Key-6.dat"}}), FContext};
  TTestScales FScales{MakeDeviceConfig("Scales", "scales", ""), FContext};
  TOwnedThread<THttpServerThread> FApi;
  std::size_t FLogStart = 0;
};

// ---- tokens ----

TEST_F(DunvelApiTest, InitialiseOnceWithoutATokenThenOnlyWithOne) {
  for (const char* url : {"/api/admin/initialise?x=1", "/api/admin/initialise/", "/api/status"}) {
    THttpClientResult reply = Call("GET", url);
    EXPECT_EQ(reply.Status, 401) << url;
    EXPECT_EQ(reply.Body, kTokenRequired) << url << ": only the exact URL passes without a token";
  }
  EXPECT_EQ(Call("POST", "/api/admin/initialise").Body, kUnknownEndpoint) << "passes, but no POST route";
  EXPECT_EQ(Call("GET", "/api/status", "0F0F0F0F-0000-4000-8000-000000000000").Body, kTokenNotFound);
  EXPECT_FALSE(std::filesystem::exists(FTokenPath)) << "nothing creates the file but the initialisation";

  THttpClientResult first = Call("GET", "/api/admin/initialise");
  ASSERT_EQ(first.Status, 201) << first.Body;
  EXPECT_EQ(first.ContentType, "application/json");
  json body = json::parse(first.Body);
  ASSERT_EQ(body.size(), 3u);
  EXPECT_EQ(body.begin().key(), "status");
  EXPECT_EQ(body["status"], "ok");
  EXPECT_EQ(body["message"], "Token database initialised.");
  std::string admin = body["admin_token"];
  EXPECT_EQ(admin.size(), 36u);
  EXPECT_EQ(json::parse(first.Body).dump(),
            R"({"status":"ok","message":"Token database initialised.","admin_token":")" + admin + "\"}");

  EXPECT_EQ(Call("GET", "/api/admin/initialise").Body, kTokenRequired);
  THttpClientResult again = Call("GET", "/api/admin/initialise", admin);
  EXPECT_EQ(again.Status, 403);
  EXPECT_EQ(again.Body, R"({"error":"Forbidden", "message":"Database is already initialised."})");
  EXPECT_NE(NewLog().find("[WARN ] Attempt to reinitialise existing token database.\r\n"), std::string::npos);
  EXPECT_EQ(Call("GET", "/api/status", admin).Status, 200);
  EXPECT_EQ(NewLog().find(admin), std::string::npos) << "the token itself is never logged";
}

TEST_F(DunvelApiTest, RacingFirstInitialisationsGiveOneStoredToken) {
  std::vector<THttpClientResult> replies(8);
  std::vector<std::thread> threads;
  for (auto& reply : replies) threads.emplace_back([&] { reply = Call("GET", "/api/admin/initialise"); });
  for (auto& thread : threads) thread.join();
  std::string admin;
  int created = 0;
  for (const auto& reply : replies) {
    if (reply.Status == 201) {
      ++created;
      admin = json::parse(reply.Body)["admin_token"];
    } else {
      // Refused by the handler (403) or, once the file existed, by the authentication (401).
      EXPECT_TRUE(reply.Status == 403 || reply.Status == 401) << reply.Status << " " << reply.Body;
    }
  }
  ASSERT_EQ(created, 1);
  json list = json::parse(Call("GET", "/api/admin/tokens", admin).Body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["token"], admin);
}

TEST_F(DunvelApiTest, RolesOnTheAdministrationRoutes) {
  std::string admin = Initialise();
  std::string worker = MakeToken(admin, "worker");
  std::string probationer = MakeToken(admin, "probationer");
  std::string victim = MakeToken(admin, "worker");
  const std::string create = R"({"role":"worker","description":"x"})";
  struct TRoute {
    const char* Method;
    std::string Path;
    std::string Body;
    long AdminStatus;
    std::string Refusal;  // what the two other roles get, with 403
  };
  const TRoute routes[] = {
      {"GET", "/api/admin/tokens", "", 200, kUnauthorized},
      {"POST", "/api/admin/tokens", create, 201, kUnauthorized},
      {"DELETE", "/api/admin/token/" + victim, "", 200, kUnauthorized},
      {"GET", "/api/admin/config", "", 200, R"({"error":"Forbidden"})"},
      // The administrator passes the role test and is refused only for the missing file.
      {"POST", "/api/admin/upgrade", "", 422, kUnauthorized},
  };
  for (const TRoute& route : routes) {
    SCOPED_TRACE(route.Path);
    for (const std::string& token : {worker, probationer}) {
      THttpClientResult reply = Call(route.Method, route.Path, token, route.Body);
      EXPECT_EQ(reply.Status, 403);
      EXPECT_EQ(reply.Body, route.Refusal);
    }
    EXPECT_EQ(Call(route.Method, route.Path, admin, route.Body).Status, route.AdminStatus);
  }
  for (const std::string& token : {worker, probationer}) {
    EXPECT_EQ(Call("GET", "/api/status", token).Status, 200);
    EXPECT_EQ(Call("GET", "/api/list", token).Status, 200);
  }
  EXPECT_EQ(Call("GET", "/api/status", victim).Body, kTokenNotFound) << "revoked above";
  EXPECT_EQ(NewLog().find(victim), std::string::npos)
      << "a token in a revocation's path stays out of the log, also when the revocation is refused";
}

TEST_F(DunvelApiTest, CreationBodiesAreCheckedInOrder) {
  std::string admin = Initialise();
  const std::string kNotObject = R"({"error":"Invalid JSON payload, expected an object."})";
  const std::string kMandatory = R"({"error":"Fields 'role' and 'description' are mandatory."})";
  const std::string kBadRole = R"({"error":"Invalid role specified."})";
  const std::string kBadDate = R"({"error":"Invalid date format for 'expiry_date'."})";
  struct TCase {
    std::string Body;
    long Status;
    std::string Reply;  // exact body; for 201 the "expires" it answers
  };
  const TCase cases[] = {
      {"", 400, kNotObject},
      {"  \r\n", 400, kNotObject},
      {"[]", 400, kNotObject},
      {"\"worker\"", 400, kNotObject},
      {"{}", 400, kMandatory},
      {R"({"role":"worker"})", 400, kMandatory},
      {R"({"role":1,"description":"x"})", 400, kMandatory},
      {R"({"role":"worker","description":""})", 400, kMandatory},
      {R"({"role":"Administrator","description":"x"})", 400, kBadRole},
      {R"({"role":"Empty","description":"x"})", 400, kBadRole},
      {R"({"role":"worker","description":"x","expires":"2030-13-01"})", 400, kBadDate},
      {R"({"role":"worker","description":"x","expires":"01.02.2030"})", 400, kBadDate},
      {R"({"role":"worker","description":"x","expires":"2030-01-02 10:00Z"})", 400, kBadDate},
      {R"({"role":"worker","description":"x"})", 201, "1899-12-30"},
      {R"({"role":"worker","description":"x","expires":5})", 201, "1899-12-30"},
      {R"({"role":"worker","description":"x","expires":"2030-01-02"})", 201, "2030-01-02"},
      {R"({"role":"worker","description":"x","expires":"2030-01-02T03:04:05"})", 201, "2030-01-02 03:04:05"},
      {R"({"role":"probationer","description":"x","expires":"2030-01-02 03:04"})", 201,
       "2030-01-02 03:04:00"},
      {R"({"role":"administrator","description":"x"} and then anything)", 201, "1899-12-30"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Body);
    THttpClientResult reply = Call("POST", "/api/admin/tokens", admin, c.Body);
    EXPECT_EQ(reply.Status, c.Status) << reply.Body;
    if (c.Status != 201) {
      EXPECT_EQ(reply.Body, c.Reply);
      continue;
    }
    json body = json::parse(reply.Body);
    ASSERT_EQ(body.size(), 4u);
    EXPECT_EQ(body.begin().key(), "status");
    EXPECT_EQ(body["status"], "ok");
    EXPECT_EQ(body["message"], "Token created successfully.");
    EXPECT_EQ(body["expires"], c.Reply);
    EXPECT_EQ(Call("GET", "/api/status", body["token"]).Status, 200);
  }

  THttpClientResult broken = Call("POST", "/api/admin/tokens", admin, R"({"role":)");
  EXPECT_EQ(broken.Status, 500);
  json error = json::parse(broken.Body);
  EXPECT_EQ(error["error"], "Internal server error");
  EXPECT_NE(error["message"].get<std::string>().find("parse error"), std::string::npos) << broken.Body;
}

TEST_F(DunvelApiTest, ListRevokeAndExpiredTokens) {
  std::string admin = Initialise();
  std::string stale = MakeToken(admin, "worker", "2001-01-01T00:00:01");
  std::string worker = MakeToken(admin, "worker");
  std::string later = MakeToken(admin, "probationer", "2999-12-31 23:59:59");

  json list = json::parse(Call("GET", "/api/admin/tokens", admin).Body);
  ASSERT_EQ(list.size(), 3u) << list.dump() << ": the expired token is left out";
  for (const json& item : list) {
    EXPECT_EQ(item.dump().find(R"({"token":")"), 0u) << item;
    std::vector<std::string> keys;
    for (const auto& [key, value] : item.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"token", "role", "description", "created", "expires"}));
    if (item["token"] == later) {
      EXPECT_EQ(item["expires"], "2999-12-31 23:59:59");
    } else if (item["token"] == worker) {
      EXPECT_EQ(item["expires"], 0) << "no expiry is listed as the number 0";
    } else {
      EXPECT_EQ(item["description"], "Initial administrator token");
    }
  }
  EXPECT_EQ(Call("GET", "/api/status", stale).Body, kTokenNotFound);

  std::string lower = worker;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  THttpClientResult refused = Call("DELETE", "/api/admin/token/" + lower, admin);
  EXPECT_EQ(refused.Status, 404) << "tokens are stored in upper case and compared exactly";
  EXPECT_EQ(refused.Body, R"({"error":"Token not found."})");
  EXPECT_EQ(Call("DELETE", "/api/admin/token/not-a-token!", admin).Body, kUnknownEndpoint);

  THttpClientResult revoked = Call("DELETE", "/api/admin/token/" + worker, admin);
  EXPECT_EQ(revoked.Status, 200);
  EXPECT_EQ(revoked.Body, R"({"status":"ok", "message":"Token revoked."})");
  EXPECT_EQ(Call("GET", "/api/status", worker).Body, kTokenNotFound);
  EXPECT_EQ(Call("DELETE", "/api/admin/token/" + worker, admin).Status, 404);
  EXPECT_EQ(json::parse(Call("GET", "/api/admin/tokens", admin).Body).size(), 2u);
  EXPECT_EQ(TTokenStore(FTokenPath).ListActiveTokens().size(), 2u) << "the file follows every change";
}

TEST_F(DunvelApiTest, RouteListInOrderInBothLanguages) {
  std::string admin = Initialise();
  json english = json::parse(Call("GET", "/api/list", admin).Body);
  json ukrainian =
      json::parse(Call("GET", "/api/list", admin, "", {{"Accept-Language", "uk-UA,uk;q=0.9"}}).Body);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"GET", "/api/list"},
      {"GET", "/api/status"},
      {"GET", "/api/openapi.json"},
      {"POST", "/api/admin/upgrade"},
      {"GET", "/api/admin/config"},
      {"GET", "/api/admin/initialise"},
      {"GET", "/api/admin/tokens"},
      {"POST", "/api/admin/tokens"},
      {"DELETE", "/api/admin/token/{token}"},
      {"GET", "/api/scaner/{DeviceName}/status"},
      {"GET", "/api/prro/{DeviceName}/cmd/ServerState"},
      {"GET", "/api/prro/{DeviceName}/cmd/LastShiftTotals/{fn}"},
      {"GET", "/api/prro/{DeviceName}/cmd/TransactionsRegistrarState/{fn}"},
      {"GET", "/api/prro/{DeviceName}/cmd/Check/{fn}/{docid}"},
      {"GET", "/api/prro/{DeviceName}/cmd/Documents/{fn}/{docid}"},
      {"GET", "/api/prro/{DeviceName}/cmd/ZRep/{fn}/{docid}"},
      {"POST", "/api/prro/{DeviceName}/doc"},
      {"POST", "/api/printer/{DeviceName}/print"},
      {"GET", "/api/scales/{DeviceName}/weight"},
  };
  ASSERT_EQ(english.size(), expected.size());
  ASSERT_EQ(ukrainian.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(english[i]["method"], expected[i].first);
    EXPECT_EQ(english[i]["endpoint"], expected[i].second);
    EXPECT_EQ(ukrainian[i]["endpoint"], expected[i].second);
    EXPECT_NE(english[i]["description"], ukrainian[i]["description"]) << "every route has a Ukrainian text";
  }
  EXPECT_EQ(english[9]["description"], "Get the status of a scaner");
  EXPECT_EQ(ukrainian[17]["description"], "Надіслати завдання на друк до принтера");
}

// ---- devices ----

TEST_F(DunvelApiTest, EachGroupFindsItsDeviceByExactNameAndKind) {
  std::string token = MakeToken(Initialise(), "worker");
  struct TGroup {
    const char* Method;
    std::string Before;  // path up to the device name
    std::string After;
    std::string Body;
    std::string OfKind;  // a registered device of this group's kind
    std::string Other;   // a registered device of another kind
    std::string NotFound;
    std::string IsNot;
  };
  const std::string print = json{{"content", Base64("{}")}}.dump();
  const TGroup groups[] = {
      {"GET", "/api/scaner/", "/status", "", "Scan1", "Scales", R"({"error":"Scanner device not found"})",
       R"({"error":"Device is not a scanner"})"},
      {"GET", "/api/prro/", "/cmd/ServerState", "", "Till", "Front", R"({"error":"PRRO device not found"})",
       R"({"error":"Device is not a PRRO worker"})"},
      {"POST", "/api/prro/", "/doc", R"({"xmlcontent":"PERPQz4="})", "Till", "Scan1",
       R"({"error":"PRRO device not found"})", R"({"error":"Device is not a PRRO worker"})"},
      {"POST", "/api/printer/", "/print", print, "Front", "Till", R"({"error":"Printer device not found"})",
       R"({"error":"Device is not a printer"})"},
      {"GET", "/api/scales/", "/weight", "", "Scales", "Scan1", R"({"error":"Scales device not found"})",
       R"({"error":"Device is not a scale"})"},
  };
  for (const TGroup& g : groups) {
    SCOPED_TRACE(g.Before + g.After);
    EXPECT_EQ(Call(g.Method, g.Before + g.OfKind + g.After, token, g.Body).Status, 200);
    for (const std::string& missing :
         {std::string("Nowhere"), LowerCase(g.OfKind), std::string("Back%20Office")}) {
      THttpClientResult reply = Call(g.Method, g.Before + missing + g.After, token, g.Body);
      EXPECT_EQ(reply.Status, 404) << missing;
      EXPECT_EQ(reply.Body, g.NotFound) << missing;
    }
    THttpClientResult other = Call(g.Method, g.Before + g.Other + g.After, token, g.Body);
    EXPECT_EQ(other.Status, 400);
    EXPECT_EQ(other.Body, g.IsNot);
    EXPECT_EQ(Call(g.Method, g.Before + g.OfKind + g.After + "?x=1", token, g.Body).Body, kUnknownEndpoint);
    EXPECT_EQ(Call(g.Method, g.Before + g.OfKind + g.After, "", g.Body).Status, 401);
  }
  EXPECT_EQ(FPrinter.Jobs().size(), 1u);
  EXPECT_TRUE(FSpacedPrinter.Jobs().empty());
}

TEST_F(DunvelApiTest, ScannerStatusShowsTheDeviceAsItDescribesItself) {
  std::string token = MakeToken(Initialise(), "probationer");
  THttpClientResult reply = Call("GET", "/api/scaner/Scan1/status", token);
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.ContentType, "application/json");
  EXPECT_EQ(
      reply.Body,
      R"({"name":"Scan1","type":"scaner","subtype":"serial","properties":{"port":"9100","device":"/dev/ttyS3"},)"
      R"("clientConnected":false})");
}

TEST_F(DunvelApiTest, FiscalCommandsPassTheirNumbersAndTheRegistersReply) {
  std::string token = MakeToken(Initialise(), "worker");
  struct TCase {
    std::string Tail;
    TFiscalCall Call;
  };
  const TCase cases[] = {
      {"ServerState", {"ServerState", 0, 0, ""}},
      {"LastShiftTotals/4000123456", {"LastShiftTotals", 4000123456, 0, ""}},
      {"TransactionsRegistrarState/007", {"TransactionsRegistrarState", 7, 0, ""}},
      {"Check/9223372036854775807/15", {"Check", 9223372036854775807, 15, ""}},
      {"Documents/9223372036854775808/2", {"Documents", 0, 2, ""}},
      {"ZRep/12345678901234567890/00000000000000000000001", {"ZRep", 0, 1, ""}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Tail);
    THttpClientResult reply = Call("GET", "/api/prro/Till/cmd/" + c.Tail, token);
    EXPECT_EQ(reply.Status, 200);
    EXPECT_EQ(reply.Body, R"({"ok":true})");
    EXPECT_EQ(FPrro.TakeCalls(), std::vector<TFiscalCall>{c.Call});
  }
  for (const char* bad :
       {"LastShiftTotals/-1", "LastShiftTotals/1x", "Check/1", "ServerState/1", "serverstate"})
    EXPECT_EQ(Call("GET", std::string("/api/prro/Till/cmd/") + bad, token).Body, kUnknownEndpoint) << bad;

  // Whatever the fiscal exchange answered goes to the client unchanged.
  FPrro.SetReply({"{\"error\":\"Fiscal server unavailable\",\"details\":\"\xd0\x9f\"}", 503});
  THttpClientResult failed = Call("GET", "/api/prro/Till/cmd/ServerState", token);
  EXPECT_EQ(failed.Status, 503);
  EXPECT_EQ(failed.Body, "{\"error\":\"Fiscal server unavailable\",\"details\":\"\xd0\x9f\"}");
  EXPECT_EQ(failed.ContentType, "application/json");
}

TEST_F(DunvelApiTest, ProbationersGetNoZReportAndSendOnlyDocumentsOfType100) {
  std::string admin = Initialise();
  std::string worker = MakeToken(admin, "worker");
  std::string probationer = MakeToken(admin, "probationer");

  for (const char* device : {"Till", "Nowhere"}) {
    THttpClientResult reply = Call("GET", std::string("/api/prro/") + device + "/cmd/ZRep/1/2", probationer);
    EXPECT_EQ(reply.Status, 403) << device << ": refused before the lookup";
    EXPECT_EQ(reply.Body, kUnauthorized);
  }
  EXPECT_TRUE(FPrro.TakeCalls().empty());
  EXPECT_EQ(Call("GET", "/api/prro/Till/cmd/ZRep/1/2", worker).Status, 200);
  FPrro.TakeCalls();

  // Line breaks inside the Base64 text are skipped when it is searched, and reach the register unchanged.
  std::string sale = Base64("<CHECK><CHECKHEAD><DOCTYPE>100</DOCTYPE></CHECKHEAD></CHECK>");
  sale.insert(20, "\r\n");
  const std::string refund = Base64("<CHECK><CHECKHEAD><DOCTYPE>101</DOCTYPE></CHECKHEAD></CHECK>");
  struct TCase {
    std::string Token;
    std::string Document;
    long Status;
  };
  const TCase cases[] = {
      {probationer, sale, 200},
      {probationer, refund, 403},
      {probationer, Base64("<doctype>100</doctype>"), 403},
      {worker, refund, 200},
      {admin, refund, 200},
      {admin, sale, 200},
  };
  for (const TCase& c : cases) {
    THttpClientResult reply =
        Call("POST", "/api/prro/Till/doc", c.Token, json{{"xmlcontent", c.Document}}.dump());
    EXPECT_EQ(reply.Status, c.Status) << c.Document;
    std::vector<TFiscalCall> calls = FPrro.TakeCalls();
    if (c.Status == 200) {
      const std::vector<TFiscalCall> expected = {TFiscalCall{"", 0, 0, c.Document}};
      EXPECT_EQ(calls, expected);
    } else {
      EXPECT_EQ(reply.Body, kUnauthorized);
      EXPECT_TRUE(calls.empty());
    }
  }

  const std::string kNotObject = R"({"error":"Invalid JSON payload, expected an object."})";
  const std::string kMissing = R"({"error":"Missing 'xmlcontent' field in JSON payload."})";
  for (const auto& [body, replyBody] :
       std::vector<std::pair<std::string, std::string>>{{"", kNotObject},
                                                        {"[1]", kNotObject},
                                                        {"{}", kMissing},
                                                        {R"({"xmlcontent":""})", kMissing},
                                                        {R"({"xmlcontent":42})", kMissing}}) {
    THttpClientResult reply = Call("POST", "/api/prro/Till/doc", worker, body);
    EXPECT_EQ(reply.Status, 400) << body;
    EXPECT_EQ(reply.Body, replyBody) << body;
  }
  THttpClientResult broken = Call("POST", "/api/prro/Till/doc", worker, R"({"xmlcontent":)");
  EXPECT_EQ(broken.Status, 500) << "a document body that is not JSON gets the dispatcher's reply";
  EXPECT_EQ(json::parse(broken.Body)["error"], "Internal server error");
  EXPECT_TRUE(FPrro.TakeCalls().empty());
}

TEST_F(DunvelApiTest, PrintJobsAreDecodedLenientlyAndQueued) {
  std::string token = MakeToken(Initialise(), "probationer");
  const std::string job = R"({"meta":{"copies":1},"content":[{"text":"Кава 2 x 35.00"}]})";
  std::string wrapped = Base64(job);
  wrapped.insert(16, "\n");
  THttpClientResult queued =
      Call("POST", "/api/printer/Front/print", token, json{{"content", wrapped}}.dump());
  EXPECT_EQ(queued.Status, 200);
  EXPECT_EQ(queued.Body, R"({"status":"ok", "message":"Job queued"})");
  EXPECT_EQ(Call("POST", "/api/printer/Front/print", token, R"({"content":"*** not base64 ***"})").Status,
            200)
      << "the job's content is not examined here";
  EXPECT_EQ(FPrinter.Jobs(), (std::vector<std::string>{job, Base64Decode("notbase64")}));

  const std::string kNotObject = R"({"error":"Invalid JSON payload, expected an object."})";
  const std::string kMissing = R"({"error":"Missing 'content' field in JSON payload."})";
  for (const auto& [body, replyBody] : std::vector<std::pair<std::string, std::string>>{
           {"", kNotObject}, {"null", kNotObject}, {"{}", kMissing}, {R"({"content":["x"]})", kMissing}}) {
    THttpClientResult reply = Call("POST", "/api/printer/Front/print", token, body);
    EXPECT_EQ(reply.Status, 400) << body;
    EXPECT_EQ(reply.Body, replyBody) << body;
  }
  THttpClientResult broken = Call("POST", "/api/printer/Front/print", token, "{\"content\": \"a\"\n\"b\"}");
  EXPECT_EQ(broken.Status, 400);
  json error = json::parse(broken.Body);
  EXPECT_EQ(error.begin().key(), "error");
  EXPECT_EQ(error["error"], "Invalid JSON");
  EXPECT_NE(error["message"].get<std::string>().find("parse error at line 2"), std::string::npos)
      << broken.Body;
  // A number beyond every range is refused by the reader as much as a syntax error: the caller's mistake.
  THttpClientResult overflow = Call("POST", "/api/printer/Front/print", token, R"({"content":1e99999})");
  EXPECT_EQ(overflow.Status, 400);
  EXPECT_EQ(
      overflow.Body,
      R"({"error":"Invalid JSON", "message":"[json.exception.out_of_range.406] number overflow parsing '1e99999'"})");
  EXPECT_EQ(FPrinter.Jobs().size(), 2u) << "nothing more was queued";
}

// Bodies and token files are read by key: a body of hundreds of thousands of members (a few MiB, well
// within the body limit) is answered at once instead of holding its connection thread, and the stop, for
// hours; so is the first request after a start with a token file of that many tokens.
TEST_F(DunvelApiTest, OutsizedObjectsAreReadWithoutSearchingEveryMember) {
  std::string admin = Initialise();
  const int kMembers = 300000;
  std::string filler;
  for (int i = 0; i < kMembers; ++i) filler += "\"m" + std::to_string(i) + "\":0,";
  test::THttpClientTimeouts patience;
  patience.TotalMs = 60000;
  const std::string url = "http://127.0.0.1:" + std::to_string(FApi->ActivePort());
  const test::THeaderList headers = {{"X-API-KEY", admin}};
  THttpClientResult job = test::Request("POST", url + "/api/printer/Front/print",
                                        "{" + filler + "\"content\":\"e30=\"}", headers, patience);
  EXPECT_EQ(job.Status, 200) << job.Error;
  THttpClientResult token =
      test::Request("POST", url + "/api/admin/tokens",
                    "{" + filler + R"("role":"worker","description":"till 7"})", headers, patience);
  EXPECT_EQ(token.Status, 201) << token.Error;

  // A store read afresh from a file of that many tokens, then rewritten by a revocation.
  const std::string path = FHome.Root() + "/many/tokens.json";
  std::string file = R"({"tokens":{)";
  for (int i = 0; i < kMembers; ++i)
    file += Format(R"("%08X-0000-4000-8000-000000000000":{"role":"worker"},)", i);
  file += R"("AAAAAAAA-0000-4000-8000-000000000000":{"role":"administrator"}}})";
  std::filesystem::create_directories(FHome.Root() + "/many");
  testing::WriteFile(path, file);
  TTokenStore many{path};
  TOwnedThread<THttpServerThread> api = StartThread<THttpServerThread>(&FContext, many);
  ASSERT_TRUE(testing::WaitUntil([&] { return api->ActivePort() != 0; }, 10s));
  THttpClientResult revoked =
      test::Request("DELETE",
                    "http://127.0.0.1:" + std::to_string(api->ActivePort()) +
                        "/api/admin/token/00000007-0000-4000-8000-000000000000",
                    "", {{"X-API-KEY", "AAAAAAAA-0000-4000-8000-000000000000"}}, patience);
  EXPECT_EQ(revoked.Status, 200) << revoked.Error;
  std::string rewritten = testing::ReadFile(path);
  EXPECT_EQ(rewritten.find("00000007-"), std::string::npos);
  EXPECT_NE(
      rewritten.find(
          R"("00000008-0000-4000-8000-000000000000":{"role":"worker","description":"","created":"1899-12-30","expires":0})"),
      std::string::npos);
}

TEST_F(DunvelApiTest, WeighingAlwaysAnswers200) {
  std::string token = MakeToken(Initialise(), "worker");
  THttpClientResult weight = Call("GET", "/api/scales/Scales/weight", token);
  EXPECT_EQ(weight.Status, 200);
  EXPECT_EQ(weight.Body, R"({"status":"ok","weight":"1.250"})");
  FScales.SetWeight("timeout");
  THttpClientResult silent = Call("GET", "/api/scales/Scales/weight", token);
  EXPECT_EQ(silent.Status, 200);
  EXPECT_EQ(silent.Body, R"({"status":"error","message":"timeout"})");
}

}  // namespace
}  // namespace kovira
