// What the replication worker, its executors and its requests share on their connections: how a
// connection is set up, how a transaction or a connection is dropped when its use failed, and the log.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>

#include "framework/logger.h"

namespace kovira {
class TFbConnection;
class TFbTransaction;
}  // namespace kovira

namespace kovira::tervik {

template <class... Args>
void Log(TLogLevel ALevel, TFormatString<std::type_identity_t<Args>...> AFormat, const Args&... AArgs) {
  if (FLogger) FLogger->LogFmt<Args...>(ALevel, AFormat, AArgs...);
}

// Names the database, the user and the bounded waits of a connection, and the character set of the shop's
// databases.
void PrepareConnection(TFbConnection& ADB, const std::string& AName, const std::string& AUser,
                       const std::string& APassword, int32_t AConnectTimeout, int32_t ACallTimeoutMs);
// Rolls back an active transaction, ignoring a connection that is gone. Null is allowed.
void RollbackQuietly(TFbTransaction* ATransaction);
// Disconnects, ignoring a connection that is gone. Null is allowed.
void DisconnectQuietly(TFbConnection* ADB);
// The JSON text, invalid UTF-8 replaced rather than thrown on.
std::string Dump(const nlohmann::ordered_json& AJson);

}  // namespace kovira::tervik
