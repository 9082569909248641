/*
 * Checks RenderEscPos, which turns a JSON print job plus width, code page and soft-render setting
 * into printer bytes and a list of problems for parts it left out. Expected bytes are built from
 * the pieces the renderer emits: the init bytes, an optional code-page command, centred or plain
 * lines, full-width separators and the closing cut. Comparisons go through Printable so a mismatch
 * shows control bytes readably. Cases cover exact output of small jobs, jobs that throw, refused
 * barcode values, a QR symbol drawn as an image, and parts dropped while the receipt still prints.
 */
#include "dunvel/devices/escpos.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace kovira::dunvel {
namespace {

// Bytes written as hexadecimal pairs ("1B 40"), so expected strings read like the printer's manual.
std::string Hex(const std::string& APairs) {
  std::string bytes;
  // Two characters must remain for a pair, so a trailing odd character is ignored; blanks between
  // pairs are skipped one at a time.
  for (std::size_t i = 0; i + 1 < APairs.size();) {
    if (APairs[i] == ' ') {
      ++i;
      continue;
    }
    // std::stoi throws on a pair that is not hexadecimal.
    bytes += static_cast<char>(std::stoi(APairs.substr(i, 2), nullptr, 16));
    i += 2;
  }
  return bytes;
}

std::string Printable(const std::string& ABytes) {  // for failure messages
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Bytes 0x20 to 0x7E stay as they are, others become two hex digits in angle brackets, so byte
  // 1B reads "<1B>".
  for (unsigned char c : ABytes) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += '<';
      out += digits[c >> 4];
      out += digits[c & 15];
      out += '>';
    }
  }
  return out;
}

const std::string kInit = Hex("1B 40");
const std::string kCentre = Hex("1B 61 01");
const std::string kLeft = Hex("1B 61 00");
const std::string kCut = Hex("1D 56 42 00");

std::string Line(const std::string& AText) { return AText + "\n"; }
// Each centred line is followed by the left command, so alignment is back to the left for whatever
// comes next.
std::string Centred(const std::string& AText) { return kCentre + AText + "\n" + kLeft; }
std::string Sep(int AWidth = 40) { return Line(std::string(static_cast<std::size_t>(AWidth), '-')); }

TEscposOutput Render(const std::string& AJob, int AWidth = 40, const std::string& ACodePage = "",
                     bool ASoftRender = false) {
  // Settings are given in order: width, code page, soft render.
  return RenderEscPos(AJob, TEscposSettings{AWidth, ACodePage, ASoftRender});
}

