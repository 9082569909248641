#include "tervik/tervikconfig.h"

#include <cstdint>

namespace kovira {

namespace {
const char* const kDefaultDsn = "localhost:kovira";
const char* const kDefaultUser = "SYSDBA";
const char* const kDefaultPassword = "fbadminpw";
constexpr int kDefaultRetryInterval = 10;
constexpr int kDefaultIdleTimeout = 60;
}  // namespace

TTervikConfig::TTervikConfig(std::string AFileName) : TBaseConfig(std::move(AFileName)) {
  TTervikConfig::SetDefaults();
}

void TTervikConfig::SetDefaults() {
  TBaseConfig::SetDefaults();
  Port = 4602;
  LogFile = "tervik.log";
  Dsn = kDefaultDsn;
  User = kDefaultUser;
  Password = kDefaultPassword;
  RetryInterval = kDefaultRetryInterval;
  IdleTimeout = kDefaultIdleTimeout;
}

void TTervikConfig::LoadFromIni(const TIniFile& AIni) {
  TBaseConfig::LoadFromIni(AIni);
  Dsn = AIni.ReadString("database", "dsn", kDefaultDsn);
  User = AIni.ReadString("database", "user", kDefaultUser);
  Password = AIni.ReadString("database", "password", kDefaultPassword);
  RetryInterval = AIni.ReadInteger("database", "retryinterval", kDefaultRetryInterval);
  // Read as a 64-bit number and kept in 32 bits, as the file format always has.
  IdleTimeout =
      static_cast<int>(static_cast<uint32_t>(AIni.ReadInt64("remote", "idletimeout", kDefaultIdleTimeout)));
}

void TTervikConfig::SaveToIni(TIniFile& AIni) {
  TBaseConfig::SaveToIni(AIni);
  AIni.WriteString("database", "dsn", Dsn);
  AIni.WriteString("database", "user", User);
  AIni.WriteString("database", "password", Password);
  AIni.WriteInteger("database", "retryinterval", RetryInterval);
  AIni.WriteInteger("remote", "idletimeout", IdleTimeout);
}

ordered_json TTervikConfig::ToJSON() const {
  ordered_json doc = TBaseConfig::ToJSON();
  ordered_json database = ordered_json::object();
  database["dsn"] = Dsn;
  database["user"] = User;
  database["password"] = Password;
  database["retryinterval"] = RetryInterval;
  doc["database"] = std::move(database);
  doc["remote"] = ordered_json{{"idletimeout", IdleTimeout}};
  return doc;
}

TTervikConfig& Config() { return ConfigAccessor<TTervikConfig>("tervik.ini"); }

}  // namespace kovira
