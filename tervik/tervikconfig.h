// Settings of the replication service: section "main", the sending database, and executor timing.
#pragma once

#include <string>

#include "framework/databaseconfig.h"

namespace kovira::tervik {

// Dsn, User, Password and RetryInterval name the sending database.
class TTervikConfig : public TDatabaseConfig {
 public:
  explicit TTervikConfig(std::string AFileName);

  int IdleTimeout = 60;  // seconds without work after which an executor ends

  void LoadFromIni(const TIniFile& AIni) override;
  void SaveToIni(TIniFile& AIni) override;
  void SetDefaults() override;
  ordered_json ToJSON() const override;
};

// The process's configuration, created from "tervik.ini" on first use.
TTervikConfig& Config();

}  // namespace kovira::tervik
