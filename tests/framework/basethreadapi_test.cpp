#include "framework/basethreadapi.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/appversion.h"
#include "framework/baseconfig.h"
#include "tests/support/childprocess.h"
#include "tests/support/httpclient.h"

namespace kovira {
namespace {

using json = nlohmann::ordered_json;

std::vector<std::string> Keys(const json& AObject) {
  std::vector<std::string> keys;
  for (const auto& item : AObject.items()) keys.push_back(item.key());
  return keys;
}

// ---- a real server over loopback ----

// Holds "/api/test/stuck" handlers until the test opens it. It outlives every API thread, so a handler
// released after its thread was freed still finds it.
class TStuckGate {
 public:
  static TStuckGate& Instance() {
    static TStuckGate gate;
    return gate;
  }
  void Enter() {
    std::unique_lock lock(FLock);
    ++FEntered;
    FChanged.notify_all();
    FChanged.wait(lock, [&] { return FOpen; });
  }
  bool WaitEntered() {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, std::chrono::seconds(20), [&] { return FEntered > 0; });
  }
  void Open() {
    std::lock_guard lock(FLock);
    FOpen = true;
    FChanged.notify_all();
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  int FEntered = 0;    // guarded by FLock
  bool FOpen = false;  // guarded by FLock
};

// The common endpoints plus routes that show dispatch: parameters, a throwing handler, two routes with
// the same pattern, a slow handler, a handler that hangs, body echoes.
class TTestApiThread : public TBaseApiThread {
 public:
  explicit TTestApiThread(TSharedAppContext* AContext, bool AUseApiKey = true)
      : TBaseApiThread(AContext), FUseApiKey(AUseApiKey) {}

  std::atomic<bool> SlowEntered{false};
  std::atomic<bool> SlowDone{false};

 protected:
  bool Authenticate(const THttpRequest& ARequest, std::string& AUserRole, std::string& AError) override {
    if (!FUseApiKey) return TBaseApiThread::Authenticate(ARequest, AUserRole, AError);
    if (!AuthenticateApiKey(ARequest, ConfigInstance->ApiKey, AUserRole, AError)) return false;
    // Lets a test play a caller of another role; the key check above still applies.
    if (ARequest.HasHeader("X-Test-Role")) AUserRole = ARequest.Header("X-Test-Role");
    return true;
  }

  void RegisterRoutes() override {
    TBaseApiThread::RegisterRoutes();
    AddRoute(
        "GET", "/api/test/items/{id}/{DeviceName}", RoutePattern("/api/test/items/{id}/{DeviceName}"),
        [](const std::vector<std::string>& P, const std::string&, THttpRequest&, THttpResponse& S) {
          SendJSON(S, json(P).dump(), 200);
        },
        "Item test");
    AddRoute(
        "GET", "/api/test/throw", "^/api/test/throw$",
        [](const std::vector<std::string>&, const std::string&, THttpRequest&, THttpResponse& S) {
          S.SetHeader("X-Partial", "yes");
          throw std::runtime_error("bad \"quote\"\nnext line \\ end");
        },
        "Throw test");
    for (const char* which : {"first", "second"})
      AddRoute(
          "GET", "/api/test/dup", "^/api/test/dup$",
          [which](const std::vector<std::string>&, const std::string&, THttpRequest&, THttpResponse& S) {
            SendJSON(S, json{{"route", which}}.dump(), 200);
          },
          "Duplicate test");
    AddRoute(
        "GET", "/api/test/slow", "^/api/test/slow$",
        [this](const std::vector<std::string>&, const std::string&, THttpRequest&, THttpResponse& S) {
          SlowEntered = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          SlowDone = true;
          SendJSON(S, R"({"status":"ok"})", 200);
        },
        "Slow test");
    // No capture: the handler must not need its thread object, which may be gone when it returns.
    AddRoute(
        "GET", "/api/test/stuck", "^/api/test/stuck$",
        [](const std::vector<std::string>&, const std::string&, THttpRequest&, THttpResponse& S) {
          TStuckGate::Instance().Enter();
          SendJSON(S, R"({"status":"late"})", 200);
        },
        "Stuck test");
    AddRoute(
        "POST", "/api/test/json", "^/api/test/json$",
        [](const std::vector<std::string>&, const std::string&, THttpRequest& Q, THttpResponse& S) {
          SendJSON(S, json::parse(Q.Body).dump(), 200);
        },
        "JSON test");
    AddRoute(
        "POST", "/api/test/echo", "^/api/test/echo$",
        [](const std::vector<std::string>&, const std::string& R, THttpRequest& Q, THttpResponse& S) {
          SendJSON(S, json{{"size", Q.Body.size()}, {"role", R}}.dump(), 200);
        },
        "Echo test", "OkResponse", "OkResponse");
  }

