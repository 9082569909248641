// One entry of an API thread's route table, and how a route's path becomes the pattern it is matched by.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/platform/httpserver.h"

namespace re2 {
class RE2;
}

namespace kovira {

// Params are the route pattern's groups 1..n in order; AUserRole is what Authenticate gave.
// A handler answers by filling AResponse (as a rule through SendJSON); an exception it raises is answered
// with 500 by the dispatcher.
using TRouteHandler = std::function<void(const std::vector<std::string>& Params, const std::string& AUserRole,
                                         THttpRequest& ARequest, THttpResponse& AResponse)>;

struct TRoute {
  std::string Method;  // upper case as registered; matched without regard to case
  std::string Path;    // as shown to clients, placeholders in braces ("/api/repl/check/{id}")
  std::shared_ptr<const re2::RE2> Regex;  // anchored pattern matched against the URL as received
  TRouteHandler Handler;
  std::string Description;     // English; translated for /api/list and the OpenAPI summary
  std::string RequestSchema;   // component schema of the request body; empty for none
  std::string ResponseSchema;  // component schema of the 200 reply; empty for none
  // Takes a multipart upload: its form is parsed (fields and files, besides the raw body), its body may
  // be as large as kUpgradeBodyLimit, and one such request is served at a time.
  bool Upload = false;
};

// The anchored pattern of a route path: "^" + path + "$" with {id}, {fn}, {docid} as (\d+),
// {DeviceName} as ([^/]+) and {token} as ([a-fA-F0-9\-]+); nothing else escaped.
std::string RoutePattern(const std::string& APath);

}  // namespace kovira
