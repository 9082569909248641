// What the replication worker, its executors and its requests share on their connections: how a
// connection is set up, and how a transaction or a connection is dropped when its use failed.
#pragma once

#include <cstdint>
#include <string>

#include "framework/logger.h"

namespace kovira {
class TFbConnection;
class TFbTransaction;
}  // namespace kovira

namespace kovira::tervik {

// Names the database, the user and the bounded waits of a connection, and the character set of the shop's
// databases.
void PrepareConnection(TFbConnection& ADB, const std::string& AName, const std::string& AUser,
                       const std::string& APassword, int32_t AConnectTimeout, int32_t ACallTimeoutMs);
// Rolls back an active transaction, ignoring a connection that is gone. Null is allowed.
void RollbackQuietly(TFbTransaction* ATransaction);
// Disconnects, ignoring a connection that is gone. Null is allowed.
void DisconnectQuietly(TFbConnection* ADB);

}  // namespace kovira::tervik
