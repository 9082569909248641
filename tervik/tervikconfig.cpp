/*
 * Extends the database configuration with the executors' idle time-out, kept in section "remote".
 * The defaults are port 4602 and log file tervik.log. Config() gives access to the instance read
 * from tervik.ini.
 */
#include "tervik/tervikconfig.h"

#include <cstdint>

namespace kovira::tervik {

namespace {
constexpr int kDefaultIdleTimeout = 60;
}  // namespace

TTervikConfig::TTervikConfig(std::string AFileName) : TDatabaseConfig(std::move(AFileName)) {
  // Qualified so the call plainly goes to this class's defaults, which apply the base's defaults
  // first.
  TTervikConfig::SetDefaults();
}

void TTervikConfig::SetDefaults() {
  TDatabaseConfig::SetDefaults();
  Port = 4602;
  LogFile = "tervik.log";
  IdleTimeout = kDefaultIdleTimeout;
}

void TTervikConfig::LoadFromIni(const TIniFile& AIni) {
  TDatabaseConfig::LoadFromIni(AIni);
  // Read as a 64-bit number and kept in 32 bits, as the file format always has.
  IdleTimeout =
      static_cast<int>(static_cast<uint32_t>(AIni.ReadInt64("remote", "idletimeout", kDefaultIdleTimeout)));
}

void TTervikConfig::SaveToIni(TIniFile& AIni) {
  TDatabaseConfig::SaveToIni(AIni);
  AIni.WriteInteger("remote", "idletimeout", IdleTimeout);
}

ordered_json TTervikConfig::ToJSON() const {
  ordered_json doc = TDatabaseConfig::ToJSON();
  doc["remote"] = ordered_json{{"idletimeout", IdleTimeout}};
  return doc;
}

TTervikConfig& Config() { return ConfigAccessor<TTervikConfig>("tervik.ini"); }

}  // namespace kovira::tervik
