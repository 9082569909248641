/*
 * Stands in for a printer device in tests. TPrinterPipe creates a named pipe and keeps a
 * non-blocking read end open, and ReadJobs collects the bytes written to it until enough kCut
 * sequences have arrived or time runs out. DecodeRasterQr takes the first raster image from
 * captured bytes, draws it enlarged with a blank border into a PBM file in a scratch folder, and
 * runs zbarimg to read the QR code back as text.
 */
#include "tests/support/printerport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/childprocess.h"

namespace kovira::testing {

namespace {
const std::string kCut("\x1D\x56\x42\x00", 4);

int CountCuts(const std::string& ABytes) {
  int count = 0;
  // Counts non-overlapping occurrences, resuming the search just past each match.
  for (std::size_t at = ABytes.find(kCut); at != std::string::npos; at = ABytes.find(kCut, at + kCut.size()))
    ++count;
  return count;
}
}  // namespace

TPrinterPipe::TPrinterPipe(std::string APath) : FPath(std::move(APath)) {
  ::unlink(FPath.c_str());
  if (::mkfifo(FPath.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + FPath);
  OpenReader();
}

void TPrinterPipe::OpenReader() {
  if (FHandle >= 0) return;
  // O_NONBLOCK lets the open succeed before any writer has opened the pipe.
  FHandle = ::open(FPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (FHandle < 0) throw std::runtime_error("cannot open the pipe for reading: " + FPath);
}

TPrinterPipe::~TPrinterPipe() {
  CloseReader();
  ::unlink(FPath.c_str());
}

std::size_t TPrinterPipe::Pending() const {
  int count = 0;
  // FIONREAD gives the number of unread bytes waiting; a closed reader or a failed ioctl gives 0.
  if (FHandle < 0 || ::ioctl(FHandle, FIONREAD, &count) != 0) return 0;
  return static_cast<std::size_t>(count);
}

void TPrinterPipe::CloseReader() {
  if (FHandle >= 0) ::close(FHandle);
  FHandle = -1;
}

std::string TPrinterPipe::ReadJobs(int ACount, std::chrono::milliseconds ATimeout, std::size_t AChunk,
                                   std::chrono::milliseconds APause) {
  std::string bytes;
  std::vector<char> buffer(AChunk);
  auto deadline = std::chrono::steady_clock::now() + ATimeout;
  // The whole buffer is rescanned each turn. The result can hold bytes past the ACount-th cut when
  // they arrived in the same read.
  while (CountCuts(bytes) < ACount) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd descriptor {
      FHandle, POLLIN, 0
    };
    // Each wait is capped at 50 ms so that the deadline is checked often.
    if (::poll(&descriptor, 1, static_cast<int>(std::min<long long>(left.count(), 50))) <= 0) continue;
    ssize_t count = ::read(FHandle, buffer.data(), buffer.size());
    if (count > 0) bytes.append(buffer.data(), static_cast<std::size_t>(count));
    // With no writer left a pipe reads as ended at once; wait a little instead of spinning.
    if (count == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (count > 0 && APause.count() > 0) std::this_thread::sleep_for(APause);
  }
  return bytes;
}

// 1 << 30 cuts would need over 4 GiB of data, so in practice this reads until ATimeout.
std::string TPrinterPipe::ReadFor(std::chrono::milliseconds ATimeout) { return ReadJobs(1 << 30, ATimeout); }

std::string DecodeRasterQr(const std::string& AEscpos, const std::string& AScratchDir) {
  const std::string command("\x1D\x76\x30\x00", 4);
  std::size_t at = AEscpos.find(command);
  if (at == std::string::npos || at + 8 > AEscpos.size()) return "<no raster image>";
  const auto byte = [&](std::size_t APos) { return static_cast<unsigned char>(AEscpos[APos]); };
  // The four command bytes are followed by two little-endian 16-bit counts, bytes per row and then
  // rows. The bytes 3, 0, 24, 0 give 3 bytes (24 pixels) per row and 24 rows.
  const std::size_t rowBytes = byte(at + 4) + 256u * byte(at + 5);
  const std::size_t rows = byte(at + 6) + 256u * byte(at + 7);
  const std::size_t data = at + 8;
  if (data + rowBytes * rows > AEscpos.size()) return "<raster image cut short>";

  // The image gets a 4-module blank border and is enlarged 4 times, so the 24 by 24 example
  // becomes (24 + 8) * 4 = 128 pixels each way.
  const std::size_t margin = 4, scale = 4, width = (rowBytes * 8 + 2 * margin) * scale,
                    height = (rows + 2 * margin) * scale;
  const std::string picture = AScratchDir + "/qr.pbm";
  {
    std::ofstream out(picture, std::ios::binary);
    out << "P1\n" << width << " " << height << "\n";
    for (std::size_t y = 0; y < height; ++y) {
      for (std::size_t x = 0; x < width; ++x) {
        long long row = static_cast<long long>(y / scale) - static_cast<long long>(margin);
        long long column = static_cast<long long>(x / scale) - static_cast<long long>(margin);
        // A pixel inside the border is dark when its bit is set, with each byte's most significant
        // bit as its leftmost pixel; in the plain PBM format "1" means dark.
        bool dark =
            row >= 0 && column >= 0 && static_cast<std::size_t>(row) < rows &&
            static_cast<std::size_t>(column) < rowBytes * 8 &&
            (byte(data + static_cast<std::size_t>(row) * rowBytes + static_cast<std::size_t>(column) / 8) &
             (0x80u >> (column % 8)));
        out << (dark ? "1 " : "0 ");
      }
      out << "\n";
    }
  }
  std::string output;
  // zbarimg's libraries chatter on standard error; only its decoded text on standard output counts.
  int code = RunToEnd({"/bin/sh", "-c", "exec zbarimg --raw -q '" + picture + "' 2>/dev/null"}, &output,
                      std::chrono::seconds(30));
  // A non-zero exit, as when no code is found, returns a bracketed message instead of the decoded
  // text.
  if (code != 0) return "<zbarimg exit code " + std::to_string(code) + ": " + output + ">";
  if (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

}  // namespace kovira::testing
