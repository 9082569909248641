// dunvel's API thread over real HTTP on loopback, on a scratch token file and a real registry holding small
// devices of each kind: the fixture the API's suites share.
#pragma once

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
#include "dunvel/threadapi.h"
#include "framework/base/strutils.h"
#include "framework/base64.h"
#include "framework/logger.h"
#include "framework/threadowner.h"
#include "tests/dunvel/testdevices.h"
#include "tests/support/childprocess.h"
#include "tests/support/httpclient.h"
#include "tests/support/scratchhome.h"

namespace kovira {

using namespace std::chrono_literals;
using namespace dunvel::fixture;
using json = nlohmann::ordered_json;
using dunvel::TTokenStore;
using test::THttpClientResult;

// Exact reply bodies that the API suites compare byte for byte.
inline constexpr char kUnauthorized[] = R"({"error":"Unauthorized"})";
inline constexpr char kTokenRequired[] = R"({"error":"API token required"})";
inline constexpr char kTokenNotFound[] = R"({"error":"Token not found"})";
inline constexpr char kUnknownEndpoint[] = R"({"error":"Unknown endpoint"})";

// A short name for the framework's encoder, used to build print contents and fiscal documents.
inline std::string Base64(const std::string& AText) { return Base64Encode(AText); }

// Each case gets its own scratch home, token file, registry and server thread, all built fresh
// from the members below.
class DunvelApiTest : public ::testing::Test {
 protected:
  // One log per process: ctest runs the cases side by side, and what a case reads back must be its own.
  static void SetUpTestSuite() { InitLogger(testing::ProcessLogPath("dunvel_threadapi_test")); }

  // The log size taken at the start lets NewLog return only this case's lines. Every device is
  // registered before the server thread starts.
  void SetUp() override {
    FLogStart = testing::ReadFile(FLogger->FilePath()).size();
    ConfigInstance = std::make_unique<TDunvelConfig>("dunvel.ini");
    // With Port 0, SetUp waits below for ActivePort to become nonzero, and Call reads the port
    // from it on every request.
    ConfigInstance->Port = 0;
    ConfigInstance->Whitelist = "127.0.0.1";
    // Each device is registered under its configured name, including the space in "Back Office".
    for (dunvel::TDeviceWorkerThread* device : std::initializer_list<dunvel::TDeviceWorkerThread*>{
             &FScanner, &FPrinter, &FSpacedPrinter, &FPrro, &FScales})
      FContext.RegisterDevice(device->Name, device);
    FApi = StartThread<THttpServerThread>(&FContext, FTokens);
    ASSERT_TRUE(testing::WaitUntil([&] { return FApi->ActivePort() != 0; }, 10s));
  }

  // The token goes into the X-API-KEY header only when it is non-empty. AHeaders is taken by
  // value, so the caller's list is left untouched.
  THttpClientResult Call(const std::string& AMethod, const std::string& APath, const std::string& AToken = "",
                         const std::string& ABody = "", test::THeaderList AHeaders = {}) {
    if (!AToken.empty()) AHeaders.emplace_back("X-API-KEY", AToken);
    return test::Request(AMethod, "http://127.0.0.1:" + std::to_string(FApi->ActivePort()) + APath, ABody,
                         AHeaders);
  }
  // Must be the case's first initialisation: it expects 201 and returns the admin token, or "" if
  // the reply holds none.
  std::string Initialise() {
    THttpClientResult reply = Call("GET", "/api/admin/initialise");
    EXPECT_EQ(reply.Status, 201) << reply.Body;
    return json::parse(reply.Body).value("admin_token", "");
  }
  // An empty AExpires leaves "expires" out, which the creation route takes as no expiry. The
  // description is the role plus " for a test".
  std::string MakeToken(const std::string& AAdmin, const std::string& ARole,
                        const std::string& AExpires = "") {
    json body = {{"role", ARole}, {"description", ARole + " for a test"}};
    if (!AExpires.empty()) body["expires"] = AExpires;
    THttpClientResult reply = Call("POST", "/api/admin/tokens", AAdmin, body.dump());
    EXPECT_EQ(reply.Status, 201) << reply.Body;
    return json::parse(reply.Body).value("token", "");
  }
  // Reads the whole log and drops what was there when SetUp ran.
  std::string NewLog() const { return testing::ReadFile(FLogger->FilePath()).substr(FLogStart); }

  // Declaration order matters. FTokenPath is built from FHome and FTokens from FTokenPath, the
  // devices take FContext, and FApi, declared after all of them, is destroyed before the store,
  // context and devices it was given.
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

}  // namespace kovira
