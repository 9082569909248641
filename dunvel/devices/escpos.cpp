#include "dunvel/devices/escpos.h"

#include <qrencode.h>

#include <cerrno>
#include <memory>

#include "dunvel/devices/receiptjob.h"
#include "framework/base/strutils.h"

namespace kovira::dunvel {

namespace {

const std::string kInitialise("\x1B\x40", 2);
const std::string kCentre("\x1B\x61\x01", 3);
const std::string kLeft("\x1B\x61\x00", 3);
const std::string kCut("\x1D\x56\x42\x00", 4);
const std::string kQrModuleSize("\x1D\x28\x6B\x03\x00\x31\x43\x04", 8);
const std::string kQrErrorLevel("\x1D\x28\x6B\x03\x00\x31\x45\x30", 8);
const std::string kQrPrint("\x1D\x28\x6B\x03\x00\x31\x51\x30", 8);

// The longest value one barcode command can carry: its length travels in one byte.
constexpr std::size_t kMaxBarcodeBytes = 255;
// The longest QR value the printer's store command can carry: its length (plus 3) travels in two bytes.
constexpr std::size_t kMaxPrinterQrBytes = 65535 - 3;

char Byte(unsigned AValue) { return static_cast<char>(AValue & 0xFF); }

class TEscposWriter {
 public:
  explicit TEscposWriter(int AWidth) : FWidth(AWidth) {}

  std::string Bytes;

  // One line, wrapped at the width; with AAlign set before it and left alignment restored after it.
  void AddLine(const std::string& AText, const std::string& AAlign = std::string()) {
    Bytes += AAlign;
    for (const std::string& piece : WrapLine(PrintableText(AText), FWidth)) Bytes += piece + '\n';
    if (!AAlign.empty()) Bytes += kLeft;
  }
  void AddSeparator() { AddLine(std::string(static_cast<std::size_t>(FWidth), '-')); }

 private:
  const int FWidth;
};

std::string LeftOutProblem(const char* AWhat, std::size_t ALength, const std::string& AReason) {
  return Format("left out the %s: its value of %d bytes %s", AWhat, static_cast<int>(ALength), AReason);
}

// Why a barcode value cannot go into the CODE128 command, "" when it can. The command carries its length
// in one byte, and a printer takes only printable ASCII as CODE128 data: other bytes would end the barcode
// early and reach the printer as commands of their own (a drawer kick, a cut).
std::string BarcodeProblem(const std::string& AValue) {
  if (AValue.size() > kMaxBarcodeBytes) return "is longer than 255 bytes";
  for (char c : AValue) {
    const unsigned byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E)
      return Format("holds the byte %02X; a CODE128 barcode carries printable ASCII only",
                    static_cast<int>(byte));
  }
  return std::string();
}

}  // namespace

std::string QrRasterCommand(const std::string& AValue, std::string* AError) {
  // libqrencode takes an int length; anything near that is far beyond the largest symbol anyway.
  if (AValue.size() > 1000000) {
    *AError = "does not fit any QR symbol at level M";
    return std::string();
  }
  std::unique_ptr<QRcode, decltype(&QRcode_free)> symbol(
      QRcode_encodeData(static_cast<int>(AValue.size()),
                        reinterpret_cast<const unsigned char*>(AValue.data()), 0, QR_ECLEVEL_M),
      &QRcode_free);
  if (!symbol) {
    int error = errno;
    *AError = AValue.empty()    ? "is empty"
              : error == ERANGE ? "does not fit any QR symbol at level M"
              : error == ENOMEM ? "could not be encoded: out of memory"
                                : "could not be encoded";
    return std::string();
  }
  const unsigned modules = static_cast<unsigned>(symbol->width);
  const unsigned rowBytes = (modules + 7) / 8;
  const unsigned rows = modules;  // a QR symbol is square
  std::string command("\x1D\x76\x30\x00", 4);
  command += Byte(rowBytes);
  command += Byte(rowBytes >> 8);
  command += Byte(rows);
  command += Byte(rows >> 8);
  for (unsigned y = 0; y < rows; ++y) {
    for (unsigned b = 0; b < rowBytes; ++b) {
      unsigned byte = 0;
      for (unsigned bit = 0; bit < 8; ++bit) {
        unsigned x = b * 8 + bit;
        // Bit 0 of each module's byte is dark; the leftmost module is the byte's highest bit.
        if (x < modules && (symbol->data[y * modules + x] & 1)) byte |= 0x80u >> bit;
      }
      command += Byte(byte);
    }
  }
  return command;
}

