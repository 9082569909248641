// Databases that stand for a Kovira sender and its receivers on the private Firebird server that
// scripts/firebird.sh runs (KOVIRA_FB_DIR, KOVIRA_FB_PORT, KOVIRA_FB_PASSWORD as that script reads them),
// built from the project's scripts/sql files, plus small helpers to read and write them in tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fbclient/fbconnection.h"
#include "fbclient/fbquery.h"
#include "fbclient/fbtransaction.h"
#include "framework/base/strutils.h"
#include "tests/support/waituntil.h"

namespace kovira::testing {

inline std::string EnvOr(const char* AName, const std::string& ADefault) {
  const char* value = std::getenv(AName);
  return value && *value ? value : ADefault;
}

struct TFbServer {
  std::string Dir = EnvOr("KOVIRA_FB_DIR", "/tmp/kovira-fb");
  std::string Port = EnvOr("KOVIRA_FB_PORT", "3061");
  std::string Password = EnvOr("KOVIRA_FB_PASSWORD", "masterkey");
  std::string Dsn(const std::string& AFile) const { return "127.0.0.1/" + Port + ":" + Dir + "/db/" + AFile; }
};

inline std::string ReadTextFile(const std::string& APath) {
  std::ifstream in(APath, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Splits an isql script into statements: ";" ends one unless SET TERM chose another terminator; texts
// in quotes and comments are kept whole. COMMIT lines and isql's own settings (SET BAIL, SET AUTODDL) are
// left out: each statement commits on its own.
inline std::vector<std::string> SplitSqlScript(const std::string& AText) {
  std::vector<std::string> statements;
  std::string terminator = ";";
  std::string current;
  std::size_t i = 0;
  auto flush = [&] {
    std::string statement = Trim(current);
    current.clear();
    if (statement.empty()) return;
    std::string upper = statement;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (StartsWith(upper, "SET TERM")) {
      terminator = Trim(statement.substr(8));
      return;
    }
    if (upper == "COMMIT" || upper == "COMMIT WORK") return;
    if (StartsWith(upper, "SET BAIL") || StartsWith(upper, "SET AUTODDL")) return;
    statements.push_back(statement);
  };
  while (i < AText.size()) {
    char c = AText[i];
    if (c == '-' && i + 1 < AText.size() && AText[i + 1] == '-') {
      while (i < AText.size() && AText[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < AText.size() && AText[i + 1] == '*') {
      std::size_t end = AText.find("*/", i + 2);
      i = end == std::string::npos ? AText.size() : end + 2;
      continue;
    }
    if (c == '\'' || c == '"') {
      std::size_t end = i + 1;
      while (end < AText.size() && AText[end] != c) ++end;
      current.append(AText, i, end + 1 - i);
      i = end + 1;
      continue;
    }
    // "SET TERM x ;" is itself ended by the terminator in force, so test for it before the usual rule.
    if (AText.compare(i, terminator.size(), terminator) == 0) {
      flush();
      i += terminator.size();
      continue;
    }
    current += c;
    ++i;
  }
  flush();
  return statements;
}

// A sender with rpl_* objects and ACount receivers, each a fresh database named after the test.
class TReplDatabases {
 public:
  // Databases are named after the running test, or after AName outside one.
  explicit TReplDatabases(int AReceivers, const TFbServer& AServer = TFbServer(),
                          const std::string& AName = "x")
      : FServer(AServer) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string base =
        std::string("tervik_") + (info ? info->name() : AName) + "_" + std::to_string(getpid()) + "_";
    SenderDsn = FServer.Dsn(base + "sender.fdb");
    Create(SenderDsn, {"tervik-tables.sql", "tervik-sender.sql"});
    for (int i = 1; i <= AReceivers; ++i) {
      ReceiverDsns.push_back(FServer.Dsn(base + "receiver" + std::to_string(i) + ".fdb"));
      Create(ReceiverDsns.back(), {"tervik-tables.sql", "tervik-receiver.sql"});
    }
  }
  ~TReplDatabases() {
    for (const std::string& dsn : FCreated) {
      try {
        // Bounded: a server that no longer answers (a test that froze it and failed) costs seconds here,
        // not the rest of the run. Generous all the same: a drop on a loaded machine takes seconds.
        auto db = Prepare(dsn);
        db->SetParam("connect_timeout", "10");
        db->SetCallTimeout(60000);
        db->Connect();
        db->DropDatabase();
      } catch (...) {
      }
    }
  }

  std::unique_ptr<TFbConnection> Connect(const std::string& ADsn) const { return ConnectIn(ADsn, "WIN1251"); }
  // A connection in the given character set ("" for none, as a tool without one attaches).
  std::unique_ptr<TFbConnection> ConnectIn(const std::string& ADsn, const std::string& ACharset) const {
    auto db = Prepare(ADsn, ACharset);
    db->Connect();
    return db;
  }

  // Runs statements in one transaction and commits.
  void ExecAll(const std::string& ADsn, const std::vector<std::string>& AStatements) const {
    auto db = Connect(ADsn);
    TFbTransaction tr(*db);
    TFbQuery query(*db, tr);
    tr.Start();
    for (const std::string& sql : AStatements) {
      query.SetSQL(sql);
      query.ExecSQL();
    }
    tr.Commit();
  }
  void Exec(const std::string& ADsn, const std::string& AStatement) const { ExecAll(ADsn, {AStatement}); }
  void RunScript(const std::string& ADsn, const std::string& AScriptText) const {
    auto db = Connect(ADsn);
    for (const std::string& statement : SplitSqlScript(AScriptText)) db->ExecuteImmediate(statement);
  }

  // Every row of a query, its fields' texts joined by "|", NULL as "<null>".
  std::vector<std::string> Rows(const std::string& ADsn, const std::string& ASQL) const {
    auto db = Connect(ADsn);
    TFbTransaction tr(*db);
    TFbQuery query(*db, tr);
    tr.Start();
    query.SetSQL(ASQL);
    query.Open();
    std::vector<std::string> rows;
    while (!query.Eof()) {
      std::string row;
      for (int32_t f = 0; f < query.FieldCount(); ++f) {
        if (f) row += "|";
        row += query.Field(f).IsNull() ? "<null>" : query.Field(f).AsString();
      }
      rows.push_back(row);
      query.Next();
    }
    tr.Commit();
    return rows;
  }
  int64_t Int(const std::string& ADsn, const std::string& ASQL) const {
    auto rows = Rows(ADsn, ASQL);
    return rows.empty() ? -1 : std::stoll(rows.front());
  }

  // Lists tables in RPL_TABLES and installs their logging triggers.
  void InstallReplication(const std::vector<std::string>& ATables) const {
    std::vector<std::string> statements;
    for (const std::string& table : ATables)
      statements.push_back("INSERT INTO RPL_TABLES (TABLE_NAME, RPL_ALLFIELDS, IS_DOCHEADER) VALUES ('" +
                           table + "', 1, 0)");
    ExecAll(SenderDsn, statements);
    Exec(SenderDsn, "EXECUTE PROCEDURE RPL_INSTALL");
  }
  // Registers receiver AIndex (0-based) under id AIndex + 1, or under ADsn when given.
  void RegisterReceiver(int AIndex, const std::string& ADsn = {}) const {
    std::string dsn = ADsn.empty() ? ReceiverDsns.at(AIndex) : ADsn;
    Exec(SenderDsn,
         Format("INSERT INTO rpl_databases (id, dbname, dbuser, dbpass, last_id) VALUES (%d, '%s', "
                "'SYSDBA', '%s', 0)",
                AIndex + 1, dsn, FServer.Password));
  }
  // Creates a further database from the given scripts (for a receiver that comes up late).
  void Create(const std::string& ADsn, const std::vector<std::string>& AScripts) {
    auto db = Prepare(ADsn);
    db->CreateDatabase();
    FCreated.push_back(ADsn);
    for (const std::string& script : AScripts) {
      for (const std::string& statement :
           SplitSqlScript(ReadTextFile(std::string(KOVIRA_SOURCE_DIR) + "/scripts/sql/" + script)))
        db->ExecuteImmediate(statement);
    }
  }

  const TFbServer& Server() const { return FServer; }

  // The name of the generator behind rpl_log's identity column, and how far it has counted: every id taken,
  // whether or not its row was ever stored.
  int64_t LogIdsTaken() const {
    std::string generator = Trim(Rows(SenderDsn,
                                      "SELECT RDB$GENERATOR_NAME FROM RDB$RELATION_FIELDS "
                                      "WHERE RDB$RELATION_NAME = 'RPL_LOG' AND RDB$FIELD_NAME = 'ID'")
                                     .at(0));
    return Int(SenderDsn, "SELECT GEN_ID(\"" + generator + "\", 0) FROM RDB$DATABASE");
  }

  std::string SenderDsn;
  std::vector<std::string> ReceiverDsns;

 private:
  std::unique_ptr<TFbConnection> Prepare(const std::string& ADsn,
                                         const std::string& ACharset = "WIN1251") const {
    auto db = std::make_unique<TFbConnection>();
    db->SetDatabaseName(ADsn);
    db->SetParam("user_name", "SYSDBA");
    db->SetParam("password", FServer.Password);
    if (!ACharset.empty()) db->SetParam("lc_ctype", ACharset);
    return db;
  }

  TFbServer FServer;
  std::vector<std::string> FCreated;
};

// A user of the server (users are server-wide: the name carries the process id) that the sender's
// monitoring tables show only its own attachments; dropped again at the end.
class TPlainUser {
 public:
  TPlainUser(const TReplDatabases& ADbs, const std::string& ABaseName)
      : Name(ABaseName + "_" + std::to_string(getpid())), FDbs(ADbs) {
    FDbs.Exec(FDbs.SenderDsn,
              "CREATE OR ALTER USER " + Name + " PASSWORD '" + Password + "' USING PLUGIN Srp");
  }
  ~TPlainUser() {
    try {
      FDbs.Exec(FDbs.SenderDsn, "DROP USER " + Name + " USING PLUGIN Srp");
    } catch (...) {
    }
  }
  TPlainUser(const TPlainUser&) = delete;
  TPlainUser& operator=(const TPlainUser&) = delete;

  const std::string Name;
  const std::string Password = "plainpw";

 private:
  const TReplDatabases& FDbs;
};

// The replication suites' usual bound on tests/support's WaitUntil.
inline bool WaitUntil(const std::function<bool()>& ACondition, int ATimeoutMs = 15000) {
  return WaitUntil(ACondition, std::chrono::milliseconds(ATimeoutMs));
}

}  // namespace kovira::testing
