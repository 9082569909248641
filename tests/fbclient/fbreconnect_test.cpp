// A server that goes away under a connected client, or stops answering, and comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "fbclient/fbconnection.h"
#include "fbclient/fberror.h"
#include "fbclient/fbevents.h"
#include "fbclient/fbquery.h"
#include "fbclient/fbtransaction.h"
#include "framework/platform/thread.h"
#include "tests/support/firebird_fixture.h"
#include "tests/support/waituntil.h"

namespace kovira {
namespace {

TEST(FbReconnect, LostConnectionIsDetectedAndReconnectWorks) {
  // A server of the test's own: stopping the shared one would break suites running beside this one.
  std::unique_ptr<test::TPrivateFirebirdServer> Server;
  try {
    Server = std::make_unique<test::TPrivateFirebirdServer>();
  } catch (const std::exception& E) {
    GTEST_FAIL() << E.what();
  }
  test::TFirebirdTestDb Db("UTF8", Server->Settings());
  Db.Run({"CREATE TABLE T (V INTEGER)"});

  TFbConnection Conn;
  Db.Configure(Conn, "WIN1251");
  Conn.Connect();
  TFbTransaction Tr(Conn);
  TFbQuery Q(Conn, Tr);
  Q.SetSQL("SELECT COUNT(*) FROM T");
  TFbEvents Events(Conn);
  Events.SetNames({"replicate"});
  Events.SetCallback([](const std::string&, int32_t) {});
  Events.Register();
  Tr.Start();
  ASSERT_TRUE(Conn.Ping());

  Server->Stop();

  // The connection still reports itself connected until something talks to the server.
  EXPECT_TRUE(Conn.Connected());
  try {
    Q.Open();
    FAIL() << "a statement ran on a stopped server";
  } catch (const EFbError& E) {
    EXPECT_TRUE(E.IsConnectionLost()) << E.what();
  }
  EXPECT_FALSE(Conn.Ping());
  EXPECT_FALSE(Conn.Connected());
  EXPECT_FALSE(Tr.Active());
  EXPECT_FALSE(Events.Registered());
  try {
    Conn.Connect();
    FAIL() << "connected to a stopped server";
  } catch (const EFbError& E) {
    EXPECT_TRUE(E.IsConnectionLost()) << E.what();  // a worker retries on these too
  }

  Server->Start();
  Conn.Connect();
  Tr.Start();
  Q.Open();
  EXPECT_EQ(Q.Field(0).AsInt64(), 0);
  Tr.Commit();
  Events.Register();
  EXPECT_TRUE(Conn.Ping());
}

using TClock = std::chrono::steady_clock;

std::chrono::milliseconds Since(TClock::time_point AStart) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - AStart);
}

// A private server that the tests freeze (SIGSTOP) as a hung host would be: sockets stay open, nothing
// answers.
class FbFrozenServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      FServer = new test::TPrivateFirebirdServer();
      FDb = new test::TFirebirdTestDb("UTF8", FServer->Settings());
      FDb->Run({"CREATE TABLE T (V INTEGER)", "INSERT INTO T VALUES (1)"});
    } catch (const std::exception& E) {
      FSetUpError = E.what();
    }
  }
  static void TearDownTestSuite() {
    delete FDb;
    delete FServer;
  }
  void SetUp() override {
    if (!FSetUpError.empty()) GTEST_FAIL() << FSetUpError;
  }
  void TearDown() override {
    if (FServer) FServer->Thaw();
  }

  static int64_t Count(TFbConnection& AConn) {
    TFbTransaction Tr(AConn);
    TFbQuery Q(AConn, Tr);
    Tr.Start();
    Q.SetSQL("SELECT COUNT(*) FROM T");
    Q.Open();
    int64_t Result = Q.Field(0).AsInt64();
    Tr.Commit();
    return Result;
  }

  static test::TPrivateFirebirdServer* FServer;
  static test::TFirebirdTestDb* FDb;
  static std::string FSetUpError;
};

test::TPrivateFirebirdServer* FbFrozenServer::FServer = nullptr;
test::TFirebirdTestDb* FbFrozenServer::FDb = nullptr;
std::string FbFrozenServer::FSetUpError;

TEST_F(FbFrozenServer, AbortFromAnotherThreadBreaksOffTheCallAndRefusesMoreUntilDisconnect) {
  TFbConnection Conn;
  FDb->Configure(Conn);
  Conn.Connect();
  TFbTransaction Tr(Conn);
  TFbQuery Q(Conn, Tr);
  Tr.Start();
  Q.SetSQL("SELECT COUNT(*) FROM T");

  FServer->Freeze();
  std::thread Stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Conn.Abort();
  });
  auto Start = TClock::now();
  try {
    Q.Open();
    ADD_FAILURE() << "a query ran on a frozen server";
  } catch (const EFbError& E) {
    EXPECT_TRUE(E.IsConnectionLost()) << E.what();
    EXPECT_STREQ(E.what(), "The database operation was aborted");
  }
  Stopper.join();
  EXPECT_LT(Since(Start), std::chrono::seconds(3));
  EXPECT_TRUE(Conn.Aborted());
  // Every later call fails at once with the same error; the connection's objects let go locally.
  Start = TClock::now();
  EXPECT_THROW(Q.Open(), EFbError);
  EXPECT_THROW(Conn.ExecuteImmediate("DELETE FROM T"), EFbError);
  Conn.Disconnect();
  EXPECT_FALSE(Tr.Active());
  EXPECT_FALSE(Conn.Aborted());
  EXPECT_LT(Since(Start), std::chrono::seconds(1));

  FServer->Thaw();
  Conn.Connect();
  EXPECT_EQ(Count(Conn), 1);

  // Aborted while idle or disconnected, the next call and the next Connect are refused alike.
  Conn.Abort();
  try {
    Count(Conn);
    ADD_FAILURE() << "a call went through an aborted connection";
  } catch (const EFbError& E) {
    EXPECT_TRUE(E.IsConnectionLost()) << E.what();
  }
  Conn.Disconnect();
  Conn.Abort();
  EXPECT_THROW(Conn.Connect(), EFbError);
  EXPECT_FALSE(Conn.Connected());
  Conn.Disconnect();
  Conn.Connect();
  EXPECT_EQ(Count(Conn), 1);
}

