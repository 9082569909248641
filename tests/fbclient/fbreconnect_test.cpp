// A server that goes away under a connected client, and comes back.
#include <gtest/gtest.h>

#include <chrono>

#include "fbclient/fbconnection.h"
#include "fbclient/fberror.h"
#include "fbclient/fbevents.h"
#include "fbclient/fbquery.h"
#include "fbclient/fbtransaction.h"
#include "tests/support/firebird_fixture.h"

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

}  // namespace
}  // namespace kovira
