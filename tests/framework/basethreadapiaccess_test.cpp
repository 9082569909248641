// Who may call the API: the key is checked before the address, an empty whitelist or no key refuses all,
// and an address outside the whitelist is turned away when it connects.
#include "tests/framework/basethreadapifixture.h"

namespace kovira {
namespace {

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

}  // namespace
}  // namespace kovira