TEST(EscposTest, ByteStringsOfSmallJobs) {
  struct TCase {
    const char* Title;
    std::string Job;
    std::string Bytes;
    int Width;
    std::string CodePage;
  };
  const auto Case = [](const char* ATitle, std::string AJob, std::string ABytes, int AWidth = 40,
                       std::string ACodePage = "") {
    return TCase{ATitle, std::move(AJob), std::move(ABytes), AWidth, std::move(ACodePage)};
  };
  // Ten bytes give the QR data command's length bytes 0D 00, thirteen, as the one-byte value "Q"
  // below gives 04 00.
  const std::string qr10 = "0123456789";
  // An empty job is 2 init bytes, two 41-byte separators and 4 cut bytes, 88 in all; code page 300
  // is sent as 300 - 256 = 44, hex 2C. The receipt's code line fills all 40 columns: "123", 22
  // blanks and the 15 characters of "1 x 2.00 = 2.00"; Salt, without code or total, gets 32 blanks
  // before its 8 characters. At width 30 the 26-letter code, a blank and "1 x" fill the line and
  // the rest wraps.
  const std::vector<TCase> cases = {
      Case("an empty object: 88 bytes", "{}", kInit + Sep() + Sep() + kCut),
      Case("codepage 17", "{}", kInit + Hex("1B 74 11") + Sep() + Sep() + kCut, 40, "17"),
      Case("codepage 300 is sent modulo 256", "{}", kInit + Hex("1B 74 2C") + Sep() + Sep() + kCut, 40,
           "300"),
      Case("codepage cp866 is no number: 0", "{}", kInit + Hex("1B 74 00") + Sep() + Sep() + kCut, 40,
           "cp866"),
      Case("JSON that is not an object: the first bytes only, no cut", "[1]", kInit + Hex("1B 74 11"), 40,
           "17"),
      Case("the receipt: centred header, numbered items, the code line ending at the margin",
           R"({"meta":{"type":"receipt"},"header":{"title":"Sale","date":"01.05","time":"10:15"},
           "content":[{"name":"Bread","code":"123","amount":"1","price":2,"total":2},
                      {"name":"Salt","amount":"3","price":0.5}],
           "footer":{"total":"2.00","card":"2.00"}})",
           kInit + Centred("Sale") + Centred("01.05 10:15") + Sep() + Line("1. Bread") +
               Line("123" + std::string(22, ' ') + "1 x 2.00 = 2.00") + Line("2. Salt") +
               Line(std::string(32, ' ') + "3 x 0.50") + Sep() + Line("TOTAL: 2.00") + Line("CARD: 2.00") +
               kCut),
      Case(
          "a code line longer than the width keeps one blank and is wrapped",
          R"({"meta":{"type":"receipt"},"content":[{"name":"N","code":"ABCDEFGHIJKLMNOPQRSTUVWXYZ","amount":"1",
           "price":2,"total":2}]})",
          kInit + Sep(30) + Line("1. N") + Line("ABCDEFGHIJKLMNOPQRSTUVWXYZ 1 x") + Line(" 2.00 = 2.00") +
              Sep(30) + kCut,
          30),
      Case("generic layout: unnumbered name and value lines",
           R"({"content":[{"name":"Milk","value":"1"}],"footer":{"name":"Sum","value":"1"}})",
           kInit + Sep() + Line("Milk: 1") + Sep() + Line("Sum: 1") + kCut),
      Case("barcode with header and footer, bytes unchanged; QR code with the printer's commands",
           R"({"header":{"barcode":{"value":"{B12345"}},"footer":{"qr":{"value":")" + qr10 + R"("}}})",
           kInit + Sep() + Sep() + Line(": ") + kCentre + Hex("1D 6B 49 07") + "{B12345\n" + kLeft + kCentre +
               Hex("1D 28 6B 03 00 31 43 04") + Hex("1D 28 6B 03 00 31 45 30") +
               Hex("1D 28 6B 0D 00 31 50 30") + qr10 + Hex("1D 28 6B 03 00 31 51 30") + "\n" + kLeft + kCut),
      Case("a barcode without footer prints nothing of barcode or QR code",
           R"({"header":{"barcode":{"value":"{B1"}}})", kInit + Sep() + Sep() + kCut),
      Case("a footer without header: the QR code, no barcode", R"({"footer":{"qr":{"value":"Q"}}})",
           kInit + Sep() + Sep() + Line(": ") + kCentre + Hex("1D 28 6B 03 00 31 43 04") +
               Hex("1D 28 6B 03 00 31 45 30") + Hex("1D 28 6B 04 00 31 50 30") + "Q" +
               Hex("1D 28 6B 03 00 31 51 30") + "\n" + kLeft + kCut),
      Case("commands inside texts reach the printer as blanks",
           "{\"header\":{\"title\":\"\\u001bp\\u0000\\u0019\\u00fa\"},"
           "\"content\":[{\"name\":\"\\u001dVB\\u0000\",\"value\":\"\\u0010\\u0014\\u0001\"}],\"footer\":{}}",
           kInit + Centred(" p  \xC3\xBA") + Sep() + Line(" VB :    ") + Sep() + Line(": ") + kCut),
  };
  // Control bytes inside texts, as in the last case, come out as blanks, while the two UTF-8 bytes
  // of ú pass unchanged.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Title);
    TEscposOutput output = Render(c.Job, c.Width, c.CodePage);
    EXPECT_EQ(Printable(output.Bytes), Printable(c.Bytes));
    EXPECT_TRUE(output.Problems.empty());
  }
  EXPECT_EQ(Render("{}").Bytes.size(), 88u);
}

