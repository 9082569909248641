#include "framework/platform/codepage.h"

#include <errno.h>
#include <iconv.h>

#include <stdexcept>

namespace kovira {

namespace {

// Bytes to skip at an input position that iconv refused: one character of the source, or one byte when
// the source is not well-formed there.
using TSkipFunction = std::size_t (*)(const unsigned char* AInput, std::size_t ALeft);

std::size_t SkipUtf8Character(const unsigned char* AInput, std::size_t ALeft) {
  unsigned char lead = AInput[0];
  std::size_t length = lead < 0x80                      ? 1
                       : (lead >= 0xC2 && lead <= 0xDF) ? 2
                       : (lead >= 0xE0 && lead <= 0xEF) ? 3
                       : (lead >= 0xF0 && lead <= 0xF4) ? 4
                                                        : 1;
  if (length > ALeft) return 1;
  for (std::size_t i = 1; i < length; ++i)
    if ((AInput[i] & 0xC0) != 0x80) return 1;  // a broken sequence: drop its lead byte only
  return length;
}

std::size_t SkipByte(const unsigned char*, std::size_t) { return 1; }

std::string Convert(const char* ATo, const char* AFrom, const std::string& AText, TSkipFunction ASkip) {
  if (AText.empty()) return std::string();
  iconv_t cd = ::iconv_open(ATo, AFrom);
  if (cd == reinterpret_cast<iconv_t>(-1))
    throw std::runtime_error(std::string("No conversion from ") + AFrom + " to " + ATo + " on this system");
  // 1251 to UTF-8 takes at most three bytes per byte; UTF-8 to 1251 never grows.
  std::string out(AText.size() * 3 + 4, '\0');
  char* in = const_cast<char*>(AText.data());
  std::size_t inLeft = AText.size();
  char* outPos = out.data();
  std::size_t outLeft = out.size();
  while (inLeft > 0) {
    if (::iconv(cd, &in, &inLeft, &outPos, &outLeft) != static_cast<std::size_t>(-1)) break;
    if (errno == EILSEQ) {
      std::size_t skip = ASkip(reinterpret_cast<const unsigned char*>(in), inLeft);
      in += skip;
      inLeft -= skip;
    } else if (errno == E2BIG) {
      std::size_t used = out.size() - outLeft;
      out.resize(out.size() * 2);
      outPos = out.data() + used;
      outLeft = out.size() - used;
    } else {
      break;  // EINVAL: an incomplete character at the end, dropped
    }
  }
  out.resize(out.size() - outLeft);
  ::iconv_close(cd);
  return out;
}

}  // namespace

std::string Utf8ToCp1251(const std::string& AText) {
  return Convert("CP1251", "UTF-8", AText, SkipUtf8Character);
}

std::string Cp1251ToUtf8(const std::string& AText) { return Convert("UTF-8", "CP1251", AText, SkipByte); }

}  // namespace kovira
