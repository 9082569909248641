/*
 * Fills the global AppVersion from the executable's file version, substituting fixed text when the
 * version is empty or cannot be read.
 */
#include "framework/appversion.h"

#include <exception>

#include "framework/platform/versioninfo.h"

namespace kovira {

std::string AppVersion = "N/A";

void LoadAppVersion() {
  try {
    std::string version = ReadFileVersion();
    AppVersion = version.empty() ? "0.0.0.0" : version;
  } catch (const std::exception&) {
    AppVersion = "Error reading version";
  }
}

}  // namespace kovira