TEST(EscposTest, JobsThatCannotBeReadFail) {
  for (const std::string job : {"{\"header\":", "not json", R"({"footer":{"qr":{"value":null}}})"}) {
    SCOPED_TRACE(job);
    // A truncated document, text that is not JSON and a null QR value throw, whereas a null
    // barcode value is only reported as a problem below.
    EXPECT_THROW(Render(job), std::runtime_error);
  }
}

// The barcode command carries its data raw, so only what CODE128 takes as data may go into it: anything
// else would end the barcode early and reach the printer as commands of its own. Such a value is left
// out with the reason; the rest of the receipt prints.
TEST(EscposTest, BarcodeValuesACode128CommandCannotCarryAreLeftOut) {
  struct TCase {
    const char* Title;
    std::string Value;  // as written in the job's JSON
    std::string Data;   // the barcode data on the wire; empty: no barcode
    std::string Problem;
  };
  const std::string printable =
      " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~";
  // Lengths count UTF-8 bytes, so "Чек1" is 7 bytes; the problem names the first byte outside
  // printable ASCII, and a number is printed as its text.
  const std::vector<TCase> cases = {
      {"code set and digits", R"("{B4820000000001")", "{B4820000000001", ""},
      {"every printable ASCII character", nlohmann::json(printable).dump(), printable, ""},
      {"a number is its text", "4820000000001", "4820000000001", ""},
      {"255 bytes still fit", "\"" + std::string(255, '7') + "\"", std::string(255, '7'), ""},
      {"a drawer kick (ESC p)", R"("{B1\u001bp\u0000\u0019\u00fa")", "",
       "left out the barcode: its value of 9 bytes holds the byte 1B; a CODE128 barcode carries printable "
       "ASCII only"},
      {"a cut (GS V)", R"("\u001dVB\u0000")", "",
       "left out the barcode: its value of 4 bytes holds the byte 1D; a CODE128 barcode carries printable "
       "ASCII "
       "only"},
      {"a line feed", R"("12\n34")", "",
       "left out the barcode: its value of 5 bytes holds the byte 0A; a CODE128 barcode carries printable "
       "ASCII "
       "only"},
      {"DEL", R"("12\u007f")", "",
       "left out the barcode: its value of 3 bytes holds the byte 7F; a CODE128 barcode carries printable "
       "ASCII "
       "only"},
      {"a letter beyond ASCII", R"("Чек1")", "",
       "left out the barcode: its value of 7 bytes holds the byte D0; a CODE128 barcode carries printable "
       "ASCII "
       "only"},
      {"256 bytes", "\"" + std::string(256, '7') + "\"", "",
       "left out the barcode: its value of 256 bytes is longer than 255 bytes"},
      {"null", "null", "",
       R"(left out the barcode: "header.barcode.value" holds null; a string, number or boolean is expected)"},
      {"an array", "[1]", "",
       R"(left out the barcode: "header.barcode.value" holds array; a string, number or boolean is expected)"},
      {"an object", R"({"v":"1"})", "",
       R"(left out the barcode: "header.barcode.value" holds object; a string, number or boolean is expected)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Title);
    // Every value goes into the same receipt, so only the barcode part of the expected bytes
    // differs between cases.
    TEscposOutput output =
        Render(R"({"meta":{"type":"receipt"},"header":{"title":"Sale","barcode":{"value":)" + c.Value +
               R"(}},"footer":{"total":"1"}})");
    std::string barcode;
    if (!c.Data.empty())
      barcode = kCentre + Hex("1D 6B 49") + static_cast<char>(c.Data.size()) + c.Data + "\n" + kLeft;
    EXPECT_EQ(Printable(output.Bytes),
              Printable(kInit + Centred("Sale") + Sep() + Sep() + Line("TOTAL: 1") + barcode + kCut));
    EXPECT_EQ(output.Problems,
              c.Problem.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.Problem});
  }
}

TEST(EscposTest, SoftRenderedVersionOneSymbol) {
  // Soft rendering draws the QR code as a raster image in place of the printer's QR commands.
  TEscposOutput output = Render(R"({"footer":{"qr":{"value":"HELLO1234"}}})", 40, "", true);
  ASSERT_TRUE(output.Problems.empty());
  const std::string raster = Hex("1D 76 30 00 03 00 15 00");
  std::size_t at = output.Bytes.find(raster);
  ASSERT_NE(at, std::string::npos) << Printable(output.Bytes);
  // The three bytes before the image are the centre command.
  EXPECT_EQ(output.Bytes.substr(at - 3, 3), kCentre);
  // The image is 63 bytes, 21 rows of 3 bytes, and only the newline, the left command and the cut
  // follow it.
  std::string data = output.Bytes.substr(at + raster.size(), 63);
  EXPECT_EQ(output.Bytes.substr(at + raster.size() + 63), "\n" + kLeft + kCut);
  for (int row = 0; row < 21; ++row) {
    SCOPED_TRACE(row);
    // Three bytes give 24 bits per row, so the low three bits of each row's last byte lie past the
    // symbol's 21 modules.
    EXPECT_EQ(static_cast<unsigned char>(data[static_cast<std::size_t>(row * 3 + 2)]) & 0x07, 0)
        << "bits beyond the 21st module are 0";
  }
  // The finder pattern: the top row starts with seven dark modules and a light one, and ends with seven dark.
  EXPECT_EQ(static_cast<unsigned char>(data[0]), 0xFE);
  EXPECT_EQ(static_cast<unsigned char>(data[2]) & 0xF8, 0xF8);
  EXPECT_EQ(output.Bytes.find(Hex("1D 28 6B")), std::string::npos) << "no printer QR commands";
}

TEST(EscposTest, WhatCannotBeDrawnIsLeftOutAndTheReceiptStillPrinted) {
  struct TCase {
    const char* Title;
    std::string Job;
    bool SoftRender;
    std::string Problem;
  };
  // 3000 bytes fit no QR symbol drawn here at level M, yet the printer's own QR command still
  // takes them below.
  const std::string tooLongForQr(3000, 'x');
  const std::string tooLongForBarcode(256, '7');
  const std::vector<TCase> cases = {
      {"a QR value too long for any symbol at level M",
       R"({"footer":{"total":"1","qr":{"value":")" + tooLongForQr + R"("}}})", true,
       "left out the QR code: its value of 3000 bytes does not fit any QR symbol at level M"},
      {"an empty QR value cannot be drawn", R"({"footer":{"qr":{"value":""}}})", true,
       "left out the QR code: its value of 0 bytes is empty"},
      {"a barcode value longer than its one-byte length",
       R"({"header":{"barcode":{"value":")" + tooLongForBarcode + R"("}},"footer":{}})", false,
       "left out the barcode: its value of 256 bytes is longer than 255 bytes"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Title);
    TEscposOutput output = Render(c.Job, 40, "", c.SoftRender);
    EXPECT_EQ(output.Problems, std::vector<std::string>{c.Problem});
    // Whatever was left out, the job still ends with the cut.
    EXPECT_EQ(output.Bytes.substr(output.Bytes.size() - kCut.size()), kCut);
    // Once a part is refused, neither an image nor a barcode command may appear for it.
    EXPECT_EQ(output.Bytes.find(Hex("1D 76 30")), std::string::npos);
    EXPECT_EQ(output.Bytes.find(Hex("1D 6B 49")), std::string::npos);
  }
  // 255 bytes still fit the barcode command; a long QR value still fits the printer's own command.
  TEscposOutput barcode =
      Render(R"({"header":{"barcode":{"value":")" + std::string(255, '7') + R"("}},"footer":{}})");
  EXPECT_NE(barcode.Bytes.find(Hex("1D 6B 49 FF")), std::string::npos);
  TEscposOutput printerQr = Render(R"({"footer":{"qr":{"value":")" + tooLongForQr + R"("}}})");
  // Read low byte first, BB 0B is 3003: the 3000 value bytes plus 3, as ten bytes gave 0D 00
  // above.
  EXPECT_NE(printerQr.Bytes.find(Hex("1D 28 6B BB 0B 31 50 30")), std::string::npos);
  EXPECT_TRUE(printerQr.Problems.empty());
}

}  // namespace
}  // namespace kovira::dunvel
