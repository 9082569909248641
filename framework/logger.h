// The process-wide log: one text file, one line per call, flushed at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/base/mutex.h"
#include "framework/base/strutils.h"
#include "framework/platform/appendfile.h"

namespace kovira {

enum TLogLevel : int32_t { llDebug = 0, llInfo = 1, llWarn = 2, llError = 3 };

class TThreadSafeLogger {
 public:
  // Opens AFileName for appending in the first folder that works: $ProgramData/Kovira/Logs, the "Logs"
  // folder beside the executable, $LOCALAPPDATA/Kovira/Logs (a variable that is not set is skipped).
  // An absolute AFileName is tried as it stands first. When nothing opens, logging stays off for the run.
  explicit TThreadSafeLogger(const std::string& AFileName);
  ~TThreadSafeLogger();
  TThreadSafeLogger(const TThreadSafeLogger&) = delete;
  TThreadSafeLogger& operator=(const TThreadSafeLogger&) = delete;

  // "yyyy-mm-dd hh:nn:ss.zzz [LEVEL] message" with CR LF, echoed to standard output when it is a terminal.
  // Never throws and never ends the process: a line that cannot be written whole (disk full, file-size
  // limit) is dropped, any part of it that reached the file taken out again, the first failure is reported
  // once on standard error, and the next line that is written is preceded by one that tells how many lines
  // were lost. Outside input belongs in AMessage only through LogInput.
  void Log(TLogLevel ALevel, const std::string& AMessage) noexcept;
  // The format is checked against the arguments at compile time (see TFormatString).
  template <class... Args>
  void LogFmt(TLogLevel ALevel, TFormatString<std::type_identity_t<Args>...> AFormat, const Args&... AArgs) {
    Log(ALevel, Format<Args...>(AFormat, AArgs...));
  }

  bool Enabled() const { return FEnabled; }
  // Lines dropped since the log last said how many were lost.
  uint64_t DroppedLines() const { return FDropped.load(std::memory_order_relaxed); }
  const std::string& FilePath() const { return FFilePath; }

  static std::string LevelText(TLogLevel ALevel);

 private:
  bool TryOpenLogFile(const std::string& ADir, const std::string& AFileName);
  void ReportWriteFailure(int AError) noexcept;

  // Each line reaches the file whole in one append, which never interleaves with another thread's; FLock
  // only keeps the console echo in the same order.
  TMutex FLock;
  TAppendFile FFile;
  bool FEnabled = false;  // fixed by the constructor
  // Where standard output goes is fixed for the process's life; asking per line would cost a system call.
  const bool FEchoToConsole;
  std::string FFilePath;
  // Set by a failed write and cleared by the next one that succeeds, so each spell of failures is
  // reported once, not once per line.
  std::atomic<bool> FFailing{false};
  // When standard error was last told (steady clock, ms; 0 = never). A log at its size limit fails again
  // whenever a line longer than the room left comes, after shorter ones that fit: one report a minute is
  // enough for whoever reads the journal.
  std::atomic<int64_t> FLastReportMs{0};
  // A failed write left part of a line in the file, which could not be taken out again: the next line
  // starts on a line of its own.
  std::atomic<bool> FCutLine{false};
  std::atomic<uint64_t> FDropped{0};
};

// The one logger of the process: null until InitLogger, then never freed.
extern TThreadSafeLogger* FLogger;
// Creates FLogger when it does not exist yet; a later call changes nothing. From then on an exception
// that escapes a thread's Execute is logged at ERROR.
void InitLogger(const std::string& AFileName);

// Write through FLogger when the process has one: units that also run without a log (tests, tools) call
// these instead of FLogger's own.
void Log(TLogLevel ALevel, const std::string& AMessage) noexcept;
template <class... Args>
void Log(TLogLevel ALevel, TFormatString<std::type_identity_t<Args>...> AFormat, const Args&... AArgs) {
  if (FLogger != nullptr) FLogger->LogFmt<Args...>(ALevel, AFormat, AArgs...);
}

}  // namespace kovira
