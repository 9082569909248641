/*
 * Fills, reads, writes and serializes section "database" on top of the base configuration. Each
 * operation first runs the inherited one for section "main", then handles dsn, user, password and
 * retryinterval, with the same defaults in SetDefaults and for missing keys in LoadFromIni.
 */
#include "framework/databaseconfig.h"

namespace kovira {

namespace {
const char* const kDefaultDsn = "localhost:kovira";
const char* const kDefaultUser = "SYSDBA";
// The shop databases' usual password; an installation sets its own in the file.
const char* const kDefaultPassword = "fbadminpw";
constexpr int kDefaultRetryInterval = 10;
}  // namespace

TDatabaseConfig::TDatabaseConfig(std::string AFileName) : TBaseConfig(std::move(AFileName)) {
  // The qualified call only states what a constructor's call does anyway: this class's version
  // runs, because a further derived part is not built yet.
  TDatabaseConfig::SetDefaults();
}

void TDatabaseConfig::SetDefaults() {
  TBaseConfig::SetDefaults();
  Dsn = kDefaultDsn;
  User = kDefaultUser;
  Password = kDefaultPassword;
  RetryInterval = kDefaultRetryInterval;
}

void TDatabaseConfig::LoadFromIni(const TIniFile& AIni) {
  TBaseConfig::LoadFromIni(AIni);
  Dsn = AIni.ReadString("database", "dsn", kDefaultDsn);
  User = AIni.ReadString("database", "user", kDefaultUser);
  Password = AIni.ReadString("database", "password", kDefaultPassword);
  // A value that is not a 32-bit whole number falls back to the default; any whole number, zero or
  // negative included, is taken as written.
  RetryInterval = AIni.ReadInteger("database", "retryinterval", kDefaultRetryInterval);
}

void TDatabaseConfig::SaveToIni(TIniFile& AIni) {
  TBaseConfig::SaveToIni(AIni);
  AIni.WriteString("database", "dsn", Dsn);
  AIni.WriteString("database", "user", User);
  AIni.WriteString("database", "password", Password);
  AIni.WriteInteger("database", "retryinterval", RetryInterval);
}

ordered_json TDatabaseConfig::ToJSON() const {
  ordered_json doc = TBaseConfig::ToJSON();
  ordered_json database = ordered_json::object();
  database["dsn"] = Dsn;
  database["user"] = User;
  // The password goes into the JSON as it stands.
  database["password"] = Password;
  database["retryinterval"] = RetryInterval;
  doc["database"] = std::move(database);
  return doc;
}

}  // namespace kovira
