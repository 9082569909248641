// The executable's own file version, four numbers joined by dots.
#pragma once

#include <string>

namespace kovira {

// "N/A" until LoadAppVersion; then the version, "0.0.0.0" when the build gave an empty one, or
// "Error reading version" when it cannot be read.
extern std::string AppVersion;
void LoadAppVersion();

}  // namespace kovira
