// Conversion between UTF-8 and code page 1251 (Cyrillic), the text form of the fiscal server and of the
// signature library.
#pragma once

#include <string>

namespace kovira {

// UTF-8 to code page 1251. Characters that 1251 cannot hold and bytes that are not well-formed UTF-8 are
// dropped. Throws std::runtime_error when the system offers no such conversion.
std::string Utf8ToCp1251(const std::string& AText);
// Code page 1251 to UTF-8; the one byte 1251 leaves undefined (0x98) is dropped.
std::string Cp1251ToUtf8(const std::string& AText);

}  // namespace kovira
