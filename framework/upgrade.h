// Self-upgrade: an uploaded copy of the executable replaces the running one.
#pragma once

#include "framework/platform/httpserver.h"
#include "framework/platform/upgradescript.h"

namespace kovira {

// Checks the first uploaded file against the form field "md5", writes it beside the running executable
// and starts the replacement; writes the reply itself. True when the upload was accepted.
// The replacement completes only once this process has ended: after the 201 reply has been sent, the
// caller must call StopServiceAfterUpgrade.
// Throws std::runtime_error when the accepted file was written but the replacement cannot be started;
// the reply is then the caller's to write.
bool HandleUpgradeRequest(THttpRequest& ARequest, THttpResponse& AResponse);

// The same for an explicit executable: the replacement waits for process AWaitPid to end.
bool HandleUpgradeRequest(THttpRequest& ARequest, THttpResponse& AResponse, const TUpgradePlan& APlan,
                          int AWaitPid);

// Asks the service to stop in order, exactly as SIGTERM does, so the waiting replacement can go on.
// Call after an accepted upload once its reply has been sent (the API thread's HTTP server has stopped);
// calling it earlier could close the connection before the client has its 201.
void StopServiceAfterUpgrade();

}  // namespace kovira
