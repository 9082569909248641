// dunvel started with --run as an operator would, with a serial scanner and scales on pseudo-terminals: a
// code read by the scanner reaches the TCP client that claimed it, and the scales answer a weighing
// through the API, both reached with a token.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/childprocess.h"
#include "tests/support/dunvelservice.h"
#include "tests/support/httpclient.h"
#include "tests/support/lineclient.h"
#include "tests/support/pseudoterminal.h"
#include "tests/support/scalessimulator.h"
#include "tests/support/scratchhome.h"

namespace kovira {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using testing::TScalesSimulator;

// Fixture that starts dunvel with three devices from one ini: scanner Front on FScannerPort,
// scanner Back configured on the same port with a device path that has no terminal behind it, and
// DigiDS scales Counter with a 1000 ms time-out; each test first waits for the worker it uses to
// report OK.
class DunvelDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port is picked before the ini is written because both scanner sections must name the
    // same number.
    FScannerPort = testing::FreeTcpPort();
    // The pseudo-terminals are linked under the scratch home before the service starts, so the
    // device paths in the ini already exist when the workers open them.
    FScanner.LinkAt(FHome.Root() + "/ttyScanner");
    FScales.LinkAt(FHome.Root() + "/ttyScales");
    const std::string port = std::to_string(FScannerPort);
    FService = std::make_unique<testing::TDunvelService>(
        FHome,
        // Type and subtype in any letter case.
        "[device_front]\r\nname=Front\r\ntype=Scaner\r\nsubtype=SERIAL\r\nport=" + port +
            "\r\ndevice=" + FHome.Root() +
            "/ttyScanner\r\n"
            // A second scanner configured on the same port: it runs, but cannot listen.
            "\r\n[device_back]\r\nname=Back\r\ntype=scaner\r\nsubtype=serial\r\nport=" +
            port + "\r\ndevice=" + FHome.Root() +
            "/ttyNone\r\n"
            "\r\n[device_counter]\r\nname=Counter\r\ntype=scales\r\nmodel=DigiDS\r\ntimeout=1000\r\n"
            "device=" +
            FHome.Root() + "/ttyScales\r\n");
    // An empty admin token means the service did not come up; the fatal assertion in SetUp skips
    // the test body, and Output shows why.
    std::string admin = FService->Initialise();
    ASSERT_FALSE(admin.empty()) << FService->Output();
    FToken = {{"X-API-KEY", admin}};
  }
  void TearDown() override {
    // Returns early when the test body already stopped the service, so an explicit call followed
    // by gtest's own call sends SIGTERM only once.
    if (!FService || FService->Stopped()) return;
    int code = -1;
    EXPECT_TRUE(FService->Stop(10s, &code)) << "the service must stop on SIGTERM";
    EXPECT_EQ(code, 0);
  }

  std::string Url(const std::string& APath) const { return FService->Url(APath); }
  test::THttpClientResult Get(const std::string& APath) { return test::Get(Url(APath), FToken); }
  std::string Log() const { return FService->Log(); }
  // Re-keys the status reply's workers array by workerName so tests can index a worker by name;
  // every call makes a fresh request, and json::parse throws if the body is not JSON.
  json Workers() {
    json status = json::parse(Get("/api/status").Body);
    json workers = json::object();
    for (const json& worker : status["workers"]) workers[worker["workerName"].get<std::string>()] = worker;
    return workers;
  }

  testing::TScratchHome FHome;
  testing::TPseudoTerminal FScanner, FScales;
  int FScannerPort = 0;
  std::unique_ptr<testing::TDunvelService> FService;
  test::THeaderList FToken;
};