 private:
  const bool FUseApiKey;
};

class ApiServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = std::make_unique<TBaseConfig>("test.ini");
    config->Port = 0;  // any free port; the thread tells which
    config->ApiKey = "s3cret-key";
    config->Whitelist = "127.0.0.1";
    ConfigInstance = std::move(config);
  }

  void TearDown() override {
    if (FThread) {
      FThread->StopServer();
      FThread->WaitFor();
      FThread.reset();
    }
    ConfigInstance.reset();
  }

  void StartServer(const std::string& AWhitelist = "127.0.0.1", bool AUseApiKey = true) {
    ConfigInstance->Whitelist = AWhitelist;
    FThread = CreateThread<TTestApiThread>(&FContext, AUseApiKey);
    for (int i = 0; i < 500 && FThread->ActivePort() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(FThread->ActivePort(), 0) << "the API server did not start listening";
    FBase = "http://127.0.0.1:" + std::to_string(FThread->ActivePort());
  }

  test::THttpClientResult Call(const std::string& AMethod, const std::string& APath,
                               const test::THeaderList& AHeaders = {{"X-API-KEY", "s3cret-key"}},
                               const std::string& ABody = "") {
    return test::Request(AMethod, FBase + APath, ABody, AHeaders);
  }

  static json Parse(const test::THttpClientResult& AResponse) {
    EXPECT_TRUE(json::accept(AResponse.Body)) << AResponse.Body;
    return json::parse(AResponse.Body, nullptr, false);
  }

  TSharedAppContext FContext;
  std::unique_ptr<TTestApiThread> FThread;
  std::string FBase;
};

// The dispatcher's own order, for a request handed to it directly (no accept-time check before it):
// the key first, then the address.
TEST_F(ApiServerTest, AuthenticationComesBeforeTheWhitelist) {
  ConfigInstance->Whitelist = "10.0.0.0/8";
  TTestApiThread thread(&FContext);
  thread.Initialize();
  struct Case {
    test::THeaderList Headers;
    int Code;
    const char* Body;
  };
  const Case cases[] = {
      {{}, 401, R"({"error":"API token required"})"},
      {{{"X-API-KEY", ""}}, 401, R"({"error":"API token required"})"},
      {{{"X-API-KEY", "wrong"}}, 401, R"({"error":"API key does not match"})"},
      {{{"X-API-KEY", "S3CRET-KEY"}}, 401, R"({"error":"API key does not match"})"},
      {{{"X-API-KEY", "s3cret-key "}}, 401, R"({"error":"API key does not match"})"},
      {{{"X-API-KEY", "s3cret-key"}}, 403, R"({"error":"Forbidden"})"},
  };
  for (const Case& c : cases) {
    THttpRequest request;
    request.Method = "GET";
    request.Url = "/api/status";
    request.ClientIP = "192.168.7.7";
    request.Headers = c.Headers;
    THttpResponse response;
    thread.HandleRequest(request, response);
    EXPECT_EQ(response.StatusCode, c.Code);
    EXPECT_EQ(response.Body, c.Body);
    EXPECT_EQ(response.ContentType, "application/json");
  }
  THttpRequest inside;
  inside.Method = "GET";
  inside.Url = "/api/status";
  inside.ClientIP = "10.1.2.3";
  inside.Headers = {{"X-API-KEY", "s3cret-key"}};
  THttpResponse response;
  thread.HandleRequest(inside, response);
  EXPECT_EQ(response.StatusCode, 200) << response.Body;
}

TEST_F(ApiServerTest, EmptyWhitelistRefusesAfterAuthentication) {
  ConfigInstance->Whitelist = " ; ;";
  TTestApiThread thread(&FContext);
  thread.Initialize();
  for (const auto& [headers, code] : {std::pair<test::THeaderList, int>{{{"X-API-KEY", "s3cret-key"}}, 403},
                                      std::pair<test::THeaderList, int>{{}, 401}}) {
    THttpRequest request;
    request.Method = "GET";
    request.Url = "/api/status";
    request.ClientIP = "127.0.0.1";
    request.Headers = headers;
    THttpResponse response;
    thread.HandleRequest(request, response);
    EXPECT_EQ(response.StatusCode, code);
  }
}

// Over the network a client outside the whitelist is turned away when it connects, key or no key:
// it gets no answer at all and never holds a connection.
TEST_F(ApiServerTest, AddressesOutsideTheWhitelistAreRefusedWhenTheyConnect) {
  for (const char* whitelist : {"10.0.0.0/8", " ; ;"}) {
    SCOPED_TRACE(whitelist);
    StartServer(whitelist);
    for (const test::THeaderList& headers :
         {test::THeaderList{}, test::THeaderList{{"X-API-KEY", "s3cret-key"}}}) {
      test::THttpClientResult response = Call("GET", "/api/status", headers);
      EXPECT_EQ(response.Status, 0) << response.Body;
      EXPECT_NE(response.Error, "");
    }
    FThread->StopServer();
    FThread->WaitFor();
    FThread.reset();
  }
}

TEST_F(ApiServerTest, NoConfiguredKeyRefusesEveryRoute) {
  ConfigInstance->ApiKey.clear();
  StartServer();
  for (const char* path : {"/api/status", "/api/list", "/api/openapi.json", "/nothing"}) {
    test::THttpClientResult response = Call("GET", path);
    EXPECT_EQ(response.Status, 401) << path;
    EXPECT_EQ(response.Body, R"({"error":"API key is not set"})");
  }
}

TEST_F(ApiServerTest, BaseAuthenticateRefusesEverything) {
  StartServer("127.0.0.1", /*AUseApiKey=*/false);
  for (const char* path : {"/api/status", "/api/list", "/"}) {
    test::THttpClientResult response = Call("GET", path);
    EXPECT_EQ(response.Status, 401) << path;
    EXPECT_EQ(response.Body, R"({"error":"This function should be implemented in descendants."})");
  }
}

TEST_F(ApiServerTest, RouteMatching) {
  StartServer();
  struct Case {
    const char* Method;
    const char* Path;
    int Code;
  };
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
    if (c.Code == 404) {
      EXPECT_EQ(response.Body, R"({"error":"Unknown endpoint"})");
    }
  }
  EXPECT_EQ(Parse(Call("GET", "/api/test/items/12/dev%20one")), json::parse(R"(["12","dev%20one"])"));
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
  EXPECT_EQ(endpoints,
            (std::vector<std::string>{"/api/list", "/api/status", "/api/openapi.json", "/api/admin/upgrade",
                                      "/api/admin/config", "/api/test/items/{id}/{DeviceName}",
                                      "/api/test/throw", "/api/test/dup", "/api/test/dup", "/api/test/slow",
                                      "/api/test/stuck", "/api/test/json", "/api/test/echo"}));
  EXPECT_EQ(english[3]["method"], "POST");
  EXPECT_EQ(english[1]["description"], "Get status of the application");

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
  EXPECT_EQ(american, english);
}