TEST_F(FbFrozenServer, CallAndConnectTimeOutsBoundEveryWait) {
  TFbConnection Conn;
  FDb->Configure(Conn);
  Conn.SetCallTimeout(700);
  Conn.Connect();
  // The limit is per call: a connection busy for longer than it in several calls is not cut off.
  for (int I = 0; I < 3; ++I) {
    EXPECT_EQ(Count(Conn), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }

  FServer->Freeze();
  auto Start = TClock::now();
  try {
    Count(Conn);
    ADD_FAILURE() << "a query ran on a frozen server";
  } catch (const EFbError& E) {
    EXPECT_TRUE(E.IsConnectionLost()) << E.what();
    EXPECT_STREQ(E.what(), "The database did not answer within 700 ms; the connection was broken off");
  }
  EXPECT_GE(Since(Start), std::chrono::milliseconds(650));
  EXPECT_LT(Since(Start), std::chrono::seconds(3));
  Start = TClock::now();
  EXPECT_FALSE(Conn.Ping());  // found lost, and released locally
  EXPECT_FALSE(Conn.Connected());
  EXPECT_LT(Since(Start), std::chrono::seconds(1));

  // Connect: the call time-out stands in for a connect_timeout that is not set (rounded up to 1 s); a
  // connect_timeout of its own holds without one.
  TFbConnection Explicit;
  FDb->Configure(Explicit);
  Explicit.SetParam("connect_timeout", "2");
  for (TFbConnection* C : {&Conn, &Explicit}) {
    Start = TClock::now();
    EXPECT_THROW(C->Connect(), EFbError);
    EXPECT_FALSE(C->Connected());
    EXPECT_LT(Since(Start), std::chrono::seconds(C == &Conn ? 3 : 4));
  }

  FServer->Thaw();
  Conn.Connect();
  EXPECT_EQ(Count(Conn), 1);
}

// A stop aborts connections from other threads at any moment, also while their owners let go of them (a
// call failed on a server that stopped answering, and the connection is being closed). The client library
// does not bear that by itself: an attachment touched while it is detached, or after its release, corrupts
// its memory, and the process then crashes or hangs for good sooner or later. Nor may such an abort leave a
// disconnect from a frozen server waiting for ever.
TEST_F(FbFrozenServer, AbortsDuringADisconnectNeitherCorruptTheClientNorHoldTheDisconnect) {
  TFbConnection Conn;
  FDb->Configure(Conn);
  // Several stoppers keep aborting while the owner disconnects, so that aborts meet every step of it.
  TEvent Go(true, false);
  std::atomic<bool> Aborting{false};
  std::atomic<bool> Done{false};
  std::atomic<int> Busy{0};
  std::vector<std::thread> Stoppers;
  for (int I = 0; I < 3; ++I)
    Stoppers.emplace_back([&] {
      while (Go.WaitFor(-1) == TWaitResult::wrSignaled && !Done) {
        ++Busy;
        while (Aborting) Conn.Abort();
        --Busy;
      }
    });
  auto StartAborting = [&](std::size_t AStoppers) {
    Aborting = true;
    Go.SetEvent();
    while (Busy < static_cast<int>(AStoppers)) std::this_thread::yield();
  };
  // An abort that never returns is stuck in the client library for good: the test cannot go on.
  auto StopAborting = [&] {
    Go.ResetEvent();
    Aborting = false;
    if (testing::WaitUntil([&] { return Busy == 0; }, std::chrono::seconds(60))) return;
    ADD_FAILURE() << "An abort did not return within 60 s";
    std::fflush(stdout);
    std::abort();
  };

  // The server answers: the detach itself is quick, and the aborts meet it and what follows it.
  int Disconnects = 0;
  for (int Round = 0; Round < 50; ++Round) {
    Conn.Disconnect();
    try {
      Conn.Connect();
    } catch (const EFbError&) {
      continue;  // an abort that came after the last disconnect still stood
    }
    StartAborting(Stoppers.size());
    Conn.Disconnect();
    StopAborting();
    ++Disconnects;
  }
  EXPECT_GT(Disconnects, 0);

  // The server is frozen: the detach waits for an answer that never comes, without a call time-out, and the
  // aborts come while it waits.
  Conn.Disconnect();
  Conn.Connect();
  FServer->Freeze();
  std::atomic<bool> Disconnected{false};
  std::thread Owner([&] {
    Conn.Disconnect();
    Disconnected = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto Start = TClock::now();
  StartAborting(Stoppers.size());
  if (!testing::WaitUntil([&] { return Disconnected.load(); }, std::chrono::seconds(60))) {
    ADD_FAILURE() << "The disconnect did not end within 60 s of the aborts";
    std::fflush(stdout);
    std::abort();
  }
  Owner.join();
  StopAborting();
  EXPECT_LT(Since(Start), std::chrono::seconds(20));
  EXPECT_FALSE(Conn.Connected());
  FServer->Thaw();

  Done = true;
  Go.SetEvent();
  for (std::thread& Stopper : Stoppers) Stopper.join();
  // The client library is intact: the connection works as ever.
  Conn.Disconnect();
  Conn.Connect();
  EXPECT_EQ(Count(Conn), 1);
}

}  // namespace
}  // namespace kovira
