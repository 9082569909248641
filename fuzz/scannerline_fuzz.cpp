// What a client sends to a scanner's TCP server, read as the client thread reads it: the first byte of the
// input is the size of the pieces the socket hands over (0 for 4096), the rest the client's bytes. Every
// line handed on is a CR LF line of at most the limit, the lines are the client's bytes in order, and the
// connection ends once more than the limit waits without CR LF.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dunvel/devices/tcpserver.h"
#include "fuzz/fuzzcheck.h"

using namespace kovira::dunvel;
using kovira::fuzz::Fail;
using kovira::fuzz::Visible;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  kovira::fuzz::StartLogCapture();
  if (ASize == 0) return 0;
  const std::size_t pieceSize = AData[0] == 0 ? 4096 : AData[0];
  const std::string stream(reinterpret_cast<const char*>(AData + 1), ASize - 1);

  TClientLines lines;
  std::string taken;  // the lines handed on, each with its CR LF again
  std::size_t fed = 0;
  for (;;) {
    std::string line;
    const TClientLines::TResult result = lines.Next(&line);
    if (result == TClientLines::lrLine) {
      if (line.size() > TClientLines::kMaxLineLength) Fail("a line longer than the limit was handed on");
      if (line.find("\r\n") != std::string::npos) Fail("a line holds CR LF", Visible(line));
      taken += line + "\r\n";
      if (ReadClientCommand(line) == TClientCommand::ccEnd) break;
      continue;
    }
    if (result == TClientLines::lrTooLong) {
      if (fed - taken.size() <= TClientLines::kMaxLineLength) Fail("a connection ended within the limit");
      break;
    }
    if (fed == stream.size()) break;  // the client sent no more
    const std::string piece = stream.substr(fed, pieceSize);
    lines.Append(piece);
    fed += piece.size();
  }
  if (stream.compare(0, taken.size(), taken) != 0) Fail("the lines are not the client's bytes in order");
  kovira::fuzz::CheckLogLines();
  return 0;
}
