// A real API thread over loopback with routes that show dispatch, a gate that holds stuck handlers, and the
// fixture the base API thread's suites share.
#pragma once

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
#include "framework/basethreadapi.h"
#include "tests/support/childprocess.h"
#include "tests/support/httpclient.h"

namespace kovira {

using json = nlohmann::ordered_json;

inline std::vector<std::string> Keys(const json& AObject) {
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

}  // namespace kovira
