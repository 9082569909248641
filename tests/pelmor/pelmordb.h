// A fresh database per test on the private server of scripts/firebird.sh, built from the demo script that
// the run command uses too, and pelmor's configuration pointed at it.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fbclient/fbconnection.h"
#include "fbclient/fbquery.h"
#include "fbclient/fbtransaction.h"
#include "pelmor/pelmorconfig.h"
#include "tests/support/firebird_fixture.h"

namespace kovira::testing {

// The statements of an isql script: split at ";" outside quotes and "--" comments; COMMIT is left out
// because every statement here commits on its own.
inline std::vector<std::string> SplitSqlScript(const std::string& AText) {
  std::vector<std::string> statements;
  std::string current;
  char quote = 0;
  for (std::size_t i = 0; i < AText.size(); ++i) {
    char c = AText[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      current += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      current += c;
    } else if (c == '-' && i + 1 < AText.size() && AText[i + 1] == '-') {
      while (i < AText.size() && AText[i] != '\n') ++i;
      current += '\n';
    } else if (c == ';') {
      std::size_t first = current.find_first_not_of(" \t\r\n");
      if (first != std::string::npos) {
        std::string statement = current.substr(first);
        if (statement.rfind("COMMIT", 0) != 0) statements.push_back(statement);
      }
      current.clear();
    } else {
      current += c;
    }
  }
  return statements;
}

class TPelmorTestDb {
 public:
  explicit TPelmorTestDb(
      const test::TFbServerSettings& ASettings = test::TFbServerSettings::FromEnvironment())
      : FDb(std::make_unique<test::TFirebirdTestDb>("UTF8", ASettings)) {
    std::ifstream file(std::string(KOVIRA_SOURCE_DIR) + "/scripts/sql/pelmor-demo.sql", std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    FDb->Run(SplitSqlScript(text.str()));
    FDb->Configure(FConnection);
    FConnection.Connect();
  }

  std::string Dsn() const { return FDb->Dsn(); }
  const test::TFbServerSettings& Settings() const { return FDb->Settings(); }

  // Runs one statement, committed at once.
  void Exec(const std::string& ASQL) { FDb->Run({ASQL}); }

  // The first column of the first row, read in a transaction of its own (so monitoring tables are fresh).
  int64_t QueryInt(const std::string& ASQL) {
    if (!FConnection.Connected()) FConnection.Connect();
    TFbTransaction transaction(FConnection);
    transaction.Start();
    TFbQuery query(FConnection, transaction);
    query.SetSQL(ASQL);
    query.Open();
    int64_t value = query.Eof() ? -1 : query.Field(0).AsInt64();
    query.Close();
    transaction.Commit();
    return value;
  }

 private:
  std::unique_ptr<test::TFirebirdTestDb> FDb;
  TFbConnection FConnection;  // the test's own; goes before FDb drops the database
};

// Makes the process's configuration a fresh pelmor one (defaults, not read from any file) for ADsn.
inline pelmor::TPelmorConfig& UsePelmorConfig(const std::string& ADsn, int ARetryInterval = 1) {
  ConfigInstance = std::make_unique<pelmor::TPelmorConfig>("pelmor.ini");
  pelmor::TPelmorConfig& config = pelmor::Config();
  config.Dsn = ADsn;
  config.User = "SYSDBA";
  config.Password = test::TFbServerSettings::FromEnvironment().Password;
  config.RetryInterval = ARetryInterval;
  return config;
}

}  // namespace kovira::testing
