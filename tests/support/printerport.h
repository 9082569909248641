// A stand-in for a receipt printer's port: a named pipe the test reads what a printer would receive from,
// and an independent reader (zbar) for the QR codes drawn into that byte stream as raster images.
#pragma once

#include <chrono>
#include <string>

namespace kovira::testing {

// Creates a named pipe at APath and keeps it open for reading, so a writer can open it at once.
class TPrinterPipe {
 public:
  explicit TPrinterPipe(std::string APath);
  ~TPrinterPipe();  // closes and removes the pipe
  TPrinterPipe(const TPrinterPipe&) = delete;
  TPrinterPipe& operator=(const TPrinterPipe&) = delete;

  const std::string& Path() const { return FPath; }
  // Reads until the bytes read so far end with the cut command of a job (1D 56 42 00) ACount times, or
  // ATimeout passes; answers everything read (also on time-out). AChunk bytes at most per read, with
  // APause between reads: a small chunk and a pause make a slow printer.
  std::string ReadJobs(int ACount, std::chrono::milliseconds ATimeout, std::size_t AChunk = 65536,
                       std::chrono::milliseconds APause = std::chrono::milliseconds(0));
  // Whatever arrives within ATimeout (for checking that nothing does).
  std::string ReadFor(std::chrono::milliseconds ATimeout);
  // Bytes written into the pipe and not read yet.
  std::size_t Pending() const;
  void CloseReader();
  // Opens the reader again after CloseReader (a printer switched back on).
  void OpenReader();

 private:
  std::string FPath;
  int FHandle = -1;
};

// Finds the first raster image command (GS v 0) in AEscpos, draws it as a picture (white margin of four
// modules, four pixels a module, as it stands on paper), and has zbarimg read it. Answers the decoded
// text, or a text beginning with "<" saying what went wrong. AScratchDir receives the picture.
std::string DecodeRasterQr(const std::string& AEscpos, const std::string& AScratchDir);

}  // namespace kovira::testing
