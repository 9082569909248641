// Settings of a service that works on one Firebird database: section "main" plus section "database".
#pragma once

#include <string>

#include "framework/baseconfig.h"

namespace kovira {

class TDatabaseConfig : public TBaseConfig {
 public:
  explicit TDatabaseConfig(std::string AFileName);

  std::string Dsn;  // connection string (server and path or alias)
  std::string User;
  std::string Password;
  int RetryInterval = 10;  // seconds before connecting again after a failure

  // A missing key reads as its default; an unusable retry interval too.
  void LoadFromIni(const TIniFile& AIni) override;
  void SaveToIni(TIniFile& AIni) override;
  void SetDefaults() override;
  // Adds "database" with "dsn", "user", "password", "retryinterval" after "main".
  ordered_json ToJSON() const override;
};

}  // namespace kovira
