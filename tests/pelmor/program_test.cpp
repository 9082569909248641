// The built pelmor executable, started with --run as an operator would, on a fresh demo database.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/pelmor/pelmordb.h"
#include "tests/support/childprocess.h"
#include "tests/support/httpclient.h"
#include "tests/support/scratchhome.h"

namespace kovira {
namespace {

using namespace std::chrono_literals;
using ordered_json = nlohmann::ordered_json;

const char kKey[] = "pelmor-e2e-key";

TEST(PelmorProgramTest, ServesBothResourcesFromItsConfigurationAndStopsInOrder) {
  testing::TPelmorTestDb db;
  testing::TScratchHome home;
  const std::string local = home.SetFolder("LOCALAPPDATA");
  home.SetFolder("APPDATA");
  home.SetFolder("ProgramData");
  const int port = testing::FreeTcpPort();
  testing::WriteFile(local + "/Kovira/pelmor.ini",
                     "[main]\r\nport=" + std::to_string(port) + "\r\napikey=" + kKey +
                         "\r\nwhitelist=127.0.0.1\r\nlogfile=pelmor.log\r\n\r\n[database]\r\ndsn=" + db.Dsn() +
                         "\r\nuser=SYSDBA\r\npassword=" + test::TFbServerSettings::FromEnvironment().Password +
                         "\r\nretryinterval=1\r\n");

  auto child = std::make_unique<testing::TChildProcess>(
      std::vector<std::string>{std::string(KOVIRA_BINARY_DIR) + "/pelmor/pelmor", "--run"});
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  const test::THeaderList key = {{"X-API-KEY", kKey}};
  ASSERT_TRUE(testing::WaitUntil([&] { return test::Get(url + "/api/contragents", key).Status == 200; }, 15s))
      << child->Output();

  EXPECT_EQ(ordered_json::parse(test::Get(url + "/api/contragents", key).Body).size(), 3u);
  EXPECT_EQ(ordered_json::parse(test::Get(url + "/api/categories/1", key).Body)["NAME"], "Продукти");
  EXPECT_EQ(test::Request("POST", url + "/api/categories", R"({"NAME":"Овочі","PARENT_ID":1})", key).Body,
            R"({"status":"ok"})");
  EXPECT_EQ(ordered_json::parse(test::Get(url + "/api/categories/4", key).Body)["PARENT_ID"], 1);

  ordered_json status = ordered_json::parse(test::Get(url + "/api/status", key).Body);
  ASSERT_TRUE(status["workers"].is_array()) << status.dump();
  bool connected = false;
  for (const ordered_json& worker : status["workers"])
    if (worker["workerName"] == "DBWorker")
      connected = worker["status"] == "OK" && worker["statusMessage"] == "Connected";
  EXPECT_TRUE(connected) << status.dump();

  child->Signal(SIGTERM);
  int code = -1;
  ASSERT_TRUE(child->Wait(15s, &code)) << child->Output();
  EXPECT_EQ(code, 0) << child->Output();

  const std::string log = testing::ReadFile(home.Root() + "/ProgramData/Kovira/Logs/pelmor.log");
  EXPECT_NE(log.find("Connected to database: " + db.Dsn()), std::string::npos) << log;
  const std::size_t http = log.find("Stopping HTTP server from worker thread");
  const std::size_t worker = log.find("Stopping DB worker thread");
  const std::size_t ended = log.find("Worker thread terminated");
  EXPECT_TRUE(http != std::string::npos && http < worker && worker < ended && ended != std::string::npos) << log;
}

}  // namespace
}  // namespace kovira
