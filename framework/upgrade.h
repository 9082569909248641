// Self-upgrade: an uploaded copy of the executable replaces the running one.
#pragma once

#include "framework/platform/httpserver.h"

namespace kovira {

// Checks the first uploaded file against the form field "md5", writes it beside the running executable
// and starts the replacement; writes the reply itself. True when the upload was accepted.
bool HandleUpgradeRequest(THttpRequest& ARequest, THttpResponse& AResponse);

}  // namespace kovira
