#include "tests/support/firebird_fixture.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "fbclient/fberror.h"
#include "framework/base/strutils.h"
#include "tests/support/scratchhome.h"

namespace kovira {
namespace test {

namespace {

std::string EnvOr(const char* AName, const std::string& ADefault) {
  const char* Value = std::getenv(AName);
  return Value && *Value ? std::string(Value) : ADefault;
}

std::string StartHint(const TFbServerSettings& S) {
  return Format(
      "the private Firebird server at %s is not reachable: start it with scripts/firebird.sh start "
      "(KOVIRA_FB_DIR=%s KOVIRA_FB_PORT=%d)",
      S.Prefix(), S.Dir, S.Port);
}

// Runs scripts/firebird.sh with one argument for the server of ASettings; throws with its output when it
// fails.
void RunScript(const TFbServerSettings& ASettings, const std::string& AArgument) {
  std::string Command =
      Format("KOVIRA_FB_DIR='%s' KOVIRA_FB_PORT=%d KOVIRA_FB_PASSWORD='%s' '%s/scripts/firebird.sh' %s 2>&1",
             ASettings.Dir, ASettings.Port, ASettings.Password, std::string(KOVIRA_SOURCE_DIR), AArgument);
  FILE* Pipe = popen(Command.c_str(), "r");
  if (!Pipe) throw std::runtime_error("cannot run " + Command);
  std::string Output;
  char Buffer[512];
  while (size_t Got = fread(Buffer, 1, sizeof(Buffer), Pipe)) Output.append(Buffer, Got);
  int Rc = pclose(Pipe);
  if (Rc != 0) throw std::runtime_error("scripts/firebird.sh " + AArgument + " failed: " + Output);
}

}  // namespace

TFbServerSettings TFbServerSettings::FromEnvironment() {
  TFbServerSettings S;
  S.Dir = EnvOr("KOVIRA_FB_DIR", "/tmp/kovira-fb");
  S.Port = ParseInt32(EnvOr("KOVIRA_FB_PORT", "3061")).value_or(3061);
  S.Password = EnvOr("KOVIRA_FB_PASSWORD", "masterkey");
  return S;
}

std::string TFbServerSettings::Prefix() const { return Format("127.0.0.1/%d:", Port); }

std::string CheckServer() {
  TFbServerSettings S = TFbServerSettings::FromEnvironment();
  try {
    TFbConnection Conn;
    // The security database is attachable by SYSDBA and always there (databases.conf: security.db).
    Conn.SetDatabaseName(S.Prefix() + "security.db");
    Conn.SetParam("user_name", S.User);
    Conn.SetParam("password", S.Password);
    Conn.SetParam("connect_timeout", "5");
    Conn.Connect();
    Conn.Disconnect();
    return {};
  } catch (const EFbError& E) {
    return StartHint(S) + " (" + E.what() + ")";
  }
}

void StopServer(const TFbServerSettings& ASettings) { RunScript(ASettings, "stop"); }

void StartServer(const TFbServerSettings& ASettings) { RunScript(ASettings, "start"); }

TPrivateFirebirdServer::TPrivateFirebirdServer() : FSettings(TFbServerSettings::FromEnvironment()) {
  std::random_device Random;
  FSettings.Dir = Format("%s/private_%d_%08x", FSettings.Dir, static_cast<int>(getpid()),
                         static_cast<unsigned>(Random()));
  // A free port below the kernel's ephemeral range: one inside it may be the local end of some client
  // connection when the server is started again after a stop, and the server then cannot listen on it. The
  // script refuses a taken port, so try a few.
  std::string LastError;
  for (int Attempt = 0; Attempt < 8; ++Attempt) {
    FSettings.Port = testing::FreeTcpPort();
    try {
      StartServer(FSettings);
      return;
    } catch (const std::exception& E) {
      LastError = E.what();
    }
  }
  throw std::runtime_error("cannot start a private Firebird server: " + LastError);
}

int TPrivateFirebirdServer::Pid() const {
  std::ifstream PidFile(FSettings.Dir + "/firebird.pid");
  int Pid = 0;
  if (!(PidFile >> Pid) || Pid <= 0) throw std::runtime_error("no pid file in " + FSettings.Dir);
  return Pid;
}

void TPrivateFirebirdServer::Freeze() {
  if (kill(Pid(), SIGSTOP) != 0) throw std::runtime_error("cannot stop the Firebird server process");
  FFrozen = true;
}

void TPrivateFirebirdServer::Thaw() {
  if (kill(Pid(), SIGCONT) != 0) throw std::runtime_error("cannot continue the Firebird server process");
  FFrozen = false;
}

void TFreezeScope::Thaw() noexcept {
  if (!FFrozen) return;
  FFrozen = false;
  try {
    FServer.Thaw();
  } catch (const std::exception&) {
    // The server is gone: nothing left frozen.
  }
}

TPrivateFirebirdServer::~TPrivateFirebirdServer() {
  if (FFrozen) {
    try {
      Thaw();
    } catch (const std::exception&) {
    }
  }
  try {
    StopServer(FSettings);
  } catch (const std::exception&) {
    // Nothing more to do in a destructor; the folder goes anyway.
  }
  std::error_code Ignored;
  std::filesystem::remove_all(FSettings.Dir, Ignored);
}

TFirebirdTestDb::TFirebirdTestDb(const std::string& ACharSet, const TFbServerSettings& ASettings)
    : FSettings(ASettings) {
  static std::atomic<int> Counter{0};
  std::random_device Random;
  FPath = Format("%s/db/test_%d_%d_%08x.fdb", FSettings.Dir, static_cast<int>(getpid()), Counter++,
                 static_cast<unsigned>(Random()));
  TFbConnection Conn;
  Configure(Conn, ACharSet);
  Conn.SetParam("page_size", "8192");
  // A server that has just accepted its first login sometimes refuses the next connection for a moment
  // while many suites start at once; only a refusal that lasts means it is not there.
  for (int Attempt = 1;; ++Attempt) {
    try {
      Conn.CreateDatabase();
      break;
    } catch (const EFbError& E) {
      if (E.IsConnectionLost() && Attempt < 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        continue;
      }
      if (E.IsConnectionLost()) throw std::runtime_error(StartHint(FSettings) + " (" + E.what() + ")");
      throw std::runtime_error(
          Format("cannot create the test database %s: %s", Dsn(), std::string(E.what())));
    }
  }
  Conn.Disconnect();
}

TFirebirdTestDb::~TFirebirdTestDb() {
  // A connection of the test may still be closing; the drop fails while anyone is attached.
  for (int Attempt = 0; Attempt < 30; ++Attempt) {
    try {
      TFbConnection Conn;
      Configure(Conn, "");
      Conn.Connect();
      Conn.DropDatabase();
      return;
    } catch (const EFbError& E) {
      if (E.IsConnectionLost()) break;  // the server is down (a test stopped it)
      if (Attempt == 29)
        ADD_FAILURE() << "cannot drop the test database " << FPath << " (still attached?): " << E.what();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::error_code Ignored;
  std::filesystem::remove(FPath, Ignored);
}

void TFirebirdTestDb::Configure(TFbConnection& AConnection, const std::string& ALcCtype) const {
  AConnection.SetDatabaseName(Dsn());
  AConnection.SetParam("user_name", FSettings.User);
  AConnection.SetParam("password", FSettings.Password);
  AConnection.SetParam("lc_ctype", ALcCtype);
}

void TFirebirdTestDb::Run(const std::vector<std::string>& AStatements) {
  TFbConnection Conn;
  Configure(Conn);
  Conn.Connect();
  for (const std::string& Sql : AStatements) {
    try {
      Conn.ExecuteImmediate(Sql);
    } catch (const EFbError& E) {
      throw EFbError(std::string(E.what()) + " [in: " + Sql + "]", E.SqlCode(), E.GdsCodes(), E.SqlState());
    }
  }
}

void TFirebirdTest::SetUp() {
  std::string Problem = CheckServer();
  if (!Problem.empty()) GTEST_FAIL() << Problem;
  try {
    FDb = std::make_unique<TFirebirdTestDb>();
  } catch (const std::exception& E) {
    GTEST_FAIL() << E.what();
  }
}

void TFirebirdTest::TearDown() { FDb.reset(); }

}  // namespace test
}  // namespace kovira
