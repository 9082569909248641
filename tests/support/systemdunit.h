// systemd's own reading of a unit file, for the tests of the units that --install writes.
#pragma once

#include <optional>
#include <string>

namespace kovira::testing {

struct TUnitVerdict {
  int ExitCode = -1;
  std::string Output;  // what systemd-analyze said, its warnings included
};

// Runs "systemd-analyze verify APath" where this machine has systemd-analyze (found on PATH); nullopt where
// it has none. It reads the unit as systemd would load it, and checks that the command it starts is there
// and executable.
std::optional<TUnitVerdict> VerifyUnit(const std::string& APath);

}  // namespace kovira::testing
