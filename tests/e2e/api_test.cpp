// Each program started with --run as an operator would, its API reached over loopback: the common
// endpoints behind the API key, and its OpenAPI document in both languages checked by an independent
// validator.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/childprocess.h"
#include "tests/support/httpclient.h"
#include "tests/support/openapivalidator.h"
#include "tests/support/scratchhome.h"

namespace kovira {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

const char kKey[] = "e2e-api-key-0123";

class RunningProgram {
 public:
  RunningProgram(testing::TScratchHome& AHome, const std::string& AName) : FPort(testing::FreeTcpPort()) {
    std::string local = AHome.SetFolder("LOCALAPPDATA");
    AHome.SetFolder("ProgramData");
    testing::WriteFile(local + "/Kovira/" + AName + ".ini",
                       "[main]\r\nport=" + std::to_string(FPort) + "\r\napikey=" + kKey +
                           "\r\nwhitelist=127.0.0.1\r\nlogfile=" + AName + ".log\r\n");
    FChild = std::make_unique<testing::TChildProcess>(
        std::vector<std::string>{testing::ProgramPath(AName), "--run"});
  }
  ~RunningProgram() {
    FChild->Signal(SIGTERM);
    int code = -1;
    EXPECT_TRUE(FChild->Wait(10s, &code)) << "the service must stop on SIGTERM";
    EXPECT_EQ(code, 0);
  }

  // Waits until the API answers at all (any HTTP status).
  bool WaitListening() {
    return testing::WaitUntil([&] { return test::Get(Url("/api/status")).Status != 0; }, 10s);
  }
  std::string Url(const std::string& APath) const {
    return "http://127.0.0.1:" + std::to_string(FPort) + APath;
  }
  std::string Output() const { return FChild->Output(); }

 private:
  int FPort;
  std::unique_ptr<testing::TChildProcess> FChild;
};

class KeyGuardedProgramTest : public ::testing::TestWithParam<std::string> {
 protected:
  testing::TScratchHome FHome;
};

TEST_P(KeyGuardedProgramTest, ServesCommonEndpointsBehindItsKeyAndAValidDocument) {
  RunningProgram program(FHome, GetParam());
  ASSERT_TRUE(program.WaitListening()) << program.Output();

  EXPECT_EQ(test::Get(program.Url("/api/status")).Body, R"({"error":"API token required"})");
  EXPECT_EQ(test::Get(program.Url("/api/status"), {{"X-API-KEY", "nope"}}).Status, 401);

  const test::THeaderList key = {{"X-API-KEY", kKey}};
  test::THttpClientResult status = test::Get(program.Url("/api/status"), key);
  ASSERT_EQ(status.Status, 200) << status.Body;
  json body = json::parse(status.Body);
  EXPECT_TRUE(body.contains("version") && body.contains("status") && body["workers"].is_array())
      << status.Body;

  test::THttpClientResult list = test::Get(program.Url("/api/list"), key);
  ASSERT_EQ(list.Status, 200);
  EXPECT_EQ(json::parse(list.Body)[0]["endpoint"], "/api/list");

  test::THttpClientResult config = test::Get(program.Url("/api/admin/config"), key);
  ASSERT_EQ(config.Status, 200);
  EXPECT_EQ(config.Body.find(kKey), std::string::npos) << "the API key must not be shown: " << config.Body;

  std::vector<std::string> files;
  for (const char* language : {"en", "uk"}) {
    test::THttpClientResult doc =
        test::Get(program.Url("/api/openapi.json"), {{"X-API-KEY", kKey}, {"Accept-Language", language}});
    ASSERT_EQ(doc.Status, 200);
    EXPECT_EQ(doc.ContentType, "application/json");
    files.push_back(FHome.Root() + "/" + GetParam() + "-openapi-" + language + ".json");
    testing::WriteFile(files.back(), doc.Body);
  }
  EXPECT_NE(testing::ReadFile(files[1]).find("Отримати статус застосунку"), std::string::npos);
  std::string report = testing::ValidateOpenApiFiles(files);
  EXPECT_EQ(report, "");
}

INSTANTIATE_TEST_SUITE_P(Programs, KeyGuardedProgramTest, ::testing::Values("tervik", "pelmor"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kovira
