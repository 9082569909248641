// Writing receipts out: to a printer's device file (a port, a named pipe), and to new files in a folder.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kovira {

// A printer's device file, open for one job. Never blocks the caller for good: a device that takes no
// bytes, or a named pipe that nobody reads, is an error after a while instead of a hang.
class TDeviceFile {
 public:
  TDeviceFile() = default;
  virtual ~TDeviceFile();  // closes
  TDeviceFile(const TDeviceFile&) = delete;
  TDeviceFile& operator=(const TDeviceFile&) = delete;

  // Opens APath for writing only. The file must exist: it is neither created nor truncated. It is not
  // shared with another TDeviceFile of any process (an exclusive lock), and a named pipe without reader
  // fails at once. False with AError set (the system's reason) when it cannot be opened.
  bool Open(const std::string& APath, std::string* AError);
  // Writes all of ABytes, going on after short writes. Waits at most AIdleTimeoutMs for a device that
  // takes nothing, and asks AStopRequested (may be empty), with how many milliseconds the device has
  // taken nothing, at least every 200 ms while it waits; it gives up once that answers true. A device
  // that says it can take bytes and then takes none (a parallel port whose printer is busy cannot say
  // when it will be ready) is tried again after growing pauses, never in a busy loop.
  // Throws std::runtime_error naming the reason (and how much was written) when the bytes cannot all go.
  void WriteAll(const std::string& ABytes, int AIdleTimeoutMs,
                const std::function<bool(int AIdleMs)>& AStopRequested);
  void Close();
  bool IsOpen() const { return FHandle >= 0; }

  // The pause after a device said it was ready and took nothing grows from the first to the longest.
  static constexpr int kFirstBusyPauseMs = 10;
  static constexpr int kLongestBusyPauseMs = 200;

 protected:
  // Waits up to ATimeoutMs for the device to say it can take bytes: above 0 when it does (or reports an
  // error, which the next write gives), 0 when the time is up, below 0 with errno set when the wait
  // itself fails. Virtual only so that a test can stand in for a device whose driver answers every wait
  // at once, which nothing here can make for real.
  virtual int WaitWritable(int AHandle, int ATimeoutMs);

 private:
  int FHandle = -1;
};

// Whether APath opens for writing now, tried the way TDeviceFile opens it but without taking it: "" when it
// opens, or when another opener holds it (a printer port that admits one opener at a time is there all the
// same); otherwise the system's reason ("nobody is reading the device" for a named pipe without reader).
// A named pipe's reader sees the end of its input each time the last writer closes: with AHeldPipe given,
// a named pipe that opens is not closed but handed over in *AHeldPipe (else -1), for the caller to close
// once a writer of its own has the pipe open, so that the try shows its reader no end of input. A named
// pipe without reader is tried again for up to kPipeReaderReturnMs: a reader that takes each job up to the
// end of its input is without the pipe open for a moment after each one.
std::string DeviceOpenProblem(const std::string& APath, int* AHeldPipe = nullptr);
constexpr int kPipeReaderReturnMs = 200;

// Whether AFiles new files of ABytes in all could be written into the folder ADir now: "" when they could;
// otherwise why not (missing, not a folder, not writable, the disk without room for them). Each file takes
// whole blocks of the disk, so many small files need more room than their bytes.
std::string FolderWriteProblem(const std::string& ADir, std::uint64_t ABytes, std::uint64_t AFiles = 1);

enum class TNewFileResult { nfCreated, nfExists, nfFailed };

// Creates APath, which must not exist yet, with ABytes, on the disk before it answers. The name appears
// only with the whole file behind it (on file systems with hard links), so whatever watches the folder
// never reads part of one. nfExists when a file of that name is already there (it is left alone);
// nfFailed with AError set when it cannot be created or written whole (a full disk), in which case nothing
// is left behind.
TNewFileResult WriteNewFile(const std::string& APath, const std::string& ABytes, std::string* AError);

}  // namespace kovira