TEST_F(ApiServerTest, StatusMembersAndOverallStatus) {
  StartServer();
  json empty = Parse(Call("GET", "/api/status"));
  EXPECT_EQ(Keys(empty), (std::vector<std::string>{"startupTimestamp", "currentTimestamp", "workers",
                                                   "version", "status"}));
  EXPECT_EQ(empty["workers"], json::array());
  EXPECT_EQ(empty["status"], "Unknown");
  EXPECT_EQ(empty["version"], AppVersion);

  // The worst state present decides, wherever it stands (workers are listed by name).
  struct Case {
    std::vector<TStatus> States;
    const char* Overall;
  };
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
  FThread = CreateThread<TTestApiThread>(nullptr);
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
  EXPECT_EQ(shown["main"]["apikey"], TBaseConfig::kSecretMask);
  EXPECT_EQ(response.Body.find("s3cret-key"), std::string::npos);
  EXPECT_EQ(shown["main"]["whitelist"], "127.0.0.1");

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
      EXPECT_EQ(test::RawStatus(reply) / 100, 4) << reply;
    }
  }
  EXPECT_EQ(Call("GET", "/api/status").Status, 200);
}

TEST_F(ApiServerTest, StopServerWaitsForHandlersInProgress) {
  StartServer();
  std::thread client([this] { Call("GET", "/api/test/slow"); });
  EXPECT_TRUE(testing::WaitUntil([&] { return FThread->SlowEntered.load(); }, std::chrono::seconds(10)))
      << "the slow handler never began";
  FThread->StopServer();
  FThread->WaitFor();
  // The main worker frees its workers right after this point: no handler may still be running.
  EXPECT_TRUE(FThread->SlowDone);
  client.join();
  EXPECT_EQ(FThread->ActivePort(), 0);
  FThread.reset();
}

