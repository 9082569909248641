// The database worker and its executors against real databases on the private Firebird server, shared by
// the suites that replicate: a worker started on a set of databases, its status and what it logged.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "fbclient/fberror.h"
#include "framework/logger.h"
#include "tervik/threadsync.h"
#include "tests/tervik/replfixture.h"

namespace kovira::tervik {

using testing::TReplDatabases;
using testing::WaitUntil;

inline std::string LogPath() { return "/tmp/tervik_replication_test_" + std::to_string(getpid()) + ".log"; }

class ReplicationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitLogger(LogPath()); }

  TReplicationSettings Settings(const TReplDatabases& ADbs, int AIdleTimeout = 30) {
    TReplicationSettings settings;
    settings.Dsn = ADbs.SenderDsn;
    settings.User = "SYSDBA";
    settings.Password = ADbs.Server().Password;
    settings.RetryInterval = 1;
    settings.IdleTimeout = AIdleTimeout;
    return settings;
  }

  std::unique_ptr<TDBWorkerThread> StartWorker(const TReplDatabases& ADbs, int AIdleTimeout = 30,
                                               int ARetryInterval = 1) {
    TReplicationSettings settings = Settings(ADbs, AIdleTimeout);
    settings.RetryInterval = ARetryInterval;
    return StartWorker(settings);
  }
  std::unique_ptr<TDBWorkerThread> StartWorker(const TReplicationSettings& ASettings) {
    const int subscribedBefore = Subscriptions();
    auto worker = CreateThread<TDBWorkerThread>(FContext, ASettings);
    EXPECT_TRUE(WaitUntil([&] { return Status(*worker) == "connected"; })) << worker->StatusJSON();
    // "connected" comes before the worker subscribes: a change made in between is found by the worker's look
    // for pending rows, not told by an event, and tests that count events start from the subscription.
    EXPECT_TRUE(WaitUntil([&] { return Subscriptions() > subscribedBefore; })) << worker->StatusJSON();
    return worker;
  }

  int Subscriptions() {
    int count = 0;
    for (const std::string& line : NewLogLines())
      if (line.find("Subscribed to database events.") != std::string::npos) ++count;
    return count;
  }

  static std::string Status(TDBWorkerThread& AWorker) {
    return nlohmann::json::parse(AWorker.StatusJSON())["status"].get<std::string>();
  }

  // The lines the log got since the test began.
  std::vector<std::string> NewLogLines() {
    std::ifstream in(LogPath(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(FLogStart));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void SetUp() override {
    std::ifstream in(LogPath(), std::ios::binary | std::ios::ate);
    FLogStart = in ? static_cast<std::size_t>(in.tellg()) : 0;
  }

  TSharedAppContext FContext;
  std::size_t FLogStart = 0;
};

inline constexpr const char* kProductRows = "SELECT id, code, name, price FROM r_tovar ORDER BY id";

}  // namespace kovira::tervik
