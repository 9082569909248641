#include "framework/logger.h"

#include <chrono>
#include <cstdio>
#include <vector>

#include "framework/platform/console.h"
#include "framework/platform/paths.h"

namespace kovira {

TThreadSafeLogger* FLogger = nullptr;

void InitLogger(const std::string& AFileName) {
  if (FLogger == nullptr) FLogger = new TThreadSafeLogger(AFileName);
}

TThreadSafeLogger::TThreadSafeLogger(const std::string& AFileName) : FEchoToConsole(StdOutIsConsole()) {
  std::vector<std::pair<std::string, std::string>> candidates;  // folder, file name
  if (IsAbsolutePath(AFileName))
    candidates.emplace_back(ExtractFileDir(AFileName), ExtractFileName(AFileName));
  // A setting with a folder part is joined to each folder below only by its file name, so it never names
  // a place outside the log folders.
  std::string name = ExtractFileName(AFileName);
  if (auto base = GetEnvVar("ProgramData")) candidates.emplace_back(KoviraDir(*base) + "Logs", name);
  candidates.emplace_back(ExeDir() + "Logs", name);
  if (auto base = GetEnvVar("LOCALAPPDATA")) candidates.emplace_back(KoviraDir(*base) + "Logs", name);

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

void TThreadSafeLogger::Log(TLogLevel ALevel, const std::string& AMessage) {
  if (!FEnabled) return;
  std::string line = FormatDateTimeMs(std::chrono::system_clock::now());
  line += " [";
  line += LevelText(ALevel);
  line += "] ";
  line += AMessage;
  line += "\r\n";
  FFile.Append(line);
  if (FEchoToConsole) {
    std::lock_guard<std::mutex> guard(FLock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

}  // namespace kovira
