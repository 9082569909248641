// A serial scanner's bytes framed into codes. The input is the byte stream as it arrives in pieces: a
// byte FF ends a piece, and the byte after it is the pause in milliseconds before the next one (FF itself
// never reaches a code, so nothing of the reader's own is lost). Codes must be the stream's printable
// bytes, each in order and each once: nothing dropped, nothing invented.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dunvel/devices/devicescanner.h"
#include "fuzz/fuzzcheck.h"

using kovira::dunvel::TCodeFramer;
using kovira::fuzz::Fail;
using kovira::fuzz::Visible;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  TCodeFramer framer;
  std::vector<TCodeFramer::TCode> codes;
  TCodeFramer::TClock::time_point now{};
  std::string piece, printable;
  for (size_t i = 0; i <= ASize; ++i) {
    if (i < ASize && AData[i] != 0xFF) {
      piece += static_cast<char>(AData[i]);
      if (AData[i] >= 0x20 && AData[i] <= 0x7E) printable += static_cast<char>(AData[i]);
      continue;
    }
    framer.Feed(piece, now, &codes);
    piece.clear();
    if (i + 1 < ASize) now += std::chrono::milliseconds(AData[++i]);
    framer.CheckGap(now, &codes);
  }
  // A long silence hands on whatever is still pending.
  framer.CheckGap(now + std::chrono::seconds(1), &codes);

  std::string joined;
  for (const TCodeFramer::TCode& code : codes) {
    if (code.Text.empty()) Fail("an empty code");
    if (code.Text.size() > TCodeFramer::kMaxCodeLength) Fail("a code longer than the limit");
    for (char c : code.Text)
      if (c < 0x20 || c > 0x7E) Fail("a code with a byte that is not printable ASCII", Visible(code.Text));
    const std::string tag = code.Tag;
    if (tag != "EOL" && tag != "Timeout" && tag != "Length") Fail("a code ended by something unknown", tag);
    if (tag == "Length" && code.Text.size() != TCodeFramer::kMaxCodeLength)
      Fail("a code cut short of the limit");
    joined += code.Text;
  }
  if (joined != printable) Fail("the codes are not the stream's printable bytes", Visible(joined));
  return 0;
}
