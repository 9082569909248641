// Settings of the database REST service: section "main" plus the database it serves.
#pragma once

#include <string>

#include "framework/databaseconfig.h"

namespace kovira::pelmor {

class TPelmorConfig : public TDatabaseConfig {
 public:
  explicit TPelmorConfig(std::string AFileName);

  void SetDefaults() override;
};

// The process's configuration, created from "pelmor.ini" on first use.
TPelmorConfig& Config();

}  // namespace kovira::pelmor