TEscposOutput RenderEscPos(const std::string& AJob, const TEscposSettings& ASettings) {
  TEscposOutput output;
  const int width = ASettings.Width < 1 ? 1 : ASettings.Width;
  TEscposWriter out(width);
  out.Bytes = kInitialise;
  if (!ASettings.CodePage.empty()) {
    out.Bytes += "\x1B\x74";
    out.Bytes += Byte(static_cast<unsigned>(ParseInt32(ASettings.CodePage).value_or(0)));
  }

  TReceiptJob job = ReadReceiptJob(AJob);
  if (!job.IsObject) {
    output.Bytes = std::move(out.Bytes);
    return output;
  }

  for (const std::string& line : job.HeaderLines) out.AddLine(line, kCentre);
  out.AddSeparator();
  int number = 0;
  for (const TReceiptItem& item : job.Items) {
    ++number;
    if (job.ReceiptLayout) {
      out.AddLine(std::to_string(number) + ". " + item.Name);
      // The code on the left, the item text ending at the right margin, at least one blank between.
      std::string text = ItemText(item);
      long long blanks = static_cast<long long>(width) - static_cast<long long>(item.Code.size()) -
                         static_cast<long long>(text.size());
      out.AddLine(item.Code + std::string(static_cast<std::size_t>(blanks < 1 ? 1 : blanks), ' ') + text);
    } else {
      out.AddLine(item.Name + ": " + item.Value);
    }
  }
  out.AddSeparator();

  if (job.HasFooter) {
    if (job.ReceiptLayout) {
      out.AddLine("TOTAL: " + job.FooterTotal);
      if (job.Cash) out.AddLine("CASH: " + *job.Cash);
      if (job.Card) out.AddLine("CARD: " + *job.Card);
    } else {
      out.AddLine(job.FooterName + ": " + job.FooterValue);
    }

    if (job.Barcode) {
      if (std::string problem = BarcodeProblem(*job.Barcode); !problem.empty()) {
        output.Problems.push_back(LeftOutProblem("barcode", job.Barcode->size(), problem));
      } else {
        out.Bytes += kCentre;
        out.Bytes += "\x1D\x6B\x49";
        out.Bytes += Byte(static_cast<unsigned>(job.Barcode->size()));
        out.Bytes += *job.Barcode;
        out.Bytes += '\n';
        out.Bytes += kLeft;
      }
    } else if (!job.BarcodeProblem.empty()) {
      output.Problems.push_back(job.BarcodeProblem);
    }

    if (job.Qr) {
      const std::string& value = *job.Qr;
      if (ASettings.SoftRender) {
        std::string error;
        std::string raster = QrRasterCommand(value, &error);
        if (raster.empty()) {
          output.Problems.push_back(LeftOutProblem("QR code", value.size(), error));
        } else {
          out.Bytes += kCentre + raster + '\n' + kLeft;
        }
      } else if (value.size() > kMaxPrinterQrBytes) {
        output.Problems.push_back(
            LeftOutProblem("QR code", value.size(), "is longer than the printer's QR command can carry"));
      } else {
        const unsigned length = static_cast<unsigned>(value.size()) + 3;
        out.Bytes += kCentre + kQrModuleSize + kQrErrorLevel;
        out.Bytes += "\x1D\x28\x6B";
        out.Bytes += Byte(length);
        out.Bytes += Byte(length >> 8);
        out.Bytes += "\x31\x50\x30";
        out.Bytes += value;
        out.Bytes += kQrPrint;
        out.Bytes += '\n';
        out.Bytes += kLeft;
      }
    }
  }
  out.Bytes += kCut;
  output.Bytes = std::move(out.Bytes);
  return output;
}

}  // namespace kovira::dunvel
