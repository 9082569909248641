#include "framework/logger.h"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <vector>

#include "framework/platform/console.h"
#include "framework/platform/paths.h"
#include "framework/platform/thread.h"

namespace kovira {

TThreadSafeLogger* FLogger = nullptr;

void InitLogger(const std::string& AFileName) {
  if (FLogger != nullptr) return;
  FLogger = new TThreadSafeLogger(AFileName);
  SetThreadErrorReporter([](const std::string& AThreadName, const std::string& AMessage) {
    FLogger->Log(llError, "Unhandled exception in thread " + AThreadName + ": " + LogInput(AMessage));
  });
}

void Log(TLogLevel ALevel, const std::string& AMessage) noexcept {
  if (FLogger != nullptr) FLogger->Log(ALevel, AMessage);
}

TThreadSafeLogger::TThreadSafeLogger(const std::string& AFileName) : FEchoToConsole(StdOutIsConsole()) {
  std::vector<std::pair<std::string, std::string>> candidates;  // folder, file name
  if (IsAbsolutePath(AFileName))
    candidates.emplace_back(ExtractFileDir(AFileName), ExtractFileName(AFileName));
  // A setting with a folder part is joined to each folder below only by its file name, so it never names
  // a place outside the log folders.
  std::string name = ExtractFileName(AFileName);
  // An empty variable is skipped like a missing one, as the configuration does: it would otherwise name
  // /Kovira/Logs at the root of the file system.
  if (auto base = GetNonEmptyEnvVar("ProgramData")) candidates.emplace_back(KoviraDir(*base) + "Logs", name);
  candidates.emplace_back(ExeDir() + "Logs", name);
  if (auto base = GetNonEmptyEnvVar("LOCALAPPDATA")) candidates.emplace_back(KoviraDir(*base) + "Logs", name);

  for (const auto& [dir, file] : candidates) {
    if (!file.empty() && TryOpenLogFile(dir, file)) {
      FEnabled = true;
      return;
    }
  }
  std::fputs("FLogger disabled: Cannot create log file in any of the attempted paths.\n", stdout);
  std::fflush(stdout);
}

TThreadSafeLogger::~TThreadSafeLogger() {
  FFile.Close();
  FEnabled = false;
}

bool TThreadSafeLogger::TryOpenLogFile(const std::string& ADir, const std::string& AFileName) {
  if (!ForceDirectories(ADir)) return false;
  std::string path = IncludeTrailingPathDelimiter(ADir) + AFileName;
  if (!FFile.Open(path)) return false;
  FFilePath = path;
  return true;
}

std::string TThreadSafeLogger::LevelText(TLogLevel ALevel) {
  switch (ALevel) {
    case llDebug:
      return "DEBUG";
    case llInfo:
      return "INFO ";
    case llWarn:
      return "WARN ";
    case llError:
      return "ERROR";
  }
  return std::string();
}

void TThreadSafeLogger::Log(TLogLevel ALevel, const std::string& AMessage) noexcept {
  if (!FEnabled) return;
  try {
    const std::string stamp = FormatDateTimeMs(std::chrono::system_clock::now());
    std::string line = stamp;
    line += " [";
    line += LevelText(ALevel);
    line += "] ";
    line += AMessage;
    line += "\r\n";

    std::string text;
    // After a line was cut short in the file, this one must not continue it.
    const bool afterCut = FCutLine.exchange(false);
    if (afterCut) text += "\r\n";
    // The first line written after a spell of failures says how much is missing before it.
    const bool notice = FFailing.load(std::memory_order_relaxed) && FFailing.exchange(false);
    const uint64_t lost = notice ? FDropped.exchange(0) : 0;
    if (notice) {
      text += stamp + " [" + LevelText(llWarn) +
              "] The log file could not be written for a while: " + std::to_string(lost) +
              " lines were lost\r\n";
    }
    text += line;

    bool cut = false;
    if (int error = FFile.Append(text, &cut); error != 0) {
      FDropped.fetch_add(1 + lost, std::memory_order_relaxed);
      if (cut || afterCut) FCutLine.store(true);
      if (notice)
        FFailing.store(true);
      else if (!FFailing.exchange(true))
        ReportWriteFailure(error);
    }
    if (FEchoToConsole) {
      TMutexLock guard(FLock);
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
  } catch (...) {
    // Out of memory while building a line: the line is lost, the caller goes on.
    FDropped.fetch_add(1, std::memory_order_relaxed);
  }
}

void TThreadSafeLogger::ReportWriteFailure(int AError) noexcept {
  constexpr int64_t kReportIntervalMs = 60 * 1000;
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count() +
                      1;  // never 0, which stands for "never reported"
  int64_t last = FLastReportMs.load(std::memory_order_relaxed);
  do {
    if (last != 0 && now - last < kReportIntervalMs) return;
  } while (!FLastReportMs.compare_exchange_weak(last, now, std::memory_order_relaxed));
  // Standard error is the one place left to tell; it goes to the journal when the service runs under
  // systemd.
  try {
    const std::string reason = std::generic_category().message(AError);
    std::fprintf(stderr,
                 "FLogger: cannot write to the log file \"%s\": %s. Log lines are dropped until it can be "
                 "written again.\n",
                 FFilePath.c_str(), reason.c_str());
    std::fflush(stderr);
  } catch (...) {
  }
}

}  // namespace kovira
