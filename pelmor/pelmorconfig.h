// Settings of the database REST service: section "main" plus the database it serves.
#pragma once

#include <string>

#include "framework/baseconfig.h"

namespace kovira {

class TPelmorConfig : public TBaseConfig {
 public:
  explicit TPelmorConfig(std::string AFileName);

  std::string Dsn;
  std::string User;
  std::string Password;
  int RetryInterval = 10;  // seconds the database worker waits after a failed connection

  void LoadFromIni(const TIniFile& AIni) override;
  void SaveToIni(TIniFile& AIni) override;
  void SetDefaults() override;
  ordered_json ToJSON() const override;
};

// The process's configuration, created from "pelmor.ini" on first use.
TPelmorConfig& Config();

}  // namespace kovira
