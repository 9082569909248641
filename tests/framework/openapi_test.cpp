/*
 * Checks, against fixed tables, how an API path gets its documentation tag and how a route
 * template becomes an anchored regular expression.
 */
#include "framework/openapi.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "framework/apiroute.h"

namespace kovira {
namespace {

TEST(OpenApiHelpers, TagForPathAndRoutePattern) {
  // The table expects the lowercased segment after /api as the tag, with status, list,
  // openapi.json, bare /api and the empty path all falling to system.
  const std::pair<const char*, const char*> tags[] = {
      {"/api/list", "system"},
      {"/api/status", "system"},
      {"/api/openapi.json", "system"},
      {"/api/admin/upgrade", "admin"},
      {"/api/repl/check/{id}", "repl"},
      {"/api/Contragents/{id}", "contragents"},
      {"/api", "system"},
      {"", "system"},
  };
  for (const auto& [path, tag] : tags) EXPECT_EQ(TagForPath(path), tag) << path;

  EXPECT_EQ(RoutePattern("/api/status"), "^/api/status$");
  EXPECT_EQ(RoutePattern("/api/repl/check/{id}"), "^/api/repl/check/(\\d+)$");
  // Here {id}, {fn} and {docid} match digits, {token} matches hex digits and dashes, and
  // {DeviceName} matches any single path segment.
  EXPECT_EQ(RoutePattern("/api/prro/{DeviceName}/cmd/Check/{fn}/{docid}"),
            "^/api/prro/([^/]+)/cmd/Check/(\\d+)/(\\d+)$");
  EXPECT_EQ(RoutePattern("/api/admin/tokens/{token}"), "^/api/admin/tokens/([a-fA-F0-9\\-]+)$");
}

}  // namespace
}  // namespace kovira
