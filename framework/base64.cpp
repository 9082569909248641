#include "framework/base64.h"

#include <cstdint>

namespace kovira {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int DigitValue(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string Base64Encode(const std::string& ABytes) {
  std::string out;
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
  std::string out;
  out.reserve(AText.size() / 4 * 3 + 3);
  uint32_t group = 0;
  int digits = 0;
  for (unsigned char c : AText) {
    if (c == '=') break;
    int value = DigitValue(c);
    if (value < 0) continue;
    group = group << 6 | static_cast<uint32_t>(value);
    if (++digits == 4) {
      out += static_cast<char>(group >> 16 & 0xFF);
      out += static_cast<char>(group >> 8 & 0xFF);
      out += static_cast<char>(group & 0xFF);
      group = 0;
      digits = 0;
    }
  }
  if (digits == 2) {
    out += static_cast<char>(group >> 4 & 0xFF);
  } else if (digits == 3) {
    out += static_cast<char>(group >> 10 & 0xFF);
    out += static_cast<char>(group >> 2 & 0xFF);
  }
  return out;
}

}  // namespace kovira
