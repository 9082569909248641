/*
 * Searches each PATH entry, or /usr/bin:/bin when PATH is unset, with an empty entry meaning ".",
 * for an executable systemd-analyze. It runs "verify" on the unit with the first one found and
 * returns that run's exit code and output; it returns nullopt when there is none.
 */
#include "tests/support/systemdunit.h"

#include <unistd.h>

#include <cstdlib>

#include "framework/base/strutils.h"
#include "tests/support/childprocess.h"

namespace kovira::testing {

std::optional<TUnitVerdict> VerifyUnit(const std::string& APath) {
  const char* path = std::getenv("PATH");
  for (const std::string& dir : Split(path != nullptr ? path : "/usr/bin:/bin", ':')) {
    const std::string program = (dir.empty() ? "." : dir) + "/systemd-analyze";
    if (::access(program.c_str(), X_OK) != 0) continue;
    TUnitVerdict verdict;
    verdict.ExitCode = RunToEnd({program, "verify", APath}, &verdict.Output);
    return verdict;
  }
  return std::nullopt;
}

}  // namespace kovira::testing
