// Base64 text (RFC 4648 alphabet, "=" padding) to bytes and back.
#pragma once

#include <string>

namespace kovira {

std::string Base64Encode(const std::string& ABytes);
// Lenient: every character outside the 64 of the alphabet (line breaks, blanks, "=", anything else) is
// skipped, and a last group of two or three characters gives its one or two bytes. Never fails.
std::string Base64Decode(const std::string& AText);

}  // namespace kovira
