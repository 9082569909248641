/*
 * Sets up a connection to one of the databases: its name, credentials, character set and bounded
 * waits. It also drops a transaction or a connection while swallowing any exception, so failure
 * paths can clean up without hiding the error that brought them there.
 */
#include "tervik/replconnection.h"

#include "fbclient/fbconnection.h"
#include "fbclient/fbtransaction.h"

namespace kovira::tervik {

namespace {
constexpr const char* kCharSet = "WIN1251";
}  // namespace

void PrepareConnection(TFbConnection& ADB, const std::string& AName, const std::string& AUser,
                       const std::string& APassword, int32_t AConnectTimeout, int32_t ACallTimeoutMs) {
  ADB.SetDatabaseName(AName);
  ADB.SetParam("user_name", AUser);
  ADB.SetParam("password", APassword);
  ADB.SetParam("lc_ctype", kCharSet);
  // A time-out of 0 or below sets this parameter to an empty string instead of a number.
  ADB.SetParam("connect_timeout", AConnectTimeout > 0 ? std::to_string(AConnectTimeout) : std::string());
  ADB.SetCallTimeout(ACallTimeoutMs);
}

void RollbackQuietly(TFbTransaction* ATransaction) {
  if (!ATransaction) return;
  try {
    // Only an active transaction is rolled back; one already committed or never started is left
    // alone.
    if (ATransaction->Active()) ATransaction->Rollback();
  } catch (...) {
    // The connection may be gone; the server drops the transaction with it.
  }
}

void DisconnectQuietly(TFbConnection* ADB) {
  if (!ADB) return;
  try {
    ADB->Disconnect();
  } catch (...) {
  }
}

}  // namespace kovira::tervik
