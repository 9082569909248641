// A throw-away home for one test: LOCALAPPDATA, APPDATA and ProgramData point into a fresh temporary
// folder (or are unset), and everything is removed and restored afterwards.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace kovira::testing {

class TScratchHome {
 public:
  TScratchHome();
  ~TScratchHome();
  TScratchHome(const TScratchHome&) = delete;
  TScratchHome& operator=(const TScratchHome&) = delete;

  const std::string& Root() const { return FRoot; }  // no trailing separator
  // Points a folder variable at Root()/<AName> (created), or unsets it.
  std::string SetFolder(const std::string& AVariable);
  void Unset(const std::string& AVariable);
  // Unsets all three folder variables.
  void UnsetAll();

 private:
  std::string FRoot;
  std::map<std::string, std::optional<std::string>> FSaved;  // variable -> value before the test
};

std::string ReadFile(const std::string& APath);
void WriteFile(const std::string& APath, const std::string& AText);
// The MD5 digest of a file as the md5sum tool computes it (lower-case hex), so a digest of ours is checked
// against an outside one; empty when it cannot be computed.
std::string Md5Sum(const std::string& APath);
std::string UpperCase(std::string AText);  // ASCII letters
// A TCP port that was free on every address a moment ago, below the range the kernel picks from itself.
int FreeTcpPort();
// "/tmp/<AName>_<process id>.log", removed when the process ends: a log of this test process alone, since
// ctest runs the cases of a suite side by side and what a case reads back from the log must be its own.
// The first call's name holds for the whole process.
std::string ProcessLogPath(const std::string& AName);

}  // namespace kovira::testing