// A handler hung on a database that does not answer holds the service's stop 5 s at most. The thread
// object is then freed while the handler still runs; when the handler returns, its reply still reaches
// the client and nothing it returns into has been freed (AddressSanitizer checks).
TEST_F(ApiServerTest, StopServerGivesUpOnAHungHandlerAfterFiveSeconds) {
  StartServer();
  const int lingeringBefore = THttpServer::LingeringServers();
  auto client = std::async(std::launch::async, [this] { return Call("GET", "/api/test/stuck"); });
  ASSERT_TRUE(TStuckGate::Instance().WaitEntered());
  const auto start = std::chrono::steady_clock::now();
  auto stopped = std::async(std::launch::async, [this] {
    FThread->StopServer();
    FThread->WaitFor();
  });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(4900));  // the handler had its five seconds
  FThread.reset();

  TStuckGate::Instance().Open();
  test::THttpClientResult reply = client.get();
  EXPECT_EQ(reply.Status, 200) << reply.Error;
  EXPECT_EQ(reply.Body, R"({"status":"late"})");
  EXPECT_TRUE(testing::WaitUntil([&] { return THttpServer::LingeringServers() == lingeringBefore; },
                                 std::chrono::seconds(10)));
}

// curl -d sends JSON as a form (application/x-www-form-urlencoded): the handler still gets it as sent.
TEST_F(ApiServerTest, JsonPostedWithCurlsDefaultTypeReachesTheHandler) {
  StartServer();
  std::string output;
  const int code = testing::RunToEnd({"/usr/bin/curl", "-s", "-S", "-H", "X-API-KEY: s3cret-key", "-d",
                                      R"({"a":1,"b":"x=y&z"})", FBase + "/api/test/json"},
                                     &output);
  EXPECT_EQ(code, 0) << output;
  EXPECT_EQ(output, R"({"a":1,"b":"x=y&z"})");
}

// Two uploads at once would write the same files over each other: while one is being received the next
// gets 409 before its body is read; once the first has been refused, uploads are taken again.
TEST_F(ApiServerTest, OneUploadAtATime) {
  StartServer();
  const std::string head =
      std::string("POST /api/admin/upgrade HTTP/1.1\r\nHost: x\r\nX-API-KEY: s3cret-key\r\n") +
      "Content-Type: multipart/form-data; boundary=XYZ\r\nContent-Length: 100000\r\n"
      "Expect: 100-continue\r\n\r\n";
  auto first = std::make_unique<test::TRawConnection>(FThread->ActivePort());
  // Admitted once it is invited to send its body; then it sends a part and stops.
  first->Send(head);
  ASSERT_NE(first->Receive(500).find("100 Continue"), std::string::npos);
  first->Send("--XYZ\r\n");
  test::THttpClientResult second =
      test::PostMultipart(FBase + "/api/admin/upgrade", {{"md5", "00"}}, {{"file", "f", "", "data"}},
                          {{"X-API-KEY", "s3cret-key"}});
  EXPECT_EQ(second.Status, 409);
  EXPECT_EQ(second.Body, R"({"error":"Upgrade already in progress"})");

  first.reset();  // the client gives up: its turn ends with its request
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        return test::PostMultipart(FBase + "/api/admin/upgrade", {{"md5", "00"}}, {{"file", "f", "", "data"}},
                                   {{"X-API-KEY", "s3cret-key"}})
                   .Status == 422;
      },
      std::chrono::seconds(5)));
}

