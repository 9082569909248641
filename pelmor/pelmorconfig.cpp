#include "pelmor/pelmorconfig.h"

namespace kovira {

namespace {
const char* const kDefaultDsn = "localhost:kovira";
const char* const kDefaultUser = "SYSDBA";
const char* const kDefaultPassword = "fbadminpw";
constexpr int kDefaultRetryInterval = 10;
}  // namespace

TPelmorConfig::TPelmorConfig(std::string AFileName) : TBaseConfig(std::move(AFileName)) {
  TPelmorConfig::SetDefaults();
}

void TPelmorConfig::SetDefaults() {
  TBaseConfig::SetDefaults();
  Port = 7003;
  LogFile = "pelmor.log";
  Dsn = kDefaultDsn;
  User = kDefaultUser;
  Password = kDefaultPassword;
  RetryInterval = kDefaultRetryInterval;
}

void TPelmorConfig::LoadFromIni(const TIniFile& AIni) {
  TBaseConfig::LoadFromIni(AIni);
  Dsn = AIni.ReadString("database", "dsn", kDefaultDsn);
  User = AIni.ReadString("database", "user", kDefaultUser);
  Password = AIni.ReadString("database", "password", kDefaultPassword);
  RetryInterval = AIni.ReadInteger("database", "retryinterval", kDefaultRetryInterval);
}

void TPelmorConfig::SaveToIni(TIniFile& AIni) {
  TBaseConfig::SaveToIni(AIni);
  AIni.WriteString("database", "dsn", Dsn);
  AIni.WriteString("database", "user", User);
  AIni.WriteString("database", "password", Password);
  AIni.WriteInteger("database", "retryinterval", RetryInterval);
}

ordered_json TPelmorConfig::ToJSON() const {
  ordered_json doc = TBaseConfig::ToJSON();
  ordered_json database = ordered_json::object();
  database["dsn"] = Dsn;
  database["user"] = User;
  database["password"] = Password;
  database["retryinterval"] = RetryInterval;
  doc["database"] = std::move(database);
  return doc;
}

TPelmorConfig& Config() { return ConfigAccessor<TPelmorConfig>("pelmor.ini"); }

}  // namespace kovira
