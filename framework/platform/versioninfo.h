// The executable's version resource. On this platform the build stamps the number into the binary.
#pragma once

#include <string>

namespace kovira {

// The "FileVersion" text of the running executable; throws when it cannot be read.
std::string ReadFileVersion();

}  // namespace kovira
