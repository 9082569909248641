/*
 * Returns the build-defined KOVIRA_FILE_VERSION text, or an empty string when it is undefined.
 */
#include "framework/platform/versioninfo.h"

#ifndef KOVIRA_FILE_VERSION
#define KOVIRA_FILE_VERSION ""
#endif

namespace kovira {

std::string ReadFileVersion() { return KOVIRA_FILE_VERSION; }

}  // namespace kovira
