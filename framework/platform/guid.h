// Random identifiers from the operating system's random source.
#pragma once

#include <string>

namespace kovira {

// A new random (version 4) GUID as 36 characters: groups of 8, 4, 4, 4 and 12 upper-case hexadecimal
// digits joined by "-", without braces.
std::string NewGuidText();

}  // namespace kovira
