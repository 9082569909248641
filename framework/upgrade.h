// Self-upgrade: an uploaded copy of the executable replaces the running one.
#pragma once

#include "framework/platform/httpserver.h"
#include "framework/platform/upgradescript.h"

namespace kovira {

// What an upgrade form holds: the file to install, or why there is none.
struct TUpgradeUpload {
  bool Accepted = false;
  const std::string* Data = nullptr;  // accepted: the first uploaded file's bytes, inside the request
  int StatusCode = 0;                 // refused: the reply's status and body
  const char* Body = nullptr;
};

// Reads the form of an upgrade request: its first uploaded file must be non-empty and match the form
// field "md5" (hexadecimal, any letter case). Logs a refusal's reason. Writes nothing.
TUpgradeUpload ReadUpgradeUpload(const THttpRequest& ARequest);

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
