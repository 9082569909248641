// The process-wide log: one text file, one line per call, flushed at once.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "framework/platform/appendfile.h"
#include "framework/strutils.h"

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
  void Log(TLogLevel ALevel, const std::string& AMessage);
  // The format is checked against the arguments at compile time (see TFormatString).
  template <class... Args>
  void LogFmt(TLogLevel ALevel, TFormatString<std::type_identity_t<Args>...> AFormat, const Args&... AArgs) {
    Log(ALevel, Format<Args...>(AFormat, AArgs...));
  }

  bool Enabled() const { return FEnabled; }
  const std::string& FilePath() const { return FFilePath; }

  static std::string LevelText(TLogLevel ALevel);

 private:
  bool TryOpenLogFile(const std::string& ADir, const std::string& AFileName);

  // Each line reaches the file in one append, which never interleaves with another thread's; FLock only
  // keeps the console echo in the same order.
  std::mutex FLock;
  TAppendFile FFile;
  bool FEnabled = false;  // fixed by the constructor
  // Where standard output goes is fixed for the process's life; asking per line would cost a system call.
  const bool FEchoToConsole;
  std::string FFilePath;
};

// The one logger of the process: null until InitLogger, then never freed.
extern TThreadSafeLogger* FLogger;
// Creates FLogger when it does not exist yet; a later call changes nothing.
void InitLogger(const std::string& AFileName);

}  // namespace kovira
