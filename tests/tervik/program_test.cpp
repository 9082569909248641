// The real tervik program, started as an operator would, keeps two receivers in step with a sender.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "tests/support/childprocess.h"
#include "tests/support/httpclient.h"
#include "tests/support/scratchhome.h"
#include "tests/tervik/replfixture.h"

namespace kovira {
namespace {

using testing::TReplDatabases;
using testing::WaitUntil;

TEST(TervikProgramTest, ReplicatesAndAnswersTheReceiversRoute) {
  TReplDatabases dbs(2);
  dbs.InstallReplication({"r_tovar"});
  dbs.RegisterReceiver(0);
  dbs.RegisterReceiver(1);

  kovira::testing::TScratchHome home;
  home.UnsetAll();
  std::string dir = home.SetFolder("LOCALAPPDATA") + "/Kovira";
  // The log goes to the scratch folder too, and is shown when something fails.
  const std::string logPath = home.SetFolder("ProgramData") + "/Kovira/Logs/tervik.log";
  int port = kovira::testing::FreeTcpPort();
  kovira::testing::WriteFile(
      dir + "/tervik.ini",
      Format("[main]\r\nport=%d\r\napikey=e2e-key\r\nwhitelist=127.0.0.1\r\nlogfile=tervik.log\r\n"
             "\r\n[database]\r\ndsn=%s\r\nuser=SYSDBA\r\npassword=%s\r\nretryinterval=1\r\n"
             "\r\n[remote]\r\nidletimeout=30\r\n",
             port, dbs.SenderDsn, dbs.Server().Password));

  kovira::testing::TChildProcess tervik({kovira::testing::ProgramPath("tervik"), "--run"});
  const std::string url = Format("http://127.0.0.1:%d/api/repl/", port);
  const test::THeaderList key = {{"X-API-KEY", "e2e-key"}};
  ASSERT_TRUE(WaitUntil([&] {
    auto reply = test::Get(url + "status", key);
    return reply.Status == 200 && nlohmann::json::parse(reply.Body)["status"] == "connected";
  })) << (tervik.Output() + kovira::testing::ReadFile(logPath));

  dbs.Exec(dbs.SenderDsn, "INSERT INTO r_tovar (id, code, name) VALUES (1, 'e2e', 'Кава')");
  const char* rows = "SELECT id, code, name FROM r_tovar";
  for (const std::string& receiver : dbs.ReceiverDsns)
    EXPECT_TRUE(WaitUntil([&] { return dbs.Rows(receiver, rows) == std::vector<std::string>{"1|e2e|Кава"}; }))
        << receiver << "\n"
        << (tervik.Output() + kovira::testing::ReadFile(logPath));

  // The counters follow the receiver's commit, so the row can be there a moment before they are.
  test::THttpClientResult reply;
  EXPECT_TRUE(WaitUntil([&] {
    reply = test::Get(url + "receivers", key);
    if (reply.Status != 200) return false;
    auto receivers = nlohmann::json::parse(reply.Body);
    if (receivers.size() != 2u) return false;
    for (const auto& receiver : receivers)
      if (receiver["status"] != "connected" || receiver["sqlExecuted"] != 1) return false;
    return true;
  })) << reply.Status
      << " " << reply.Body;

  // The ordered stop ends the executors too, and the program exits cleanly.
  tervik.Signal(SIGTERM);
  int exitCode = -1;
  ASSERT_TRUE(tervik.Wait(std::chrono::seconds(30), &exitCode))
      << (tervik.Output() + kovira::testing::ReadFile(logPath));
  EXPECT_EQ(exitCode, 0) << (tervik.Output() + kovira::testing::ReadFile(logPath));
}

}  // namespace
}  // namespace kovira
