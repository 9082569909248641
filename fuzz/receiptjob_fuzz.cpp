// A receipt job as both printers print it: as the text printer's lines, and as ESC/POS bytes with the
// printer's QR commands and with QR codes drawn. The first line of the input is "<width> <codepage>" (a
// width outside 1..1024 is 40, as the printers read it); the rest is the job.
//
// The ESC/POS bytes are walked command by command: they must begin with ESC @, hold only the commands the
// renderer writes (with their lengths right), barcodes of printable ASCII only and text without control
// bytes, and for an object end with the cut, which stands nowhere else. Text lines are at most the width,
// unless one character alone is wider.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "dunvel/devices/escpos.h"
#include "dunvel/devices/receiptjob.h"
#include "framework/base/strutils.h"
#include "fuzz/fuzzcheck.h"

using namespace kovira::dunvel;
using kovira::fuzz::Fail;
using kovira::fuzz::Visible;

namespace {

bool Continuation(unsigned char AByte) { return (AByte & 0xC0) == 0x80; }

// A line of at most AWidth bytes, or one character (a lead byte and its continuation bytes) on its own.
void RequireFits(const std::string& ALine, int AWidth, const char* AWhat) {
  if (ALine.size() <= static_cast<std::size_t>(AWidth)) return;
  bool one = !Continuation(static_cast<unsigned char>(ALine[0]));
  for (std::size_t i = 1; i < ALine.size(); ++i)
    one = one && Continuation(static_cast<unsigned char>(ALine[i]));
  if (!one) Fail(AWhat, Visible(ALine));
}

// AReadable: the job is JSON (else the text is the error line).
void CheckText(const std::string& AText, int AWidth, bool AReadable) {
  if (!AReadable && !AText.starts_with("Error formatting job: "))
    Fail("no error line for a job that is not JSON");
  if (AText.empty() || !AReadable) {
    for (char c : AText)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
        Fail("a control byte in the error text", Visible(AText));
    return;
  }
  if (!AText.ends_with("\r\n")) Fail("the text does not end with CR LF", Visible(AText));
  std::size_t pos = 0;
  while (pos < AText.size()) {
    const std::size_t end = AText.find("\r\n", pos);
    const std::string line = AText.substr(pos, end - pos);
    for (char c : line)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
        Fail("a control byte inside a text line (a printer command or a forged line)", Visible(line));
    RequireFits(line, AWidth, "a text line wider than the width");
    pos = end + 2;
  }
}

// Walks the ESC/POS bytes; true when they end with the cut.
bool WalkEscPos(const std::string& ABytes, int AWidth) {
  const auto* b = reinterpret_cast<const unsigned char*>(ABytes.data());
  const std::size_t n = ABytes.size();
  if (n < 2 || b[0] != 0x1B || b[1] != 0x40)
    Fail("ESC/POS output does not begin with ESC @", Visible(ABytes, 40));
  std::size_t i = 2;
  std::string line;
  auto need = [&](std::size_t ACount, const char* AWhat) {
    if (n - i < ACount) Fail(AWhat, Visible(ABytes.substr(i - 1, 40)));
  };
  while (i < n) {
    const unsigned char c = b[i++];
    if (c == '\n') {
      RequireFits(line, AWidth, "an ESC/POS line wider than the width");
      line.clear();
    } else if (c == 0x1B) {
      need(2, "ESC cut off");
      const unsigned char command = b[i++];
      const unsigned char value = b[i++];
      if (command == 't') continue;  // the character table, any number
      if (command != 'a' || value > 1)
        Fail("an ESC command the renderer never writes", Visible(ABytes.substr(i - 3, 8)));
    } else if (c == 0x1D) {
      need(1, "GS cut off");
      const unsigned char command = b[i++];
      if (command == 'k') {  // barcode: 'I', its length, its bytes
        need(2, "a barcode command cut off");
        if (b[i] != 'I') Fail("a barcode of another kind");
        const std::size_t length = b[i + 1];
        i += 2;
        need(length, "a barcode longer than its bytes");
        for (std::size_t k = i; k < i + length; ++k)
          if (b[k] < 0x20 || b[k] > 0x7E)
            Fail("a barcode byte CODE128 does not carry (a printer command from the job)",
                 Visible(ABytes.substr(i - 4, length + 4)));
        i += length;
      } else if (command == '(') {  // QR code function: 'k', two length bytes, that many bytes
        need(3, "a QR command cut off");
        if (b[i] != 'k') Fail("a GS ( function other than the QR code");
        const std::size_t length = b[i + 1] + 256u * b[i + 2];
        i += 3;
        need(length, "a QR command longer than its bytes");
        i += length;
      } else if (command == 'v') {  // raster image: '0', mode, width in bytes, height in dots, the dots
        need(6, "a raster image cut off");
        if (b[i] != '0' || b[i + 1] != 0) Fail("a raster image of another mode");
        const std::size_t size = (b[i + 2] + 256u * b[i + 3]) * (b[i + 4] + 256u * b[i + 5]);
        i += 6;
        need(size, "a raster image longer than its bytes");
        i += size;
      } else if (command == 'V') {  // the cut: last of all
        need(2, "the cut cut off");
        if (b[i] != 'B' || b[i + 1] != 0 || i + 2 != n)
          Fail("a cut that is not the last command", Visible(ABytes));
        return true;
      } else {
        Fail("a GS command the renderer never writes", Visible(ABytes.substr(i - 2, 8)));
      }
    } else if (c < 0x20 || c == 0x7F) {
      Fail("a control byte in the printed text (a printer command from the job)",
           Visible(ABytes.substr(i - 1, 40)));
    } else {
      line += static_cast<char>(c);
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  const std::string input(reinterpret_cast<const char*>(AData), ASize);
  const std::size_t lineEnd = input.find('\n');
  const std::string settings = input.substr(0, lineEnd);
  const std::string job = lineEnd == std::string::npos ? std::string() : input.substr(lineEnd + 1);
  const std::size_t blank = settings.find(' ');
  TEscposSettings escpos;
  escpos.Width = kovira::ParseInt32(settings.substr(0, blank)).value_or(40);
  if (escpos.Width < 1 || escpos.Width > 1024) escpos.Width = 40;
  escpos.CodePage = blank == std::string::npos ? std::string() : settings.substr(blank + 1);

  bool readable = true, isObject = false;
  try {
    isObject = ReadReceiptJob(job).IsObject;
  } catch (const std::runtime_error&) {
    readable = false;
  }
  CheckText(FormatReceiptText(job, escpos.Width), escpos.Width, readable);
  if (!readable) return 0;  // both printers refuse it before a byte is written
  for (bool soft : {false, true}) {
    escpos.SoftRender = soft;
    const TEscposOutput output = RenderEscPos(job, escpos);
    if (WalkEscPos(output.Bytes, escpos.Width) != isObject)
      Fail(isObject ? "an object's ESC/POS output does not end with the cut"
                    : "a cut for a job that is no object");
    for (const std::string& problem : output.Problems)
      if (problem.find_first_of("\r\n") != std::string::npos)
        Fail("a problem text that would break its log line");
  }
  return 0;
}
