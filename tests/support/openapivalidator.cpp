/*
 * Validates OpenAPI documents by running a Node.js script under the source tree with each path as
 * a shell-quoted argument and collecting its combined output; an empty return means every document
 * passed.
 */
#include "tests/support/openapivalidator.h"

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

namespace kovira::testing {

namespace {
// Paths come from the test itself (a scratch folder), but are quoted all the same for the shell.
std::string Quote(const std::string& AText) {
  std::string out = "'";
  // Each single quote closes the quoted run, adds an escaped quote and reopens the run: it's
  // becomes 'it'\''s'.
  for (char c : AText) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
}  // namespace

std::string ValidateOpenApiFiles(const std::vector<std::string>& APaths) {
  const std::string dir = std::string(KOVIRA_SOURCE_DIR) + "/tests/openapi";
  if (!std::filesystem::exists(dir + "/node_modules/@apidevtools/swagger-parser/package.json"))
    return "the OpenAPI validator is not installed in " + dir + " (scripts/setup.sh runs npm ci there)";
  std::string command = "node " + Quote(dir + "/validate.js");
  for (const std::string& path : APaths) command += " " + Quote(path);
  // Standard error is merged into standard output so the report also carries node's own errors.
  command += " 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "cannot run: " + command;
  std::string output;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  int status = ::pclose(pipe);
  // A shell that cannot find node exits non-zero, so that case also lands here, with the shell's
  // message in output.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "validator failed (is node installed?):\n" + output;
  return std::string();
}

}  // namespace kovira::testing