TEST_F(ApiServerTest, PortTakenEndsTheThreadAndStopServerStillWorks) {
  // Somebody else listens on the port: the thread ends by itself, and the main worker's stop still
  // returns at once.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ConfigInstance->Port = ntohs(address.sin_port);

  FThread = CreateThread<TTestApiThread>(&FContext);
  for (int i = 0; i < 500 && !FThread->Finished(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(FThread->Finished());
  EXPECT_EQ(FThread->ActivePort(), 0);
  FThread->StopServer();
  FThread->WaitFor();
  FThread.reset();
  ::close(fd);
}

// ---- the OpenAPI document, built from the table without a server ----

TEST_F(ApiServerTest, OpenApiDocumentShape) {
  ConfigInstance->Port = 4602;
  TTestApiThread thread(&FContext);
  thread.Initialize();
  json doc = thread.BuildOpenApiDocument("");
  EXPECT_EQ(Keys(doc), (std::vector<std::string>{"openapi", "x-api-version", "info", "servers", "security",
                                                 "paths", "components"}));
  EXPECT_EQ(doc["openapi"], "3.0.0");
  EXPECT_EQ(doc["x-api-version"], "1");
  EXPECT_EQ(doc["info"], json::parse(R"({"title":"Kovira API","version":")" + AppVersion + R"("})"));
  EXPECT_EQ(doc["servers"][0]["variables"]["port"]["default"], "4602");
  EXPECT_EQ(Keys(doc["paths"]),
            (std::vector<std::string>{"/api/list", "/api/status", "/api/openapi.json", "/api/admin/upgrade",
                                      "/api/admin/config", "/api/test/items/{id}/{DeviceName}",
                                      "/api/test/throw", "/api/test/dup", "/api/test/slow", "/api/test/stuck",
                                      "/api/test/json", "/api/test/echo"}));

  const json& upgrade = doc["paths"]["/api/admin/upgrade"]["post"];
  EXPECT_EQ(Keys(upgrade), (std::vector<std::string>{"tags", "summary", "responses"}));
  EXPECT_EQ(upgrade["tags"], json::parse(R"(["admin"])"));
  EXPECT_EQ(Keys(upgrade["responses"]), (std::vector<std::string>{"200", "400", "401", "403", "500"}));
  EXPECT_EQ(upgrade["responses"]["200"]["content"]["application/json"]["schema"]["$ref"],
            "#/components/schemas/OkResponse");
  EXPECT_EQ(Keys(doc["paths"]["/api/list"]["get"]["responses"]),
            (std::vector<std::string>{"200", "401", "403", "500"}));
  EXPECT_EQ(doc["paths"]["/api/list"]["get"]["responses"]["200"].size(), 1u);  // no content without a schema

  const json& item = doc["paths"]["/api/test/items/{id}/{DeviceName}"]["get"];
  EXPECT_EQ(Keys(item), (std::vector<std::string>{"tags", "summary", "parameters", "responses"}));
  EXPECT_EQ(item["parameters"],
            json::parse(R"([{"name":"id","in":"path","required":true,"schema":{"type":"string"}},
                            {"name":"DeviceName","in":"path","required":true,"schema":{"type":"string"}}])"));
  EXPECT_EQ(Keys(item["responses"]), (std::vector<std::string>{"200", "401", "403", "404", "500"}));

  const json& echo = doc["paths"]["/api/test/echo"]["post"];
  EXPECT_EQ(Keys(echo), (std::vector<std::string>{"tags", "summary", "requestBody", "responses"}));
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