TEST_F(DunvelDevicesTest, AScannedCodeReachesTheClientThatClaimedTheScanner) {
  ASSERT_TRUE(testing::WaitUntil([&] { return Workers()["Front"]["status"] == "OK"; }, 10s)) << Log();
  testing::TLineClient till(FScannerPort);
  // The client claims the scanner with "act" and must see "ack" before codes are forwarded to it.
  till.Send("act\r\n");
  ASSERT_EQ(till.ReadLine(), "ack");
  FScanner.Write("4820000000001\r\n");
  EXPECT_EQ(till.ReadLine(), "4820000000001");
  // No CR LF here: the service ends this code on the pause after it and drops the STX and ETX
  // bytes.
  FScanner.Write(
      "\x02"
      "4820000000002\x03");  // framed by the pause, control bytes dropped
  EXPECT_EQ(till.ReadLine(), "4820000000002");

  test::THttpClientResult status = Get("/api/scaner/Front/status");
  ASSERT_EQ(status.Status, 200) << status.Body;
  json front = json::parse(status.Body);
  EXPECT_EQ(front["name"], "Front");
  EXPECT_EQ(front["status"], "OK");
  EXPECT_EQ(front["tcp_server"]["port"], FScannerPort);
  EXPECT_EQ(front["tcp_server"]["listening"], true);
  EXPECT_EQ(front["tcp_server"]["client_count"], 1);
  EXPECT_EQ(front["tcp_server"]["clients"][0]["address"], till.LocalAddress());
  EXPECT_EQ(front["tcp_server"]["clients"][0]["is_active"], true);
  // Two codes were read, so the worker counts two events; the count may lag the forwarding, hence
  // the wait.
  ASSERT_TRUE(testing::WaitUntil([&] { return Workers()["Front"]["totalEvents"] == 2; }, 5s));

  // The second scanner on the same port runs, but says it does not listen, and the log names both.
  json back = json::parse(Get("/api/scaner/Back/status").Body);
  EXPECT_EQ(back["tcp_server"]["listening"], false);
  EXPECT_EQ(back["status"], "Error") << "its device is absent";
  EXPECT_NE(
      Log().find("[ERROR] TCP server for scanner Back cannot listen on port " + std::to_string(FScannerPort)),
      std::string::npos);

  // A stop closes the client's connection.
  TearDown();
  EXPECT_TRUE(till.WaitClosed(2000));
  std::string log = Log();
  EXPECT_NE(log.find("[INFO ] Stopping TCP server for scanner Front on port " + std::to_string(FScannerPort)),
            std::string::npos);
  EXPECT_NE(log.find("[INFO ] Main worker thread terminated cleanly.\r\n"), std::string::npos);
}

TEST_F(DunvelDevicesTest, ScalesAnswerAWeighingThroughTheApi) {
  ASSERT_TRUE(testing::WaitUntil([&] { return Workers()["Counter"]["status"] == "OK"; }, 10s)) << Log();
  EXPECT_EQ(Workers()["Counter"]["device"], FHome.Root() + "/ttyScales");
  {
    TScalesSimulator scales(FScales, TScalesSimulator::TProtocol::spDigiDS,
                            [](int) { return std::string("BB\r  1.250 "); });
    test::THttpClientResult weight = Get("/api/scales/Counter/weight");
    EXPECT_EQ(weight.Status, 200);
    EXPECT_EQ(weight.Body, R"({"status":"ok","weight":"1250"})");
  }
  // Silent scales: the weighing ends after its time-out, still with 200.
  TScalesSimulator silent(FScales, TScalesSimulator::TProtocol::spDigiDS, [](int) { return std::string(); });
  test::THttpClientResult timeout = Get("/api/scales/Counter/weight");
  EXPECT_EQ(timeout.Status, 200);
  EXPECT_EQ(timeout.Body, R"({"status":"error","message":"timeout"})");
  // At least one poll reached the simulator, so the time-out came from silence rather than from
  // nothing being sent.
  EXPECT_GE(silent.Requests(), 1);
}

TEST_F(DunvelDevicesTest, DeviceRoutesFindOnlyTheirOwnKindAndWantAToken) {
  struct TCase {
    std::string Path;
    long Status;
    std::string Body;
  };
  // Routes of the wrong kind answer 400; names match case-sensitively, so "front" is not found
  // (404) although Front exists.
  const TCase cases[] = {
      {"/api/scales/Front/weight", 400, R"({"error":"Device is not a scale"})"},
      {"/api/scaner/Counter/status", 400, R"({"error":"Device is not a scanner"})"},
      {"/api/scaner/front/status", 404, R"({"error":"Scanner device not found"})"},
      {"/api/scales/Nobody/weight", 404, R"({"error":"Scales device not found"})"},
  };
  for (const TCase& c : cases) {
    test::THttpClientResult reply = Get(c.Path);
    EXPECT_EQ(reply.Status, c.Status) << c.Path;
    EXPECT_EQ(reply.Body, c.Body) << c.Path;
  }
  // A missing token and an unknown token are both refused with 401.
  EXPECT_EQ(test::Get(Url("/api/scaner/Front/status")).Status, 401);
  EXPECT_EQ(test::Get(Url("/api/scales/Counter/weight"), {{"X-API-KEY", "not-a-token"}}).Status, 401);
}

}  // namespace
}  // namespace kovira
