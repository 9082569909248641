// Settings of the replication service: section "main" plus the sending database and executor timing.
#pragma once

#include <string>

#include "framework/baseconfig.h"

namespace kovira {

class TTervikConfig : public TBaseConfig {
 public:
  explicit TTervikConfig(std::string AFileName);

  std::string Dsn;  // sending database (server and path or alias)
  std::string User;
  std::string Password;
  int RetryInterval = 10;  // seconds before the database worker connects again
  int IdleTimeout = 60;    // seconds without work after which an executor ends

  void LoadFromIni(const TIniFile& AIni) override;
  void SaveToIni(TIniFile& AIni) override;
  void SetDefaults() override;
  ordered_json ToJSON() const override;
};

// The process's configuration, created from "tervik.ini" on first use.
TTervikConfig& Config();

}  // namespace kovira
