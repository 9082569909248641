/*
 * Encodes bytes as Base64 text with "=" padding and decodes it back. The decoder looks each byte
 * up in a 256-entry table built at compile time, so any character outside the alphabet is skipped,
 * not rejected.
 */
#include "framework/base64.h"

#include <array>
#include <cstdint>

namespace kovira {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each character in the alphabet; -1 for every other byte ("=" included).
constexpr std::array<int8_t, 256> kDigitValues = [] {
  std::array<int8_t, 256> values{};
  values.fill(-1);
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return values;
}();
}  // namespace

std::string Base64Encode(const std::string& ABytes) {
  std::string out;
  // Four characters for each started group of three bytes, so 5 bytes reserve (5+2)/3*4 = 8.
  out.reserve((ABytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= ABytes.size(); i += 3) {
    uint32_t group = static_cast<unsigned char>(ABytes[i]) << 16 |
                     static_cast<unsigned char>(ABytes[i + 1]) << 8 |
                     static_cast<unsigned char>(ABytes[i + 2]);
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    out += kAlphabet[group >> 6 & 63];
    out += kAlphabet[group & 63];
  }
  // One or two bytes are left over. With one byte, two characters come from its top 12 bits,
  // followed by "==". With two bytes, three characters come from the top 18 bits, followed by "=".
  std::size_t rest = ABytes.size() - i;
  if (rest > 0) {
    uint32_t group = static_cast<unsigned char>(ABytes[i]) << 16;
    if (rest == 2) group |= static_cast<unsigned char>(ABytes[i + 1]) << 8;
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    out += rest == 2 ? kAlphabet[group >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::string Base64Decode(const std::string& AText) {
  // Three bytes per four characters plus three more. Skipped characters only shrink the result, so
  // the writes below stay in range even without padding.
  std::string out(AText.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  uint32_t group = 0;
  int digits = 0;
  for (unsigned char c : AText) {
    int value = kDigitValues[c];
    if (value < 0) continue;
    group = group << 6 | static_cast<uint32_t>(value);
    if (++digits == 4) {
      out[length++] = static_cast<char>(group >> 16 & 0xFF);
      out[length++] = static_cast<char>(group >> 8 & 0xFF);
      out[length++] = static_cast<char>(group & 0xFF);
      group = 0;
      digits = 0;
    }
  }
  // Two leftover digits hold 12 bits, whose top 8 make one byte. Three hold 18 bits, making two
  // bytes. A single leftover digit gives nothing.
  if (digits == 2) {
    out[length++] = static_cast<char>(group >> 4 & 0xFF);
  } else if (digits == 3) {
    out[length++] = static_cast<char>(group >> 10 & 0xFF);
    out[length++] = static_cast<char>(group >> 2 & 0xFF);
  }
  out.resize(length);
  return out;
}

}  // namespace kovira
