/*
 * Tests TBaseApiThread through the fixture's TTestApiThread and the routes it registers. Most
 * cases start a real server and send HTTP requests with Call. They check route matching, error
 * replies, the endpoint list and its Ukrainian text, the status document, role checks on the admin
 * config route, body caps and recovery from malformed input. The last case calls Initialize and
 * builds the OpenAPI document directly from the route table.
 */
#include "tests/framework/basethreadapifixture.h"

namespace kovira {
namespace {

TEST_F(ApiServerTest, RouteMatching) {
  StartServer();
  struct Case {
    const char* Method;
    const char* Path;
    int Code;
  };
  // Routes are matched against the whole request target: any number of trailing slashes is
  // tolerated, a query string is not stripped, and the item route accepts 12 but not x in its
  // first parameter.
  const Case cases[] = {
      {"GET", "/api/status", 200},
      {"GET", "/api/status?x=1", 404},  // the query string stays in the matched path
      {"GET", "/api/status/", 200},
      {"GET", "/api/status///", 200},
      {"GET", "/", 404},
      {"get", "/api/status", 200},        // the method is matched without regard to case
      {"GET", "/API/STATUS", 404},        // the path is not
      {"GET", "/api/openapiXjson", 200},  // the dot of the pattern matches any character
      {"POST", "/api/status", 404},       // no 405
      {"DELETE", "/api/list", 404},
      {"GET", "/api/test/items/12/abc", 200},
      {"GET", "/api/test/items/x/abc", 404},
      {"GET", "/api/test/items/12/a/b", 404},
      {"GET", "/api/statusx", 404},
  };
  for (const Case& c : cases) {
    test::THttpClientResult response = Call(c.Method, c.Path);
    EXPECT_EQ(response.Status, c.Code) << c.Method << " " << c.Path;
    // Every unmatched request, including a known path with the wrong method, gets the same JSON
    // error body.
    if (c.Code == 404) {
      EXPECT_EQ(response.Body, R"({"error":"Unknown endpoint"})");
    }
  }
  // Captured segments come back as sent, so %20 is not decoded.
  EXPECT_EQ(Parse(Call("GET", "/api/test/items/12/dev%20one")), json::parse(R"(["12","dev%20one"])"));
  // Of two routes with the same method and path, the one registered first answers.
  EXPECT_EQ(Parse(Call("GET", "/api/test/dup")), json::parse(R"({"route":"first"})"));
}

TEST_F(ApiServerTest, HandlerExceptionGives500WithEscapedMessage) {
  StartServer();
  test::THttpClientResult response = Call("GET", "/api/test/throw");
  EXPECT_EQ(response.Status, 500);
  EXPECT_EQ(response.Header("Content-Type"), "application/json");
  EXPECT_EQ(response.Header("X-Partial"), "");  // nothing of the failed reply leaks out
  json body = Parse(response);
  EXPECT_EQ(Keys(body), (std::vector<std::string>{"error", "message"}));
  EXPECT_EQ(body["error"], "Internal server error");
  // Parsing the body proves the quote, newline and backslash of the thrown message were escaped
  // into valid JSON.
  EXPECT_EQ(body["message"], "bad \"quote\"\nnext line \\ end");
  EXPECT_EQ(Call("GET", "/api/status").Status, 200);  // and the server goes on
}

TEST_F(ApiServerTest, ListInRegistrationOrderAndLanguage) {
  StartServer();
  json english = Parse(Call("GET", "/api/list"));
  ASSERT_TRUE(english.is_array());
  std::vector<std::string> endpoints;
  for (const auto& item : english) {
    EXPECT_EQ(Keys(item), (std::vector<std::string>{"method", "endpoint", "description"}));
    endpoints.push_back(item["endpoint"]);
  }
  // The list keeps registration order and shows the duplicate route twice, unlike the OpenAPI
  // paths below.
  EXPECT_EQ(endpoints,
            (std::vector<std::string>{"/api/list", "/api/status", "/api/openapi.json", "/api/admin/upgrade",
                                      "/api/admin/config", "/api/test/items/{id}/{DeviceName}",
                                      "/api/test/throw", "/api/test/dup", "/api/test/dup", "/api/test/slow",
                                      "/api/test/stuck", "/api/test/json", "/api/test/echo"}));
  // Index 3 is the upgrade route, the only POST among the first entries.
  EXPECT_EQ(english[3]["method"], "POST");
  EXPECT_EQ(english[1]["description"], "Get status of the application");

  // Both a bare language tag and a weighted list with a region select Ukrainian.
  for (const char* header : {"uk", "uk-UA,uk;q=0.9"}) {
    json ukrainian =
        Parse(Call("GET", "/api/list", {{"X-API-KEY", "s3cret-key"}, {"Accept-Language", header}}));
    ASSERT_EQ(ukrainian.size(), english.size());
    EXPECT_EQ(ukrainian[1]["description"], "Отримати статус застосунку");
    EXPECT_EQ(ukrainian[1]["endpoint"], "/api/status");
    EXPECT_EQ(ukrainian[5]["description"], "Item test");  // no row: stays English
  }
  json american =
      Parse(Call("GET", "/api/list", {{"X-API-KEY", "s3cret-key"}, {"Accept-Language", "en-US"}}));
  // en-US gives exactly the English list.
  EXPECT_EQ(american, english);
}

TEST_F(ApiServerTest, StatusMembersAndOverallStatus) {
  StartServer();
  json empty = Parse(Call("GET", "/api/status"));
  // The endpoint adds version and an overall status after the context's own three members.
  EXPECT_EQ(Keys(empty), (std::vector<std::string>{"startupTimestamp", "currentTimestamp", "workers",
                                                   "version", "status"}));
  EXPECT_EQ(empty["workers"], json::array());
  // With no workers the overall status is Unknown.
  EXPECT_EQ(empty["status"], "Unknown");
  EXPECT_EQ(empty["version"], AppVersion);

  // The worst state present decides, wherever it stands (workers are listed by name).
  struct Case {
    std::vector<TStatus> States;
    const char* Overall;
  };
  // The ranking these cases imply is Error above Warning above Unknown above OK; for example,
  // Warning with Unknown gives Warning, while Unknown with OK gives Unknown.
  const Case cases[] = {
      {{stOK}, "OK"},
      {{stOK, stOK}, "OK"},
      {{stWarning, stWarning}, "Warning"},
      {{stWarning, stOK}, "Warning"},
      {{stOK, stWarning}, "Warning"},
      {{stWarning, stUnknown}, "Warning"},
      {{stUnknown, stOK}, "Unknown"},
      {{stOK, stUnknown, stOK}, "Unknown"},
      {{stOK, stWarning, stError}, "Error"},
      {{stError, stOK, stWarning}, "Error"},
  };
  for (const Case& c : cases) {
    // W0 to W2 are removed before each case so a longer earlier case leaves nothing behind;
    // removing an absent name has no effect.
    for (int i = 0; i < 3; ++i) FContext.RemoveWorker("W" + std::to_string(i));
    for (std::size_t i = 0; i < c.States.size(); ++i)
      FContext.SetWorkerStatus("W" + std::to_string(i), c.States[i], "msg");
    json status = Parse(Call("GET", "/api/status"));
    EXPECT_EQ(status["workers"].size(), c.States.size());
    EXPECT_EQ(status["status"], c.Overall) << status.dump();
  }
  EXPECT_EQ(Keys(Parse(Call("GET", "/api/status"))["workers"][0]),
            (std::vector<std::string>{"workerName", "status", "statusMessage", "device", "deviceType",
                                      "deviceSubtype", "lastActivity", "totalEvents", "lastEventTimestamp"}));
}

TEST_F(ApiServerTest, StatusWithoutContextIs500) {
  ConfigInstance->Whitelist = "127.0.0.1";
  // A null context is passed instead of using StartServer, and the status route reports it as a
  // 500 rather than serving a document.
  FThread = CreateThread<TTestApiThread>(nullptr);
  // Waits up to 500 rounds of 10 ms for the listener; ActivePort stays 0 until a port is bound.
  for (int i = 0; i < 500 && FThread->ActivePort() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  FBase = "http://127.0.0.1:" + std::to_string(FThread->ActivePort());
  test::THttpClientResult response = Call("GET", "/api/status");
  EXPECT_EQ(response.Status, 500);
  EXPECT_EQ(response.Body, R"({"error":"Application context is not available"})");
}

TEST_F(ApiServerTest, ConfigIsForAdministratorsAndMasksSecrets) {
  StartServer();
  test::THttpClientResult response = Call("GET", "/api/admin/config");
  ASSERT_EQ(response.Status, 200);
  json shown = Parse(response);
  json full = ConfigInstance->ToJSON();
  EXPECT_EQ(Keys(shown), Keys(full));
  EXPECT_EQ(Keys(shown["main"]), Keys(full["main"]));
  // Only the secret is masked; the other members keep their values and the same keys.
  EXPECT_EQ(shown["main"]["apikey"], TBaseConfig::kSecretMask);
  EXPECT_EQ(response.Body.find("s3cret-key"), std::string::npos);
  EXPECT_EQ(shown["main"]["whitelist"], "127.0.0.1");

  // Explicit roles that differ from the accepted one, including a capitalised Administrator and an
  // empty role, are refused with 403 even with a valid key.
  for (const char* role : {"Administrator", "worker", ""}) {
    test::THttpClientResult refused =
        Call("GET", "/api/admin/config", {{"X-API-KEY", "s3cret-key"}, {"X-Test-Role", role}});
    EXPECT_EQ(refused.Status, 403) << role;
    EXPECT_EQ(refused.Body, R"({"error":"Forbidden"})");
  }
}

TEST_F(ApiServerTest, BodiesAreCapped) {
  StartServer();
  const std::string small(1000, 'x');
  EXPECT_EQ(Parse(Call("POST", "/api/test/echo", {{"X-API-KEY", "s3cret-key"}}, small))["size"], 1000);
  test::THttpClientResult large = Call("POST", "/api/test/echo", {{"X-API-KEY", "s3cret-key"}},
                                       std::string(TBaseApiThread::kDefaultBodyLimit + 1, 'x'));
  EXPECT_EQ(large.Status, 413);
  // The upload route takes more than the default cap from a recognised caller: the upload reaches its
  // handler, which finds no file in it.
  test::THttpClientResult upload = Call("POST", "/api/admin/upgrade/", {{"X-API-KEY", "s3cret-key"}},
                                        std::string(TBaseApiThread::kDefaultBodyLimit + 1024, 'x'));
  EXPECT_EQ(upload.Status, 422);
  EXPECT_EQ(upload.Body, R"({"error":"No file uploaded"})");
  // Anyone else is refused before a byte of the body is read.
  test::THttpClientResult stranger = Call("POST", "/api/admin/upgrade", {{"X-API-KEY", "wrong"}},
                                          std::string(TBaseApiThread::kDefaultBodyLimit + 1024, 'x'));
  EXPECT_EQ(stranger.Status, 401);
  EXPECT_EQ(Call("GET", "/api/status").Status, 200);
}

TEST_F(ApiServerTest, MalformedRequestsLeaveTheServerServing) {
  StartServer();
  const char* const garbage[] = {
      "GARBAGE\r\n\r\n", "GET /api/status HTTP/1.1\r\nHost\r\n\r\n",
      "POST /api/test/echo HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
      "GET /api/status HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"};
  for (const char* text : garbage) {
    std::string reply = test::SendRaw(FThread->ActivePort(), text, 5000, /*AHalfClose=*/true);
    // Either an HTTP error or a closed connection; never a served request.
    if (!reply.empty()) {
      // Dividing by 100 checks only the status class, so any 4xx reply passes.
      EXPECT_EQ(test::RawStatus(reply) / 100, 4) << reply;
    }
  }
  EXPECT_EQ(Call("GET", "/api/status").Status, 200);
}

// ---- the OpenAPI document, built from the table without a server ----

TEST_F(ApiServerTest, OpenApiDocumentShape) {
  // The port set here shows up as the default of the servers port variable, as a string.
  ConfigInstance->Port = 4602;
  TTestApiThread thread(&FContext);
  thread.Initialize();
  // An empty Accept-Language value gives the English document.
  json doc = thread.BuildOpenApiDocument("");
  EXPECT_EQ(Keys(doc), (std::vector<std::string>{"openapi", "x-api-version", "info", "servers", "security",
                                                 "paths", "components"}));
  EXPECT_EQ(doc["openapi"], "3.0.0");
  EXPECT_EQ(doc["x-api-version"], "1");
  EXPECT_EQ(doc["info"], json::parse(R"({"title":"Kovira API","version":")" + AppVersion + R"("})"));
  EXPECT_EQ(doc["servers"][0]["variables"]["port"]["default"], "4602");
  // Paths are listed once each, in registration order, so the duplicate route becomes a single
  // entry.
  EXPECT_EQ(Keys(doc["paths"]),
            (std::vector<std::string>{"/api/list", "/api/status", "/api/openapi.json", "/api/admin/upgrade",
                                      "/api/admin/config", "/api/test/items/{id}/{DeviceName}",
                                      "/api/test/throw", "/api/test/dup", "/api/test/slow", "/api/test/stuck",
                                      "/api/test/json", "/api/test/echo"}));

  const json& upgrade = doc["paths"]["/api/admin/upgrade"]["post"];
  EXPECT_EQ(Keys(upgrade), (std::vector<std::string>{"tags", "summary", "responses"}));
  EXPECT_EQ(upgrade["tags"], json::parse(R"(["admin"])"));
  // Besides the usual 200, 401, 403 and 500, the upgrade route also lists 400; the item route
  // below lists 404 instead.
  EXPECT_EQ(Keys(upgrade["responses"]), (std::vector<std::string>{"200", "400", "401", "403", "500"}));
  EXPECT_EQ(upgrade["responses"]["200"]["content"]["application/json"]["schema"]["$ref"],
            "#/components/schemas/OkResponse");
  EXPECT_EQ(Keys(doc["paths"]["/api/list"]["get"]["responses"]),
            (std::vector<std::string>{"200", "401", "403", "500"}));
  EXPECT_EQ(doc["paths"]["/api/list"]["get"]["responses"]["200"].size(), 1u);  // no content without a schema

  const json& item = doc["paths"]["/api/test/items/{id}/{DeviceName}"]["get"];
  EXPECT_EQ(Keys(item), (std::vector<std::string>{"tags", "summary", "parameters", "responses"}));
  // Parameters follow the braces of the path in order of appearance, each one required and typed
  // as a string.
  EXPECT_EQ(item["parameters"],
            json::parse(R"([{"name":"id","in":"path","required":true,"schema":{"type":"string"}},
                            {"name":"DeviceName","in":"path","required":true,"schema":{"type":"string"}}])"));
  EXPECT_EQ(Keys(item["responses"]), (std::vector<std::string>{"200", "401", "403", "404", "500"}));

  const json& echo = doc["paths"]["/api/test/echo"]["post"];
  EXPECT_EQ(Keys(echo), (std::vector<std::string>{"tags", "summary", "requestBody", "responses"}));
  // The echo route declares a required request body, and the dup path keeps just its single get
  // operation.
  EXPECT_EQ(echo["requestBody"]["required"], true);
  EXPECT_EQ(Keys(doc["paths"]["/api/test/dup"]), (std::vector<std::string>{"get"}));

  EXPECT_EQ(Keys(doc["components"]), (std::vector<std::string>{"securitySchemes", "schemas"}));
  EXPECT_EQ(doc["components"]["securitySchemes"]["ApiKeyAuth"],
            json::parse(R"({"type":"apiKey","in":"header","name":"X-API-KEY"})"));
  EXPECT_EQ(Keys(doc["components"]["schemas"]),
            (std::vector<std::string>{"ErrorResponse", "OkResponse", "WorkerStatus", "StatusResponse"}));
  EXPECT_EQ(
      doc["components"]["schemas"]["ErrorResponse"],
      json::parse(R"({"type":"object","properties":{"error":{"type":"string"},"message":{"type":"string"}},
                            "required":["error"]})"));

  // Translation reaches summaries and response descriptions, but tags and the title stay as they
  // are.
  json ukrainian = thread.BuildOpenApiDocument("uk-UA,uk;q=0.9");
  const json& status = ukrainian["paths"]["/api/status"]["get"];
  EXPECT_EQ(status["summary"], "Отримати статус застосунку");
  EXPECT_EQ(status["tags"], json::parse(R"(["system"])"));
  EXPECT_EQ(status["responses"]["200"]["description"], "Успішна операція");
  EXPECT_EQ(status["responses"]["401"]["description"], "Не авторизовано — відсутній або недійсний API-ключ");
  EXPECT_EQ(ukrainian["info"]["title"], "Kovira API");
}

}  // namespace
}  // namespace kovira
