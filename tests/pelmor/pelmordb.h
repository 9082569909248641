// A fresh database per test on the private server of scripts/firebird.sh, built from the demo script that
// the run command uses too, and pelmor's configuration pointed at it.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fbclient/fbconnection.h"
#include "fbclient/fbquery.h"
#include "fbclient/fbtransaction.h"
#include "pelmor/pelmorconfig.h"

namespace kovira::testing {

inline std::string FbSetting(const char* AName, const char* ADefault) {
  const char* value = std::getenv(AName);
  return value != nullptr && *value != '\0' ? value : ADefault;
}

inline std::string FbPassword() { return FbSetting("KOVIRA_FB_PASSWORD", "masterkey"); }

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
  // ACreate false: only the name is chosen, so a test can start with a database that is not there yet.
  explicit TPelmorTestDb(bool ACreate = true) {
    static std::atomic<int> counter{0};
    FPath = FbSetting("KOVIRA_FB_DIR", "/tmp/kovira-fb") + "/db/pelmor_test_" + std::to_string(getpid()) + "_" +
            std::to_string(counter++) + ".fdb";
    FDsn = "127.0.0.1/" + FbSetting("KOVIRA_FB_PORT", "3061") + ":" + FPath;
    if (ACreate) Create();
  }
  ~TPelmorTestDb() {
    try {
      if (FConnection && FConnection->Connected()) FConnection->DropDatabase();
    } catch (...) {
      // A test that failed may still hold an attachment; the file stays in the server's scratch folder.
    }
  }
  TPelmorTestDb(const TPelmorTestDb&) = delete;
  TPelmorTestDb& operator=(const TPelmorTestDb&) = delete;

  const std::string& Dsn() const { return FDsn; }

  // Creates the database with the character set UTF8 and runs the demo script in it.
  void Create() {
    FConnection = std::make_unique<TFbConnection>();
    FConnection->SetDatabaseName(FDsn);
    FConnection->SetParam("user_name", "SYSDBA");
    FConnection->SetParam("password", FbPassword());
    FConnection->SetParam("lc_ctype", "UTF8");
    FConnection->CreateDatabase();
    std::ifstream file(std::string(KOVIRA_SOURCE_DIR) + "/scripts/sql/pelmor-demo.sql", std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    for (const std::string& statement : SplitSqlScript(text.str())) Exec(statement);
  }

  // Runs one statement on the test's own connection, committed at once.
  void Exec(const std::string& ASQL) { FConnection->ExecuteImmediate(ASQL); }

  // The first column of the first row, read in a transaction of its own (so monitoring tables are fresh).
  int64_t QueryInt(const std::string& ASQL) {
    TFbTransaction transaction(*FConnection);
    transaction.Start();
    TFbQuery query(*FConnection, transaction);
    query.SetSQL(ASQL);
    query.Open();
    int64_t value = query.Eof() ? -1 : query.Field(0).AsInt64();
    query.Close();
    transaction.Commit();
    return value;
  }

 private:
  std::string FPath;
  std::string FDsn;
  std::unique_ptr<TFbConnection> FConnection;
};

// Makes the process's configuration a fresh pelmor one (defaults, not read from any file) for ADsn.
inline TPelmorConfig& UsePelmorConfig(const std::string& ADsn, int ARetryInterval = 1) {
  ConfigInstance = std::make_unique<TPelmorConfig>("pelmor.ini");
  TPelmorConfig& config = Config();
  config.Dsn = ADsn;
  config.User = "SYSDBA";
  config.Password = FbPassword();
  config.RetryInterval = ARetryInterval;
  return config;
}

}  // namespace kovira::testing
