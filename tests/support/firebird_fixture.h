// Test databases on the private Firebird server that scripts/firebird.sh runs on 127.0.0.1.
//
// The server is found through the same settings as the script: KOVIRA_FB_DIR (default /tmp/kovira-fb),
// KOVIRA_FB_PORT (3061) and KOVIRA_FB_PASSWORD ("masterkey"). Tests connect as SYSDBA. Every database is a
// new uniquely named file in $KOVIRA_FB_DIR/db, created through the server (so the server owns it) and
// dropped at the end.
//
//   class TMyTest : public kovira::test::TFirebirdTest {};
//   TEST_F(TMyTest, Works) {
//     Db().Run({"CREATE TABLE T (ID INTEGER)", "INSERT INTO T VALUES (1)"});
//     kovira::TFbConnection Conn;
//     Db().Configure(Conn);
//     Conn.Connect();
//   }
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fbclient/fbconnection.h"

namespace kovira {
namespace test {

struct TFbServerSettings {
  std::string Dir;       // KOVIRA_FB_DIR
  int Port = 3061;       // KOVIRA_FB_PORT
  std::string Password;  // KOVIRA_FB_PASSWORD
  std::string User = "SYSDBA";

  static TFbServerSettings FromEnvironment();
  // "127.0.0.1/<port>:": put before a database path to reach it through the server.
  std::string Prefix() const;
};

// Empty when the server accepts a login; otherwise a message that says what failed and how to start it.
std::string CheckServer();

// Stops and starts the server of ASettings with scripts/firebird.sh; throw std::runtime_error with the
// script's output when it fails. StopServer ends it with SIGTERM, and SIGKILL after a few seconds.
// Tests that stop a server use a TPrivateFirebirdServer, so that other suites running at the same time keep
// theirs.
void StopServer(const TFbServerSettings& ASettings);
void StartServer(const TFbServerSettings& ASettings);

// A server of the test's own: a fresh folder under the shared server's folder, a port of its own, the same
// password. Started by the constructor (about a second: it makes its own security database), stopped and
// its folder removed by the destructor.
class TPrivateFirebirdServer {
 public:
  TPrivateFirebirdServer();
  ~TPrivateFirebirdServer();
  TPrivateFirebirdServer(const TPrivateFirebirdServer&) = delete;
  TPrivateFirebirdServer& operator=(const TPrivateFirebirdServer&) = delete;

  const TFbServerSettings& Settings() const { return FSettings; }
  void Stop() { StopServer(FSettings); }
  void Start() { StartServer(FSettings); }
  // Freezes the server process (SIGSTOP) as a hung host would: connections stay open and the kernel still
  // accepts new ones, but nothing answers. Thaw (SIGCONT) lets it go on; the destructor thaws first.
  void Freeze();
  void Thaw();
  int Pid() const;  // the server process; throws std::runtime_error when it is not running

 private:
  TFbServerSettings FSettings;
  bool FFrozen = false;
};

// Freezes a private server for the life of the scope, or until Thaw. Declared after the test's databases,
// it thaws the server before they are dropped even when the test fails part way, so that the teardown does
// not wait on a frozen server.
class TFreezeScope {
 public:
  explicit TFreezeScope(TPrivateFirebirdServer& AServer) : FServer(AServer) { FServer.Freeze(); }
  ~TFreezeScope() { Thaw(); }
  TFreezeScope(const TFreezeScope&) = delete;
  TFreezeScope& operator=(const TFreezeScope&) = delete;
  void Thaw() noexcept;

 private:
  TPrivateFirebirdServer& FServer;
  bool FFrozen = true;
};

// One fresh database; dropped (or its file deleted when the server is gone) by the destructor.
class TFirebirdTestDb {
 public:
  // ACharSet is the database's default character set. Throws std::runtime_error (with CheckServer's message
  // when the server is not reachable).
  explicit TFirebirdTestDb(const std::string& ACharSet = "UTF8",
                           const TFbServerSettings& ASettings = TFbServerSettings::FromEnvironment());
  ~TFirebirdTestDb();
  TFirebirdTestDb(const TFirebirdTestDb&) = delete;
  TFirebirdTestDb& operator=(const TFirebirdTestDb&) = delete;

  const std::string& Path() const { return FPath; }  // the file on the server's machine
  std::string Dsn() const { return FSettings.Prefix() + FPath; }
  const TFbServerSettings& Settings() const { return FSettings; }

  // Sets the database name, SYSDBA's user name and password, and lc_ctype (empty: none) on AConnection.
  void Configure(TFbConnection& AConnection, const std::string& ALcCtype = "UTF8") const;
  // Runs each statement in a transaction of its own (so DDL is committed before the next one uses it).
  // Throws EFbError naming the statement that failed.
  void Run(const std::vector<std::string>& AStatements);

 private:
  TFbServerSettings FSettings;
  std::string FPath;
};

// A fixture with one fresh database per test (default character set UTF8); fails the test with a clear
// message when the server is not reachable.
class TFirebirdTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  TFirebirdTestDb& Db() { return *FDb; }

 private:
  std::unique_ptr<TFirebirdTestDb> FDb;
};

}  // namespace test
}  // namespace kovira
