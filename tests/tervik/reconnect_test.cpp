// The worker and its executors survive a restart of the sending database's server. The test runs its own
// private server (scripts/firebird.sh with a folder and port of its own) so that restarting it disturbs no
// other suite.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "framework/logger.h"
#include "tervik/threadsync.h"
#include "tests/support/firebird_fixture.h"
#include "tests/support/scratchhome.h"
#include "tests/tervik/replfixture.h"

namespace kovira::tervik {
namespace {

using testing::TFbServer;
using testing::TReplDatabases;
using testing::WaitUntil;

class TOwnServer {
 public:
  TOwnServer() {
    Server.Dir = "/tmp/tervik-reconnect-" + std::to_string(getpid());
    Server.Port = std::to_string(kovira::testing::FreeTcpPort());
    Run("start");
  }
  ~TOwnServer() {
    Run("stop");
    std::system(("rm -rf '" + Server.Dir + "'").c_str());
  }
  int Run(const std::string& ACommand) const {
    std::string command = "KOVIRA_FB_DIR='" + Server.Dir + "' KOVIRA_FB_PORT=" + Server.Port +
                          " KOVIRA_FB_PASSWORD='" + Server.Password + "' bash '" + KOVIRA_SOURCE_DIR +
                          "/scripts/firebird.sh' " + ACommand + " >/dev/null";
    return std::system(command.c_str());
  }
  TFbServer Server;
};

TEST(ReconnectTest, ReplicationResumesAfterTheSendersServerRestarts) {
  // A log of this process alone: what the tests read back from it must be their own.
  InitLogger(kovira::testing::ProcessLogPath("tervik_reconnect_test"));
  TOwnServer own;
  ASSERT_EQ(own.Run("status"), 0);
  TReplDatabases dbs(1, own.Server);
  dbs.InstallReplication({"r_tovar"});
  dbs.RegisterReceiver(0);

  TSharedAppContext context;
  TReplicationSettings settings;
  settings.Dsn = dbs.SenderDsn;
  settings.User = "SYSDBA";
  settings.Password = own.Server.Password;
  settings.RetryInterval = 1;
  settings.IdleTimeout = 600;
  auto worker = CreateThread<TDBWorkerThread>(context, settings);
  auto status = [&] { return nlohmann::json::parse(worker->StatusJSON())["status"].get<std::string>(); };
  ASSERT_TRUE(WaitUntil([&] { return status() == "connected"; }));

  const char* rows = "SELECT id, code FROM r_tovar ORDER BY id";
  dbs.Exec(dbs.SenderDsn, "INSERT INTO r_tovar (id, code) VALUES (1, 'before')");
  ASSERT_TRUE(WaitUntil([&] { return dbs.Rows(dbs.ReceiverDsns[0], rows).size() == 1; }));

  // The worker notices the lost connection by itself and connects again; the old executor, whose
  // connections died with the server, ends and a new one takes over. The worker may be connected again
  // before the restart command has returned, so the reconnection is read from the log, not from a status
  // that was "connected" before and after.
  const std::size_t logStart = kovira::testing::ReadFile(FLogger->FilePath()).size();
  ASSERT_EQ(own.Run("restart"), 0);
  auto connectionsSinceRestart = [&] {
    const std::string log = kovira::testing::ReadFile(FLogger->FilePath()).substr(logStart);
    std::size_t count = 0;
    for (std::size_t at = log.find("Sender DB connected."); at != std::string::npos;
         at = log.find("Sender DB connected.", at + 1))
      ++count;
    return count;
  };
  ASSERT_TRUE(WaitUntil([&] { return connectionsSinceRestart() >= 1; }, 20000));
  ASSERT_TRUE(WaitUntil([&] { return status() == "connected"; }, 20000));
  dbs.Exec(dbs.SenderDsn, "INSERT INTO r_tovar (id, code) VALUES (2, 'after')");
  EXPECT_TRUE(WaitUntil([&] { return dbs.Rows(dbs.ReceiverDsns[0], rows).size() == 2; }, 20000))
      << ::testing::PrintToString(dbs.Rows(dbs.ReceiverDsns[0], rows));
  EXPECT_LE(worker->LiveExecutorCount(), 1);
  worker.reset();
}

TEST(ReconnectTest, AFrozenSenderHoldsAnExecutorForTheSendersCallTimeOutOnly) {
  InitLogger(kovira::testing::ProcessLogPath("tervik_reconnect_test"));
  // The sender's server is the test's own, so that freezing it (SIGSTOP, as a hung host or a link cut
  // without a word) disturbs no other suite; the receiver stays on the shared one and answers throughout.
  std::unique_ptr<test::TPrivateFirebirdServer> server;
  try {
    server = std::make_unique<test::TPrivateFirebirdServer>();
  } catch (const std::exception& e) {
    GTEST_FAIL() << e.what();
  }
  TFbServer own;
  own.Dir = server->Settings().Dir;
  own.Port = std::to_string(server->Settings().Port);
  own.Password = server->Settings().Password;
  TReplDatabases dbs(0, own);
  dbs.InstallReplication({"r_tovar"});
  const std::string receiver = TFbServer().Dsn("tervik_frozen_sender_" + std::to_string(getpid()) + ".fdb");
  dbs.Create(receiver, {"tervik-tables.sql", "tervik-receiver.sql"});
  dbs.RegisterReceiver(0, receiver);

  TSharedAppContext context;
  TReplicationSettings settings;
  settings.Dsn = dbs.SenderDsn;
  settings.User = "SYSDBA";
  settings.Password = own.Password;
  settings.RetryInterval = 1;
  settings.IdleTimeout = 600;
  auto worker = CreateThread<TDBWorkerThread>(context, settings);
  const char* rows = "SELECT id FROM r_tovar ORDER BY id";
  ASSERT_TRUE(
      WaitUntil([&] { return nlohmann::json::parse(worker->StatusJSON())["status"] == "connected"; }));
  dbs.Exec(dbs.SenderDsn, "INSERT INTO r_tovar (id, code) VALUES (1, 'before')");
  ASSERT_TRUE(WaitUntil([&] { return dbs.Rows(receiver, rows).size() == 1; }));

  const std::size_t logStart = kovira::testing::ReadFile(FLogger->FilePath()).size();
  std::string failure;
  {
    // Thawed at the end of the scope, also when an assertion ends the test part way.
    test::TFreezeScope frozen(*server);
    // Whatever the executor does on the sender when it goes silent (its once-a-second check while idle, a
    // clean-up, a read of the log after a late wake, which ends it), it gives up after the sender's call
    // time-out, as the worker's own connection does: replay then waits for the sender's return, not longer.
    EXPECT_TRUE(WaitUntil(
        [&] {
          const std::string log = kovira::testing::ReadFile(FLogger->FilePath()).substr(logStart);
          for (std::size_t at = log.find("receiver 1"); at != std::string::npos;
               at = log.find("receiver 1", at + 1)) {
            std::string line = log.substr(at, log.find('\n', at) - at);
            if ((line.starts_with("receiver 1: ") || line.starts_with("receiver 1 ended by an error: ")) &&
                line.find("did not answer within") != std::string::npos) {
              failure = line;
              return true;
            }
          }
          return false;
        },
        40000))
        << kovira::testing::ReadFile(FLogger->FilePath()).substr(logStart);
  }
  EXPECT_NE(failure.find("did not answer within 10 s"), std::string::npos) << failure;

  dbs.Exec(dbs.SenderDsn, "INSERT INTO r_tovar (id, code) VALUES (2, 'after')");
  EXPECT_TRUE(WaitUntil([&] { return dbs.Rows(receiver, rows).size() == 2; }, 40000))
      << ::testing::PrintToString(dbs.Rows(receiver, rows));
  worker.reset();
}

}  // namespace
}  // namespace kovira::tervik
