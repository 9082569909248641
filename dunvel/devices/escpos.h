// The ESC/POS byte string of one receipt job, QR codes included (the printer's own QR commands, or a
// raster image drawn here from a QR symbol at error correction level M).
#pragma once

#include <string>
#include <vector>

namespace kovira::dunvel {

struct TEscposSettings {
  int Width = 40;        // bytes per line, at least 1
  std::string CodePage;  // sent with ESC t when not empty; a text that is no number sends 0
  bool SoftRender = false;
};

struct TEscposOutput {
  std::string Bytes;
  // What was left out of the receipt and why ("the QR code: ..."); the receipt itself is still whole.
  std::vector<std::string> Problems;
};

// The bytes of one job: initialise, optional character table, centred header, separator, numbered items,
// separator, footer with barcode and QR code, cut. JSON that is not an object gives the first bytes only.
// Throws std::runtime_error for a job that cannot be read (see ReadReceiptJob).
TEscposOutput RenderEscPos(const std::string& AJob, const TEscposSettings& ASettings);

// The raster image command (GS v 0) of a QR symbol of AValue's bytes at level M, one dot a module, no
// quiet zone. Empty with AError set when no symbol can hold the value (or it is empty).
std::string QrRasterCommand(const std::string& AValue, std::string* AError);

}  // namespace kovira::dunvel
