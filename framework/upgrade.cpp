#include "framework/upgrade.h"

namespace kovira {

// Placeholder until the upgrade lands: refuses every upload without touching any file.
bool HandleUpgradeRequest(THttpRequest&, THttpResponse& AResponse) {
  AResponse.StatusCode = 500;
  AResponse.ContentType = "application/json";
  AResponse.Body = R"({"error":"Upgrade is not available"})";
  return false;
}

}  // namespace kovira
