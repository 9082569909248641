/*
 * Adds the service's port and log file defaults to the database settings, and returns the
 * configuration read from pelmor.ini.
 */
#include "pelmor/pelmorconfig.h"

namespace kovira::pelmor {

TPelmorConfig::TPelmorConfig(std::string AFileName) : TDatabaseConfig(std::move(AFileName)) {
  TPelmorConfig::SetDefaults();
}

void TPelmorConfig::SetDefaults() {
  TDatabaseConfig::SetDefaults();
  Port = 7003;
  LogFile = "pelmor.log";
}

TPelmorConfig& Config() { return ConfigAccessor<TPelmorConfig>("pelmor.ini"); }

}  // namespace kovira::pelmor
