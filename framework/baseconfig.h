// Settings every service shares (section "main") and the finding, reading and creating of the INI file.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "framework/inifile.h"

namespace kovira {

using ordered_json = nlohmann::ordered_json;

class TBaseConfig {
 public:
  explicit TBaseConfig(std::string AFileName);
  virtual ~TBaseConfig() = default;

  std::string FileName;
  int Port = 4600;
  std::string LogFile;
  std::string ApiKey;
  std::string Whitelist;

  virtual void LoadFromIni(const TIniFile& AIni);
  virtual void SaveToIni(TIniFile& AIni);
  virtual void SetDefaults();
  virtual ordered_json ToJSON() const;

  // ToJSON with every secret (API key, passwords) replaced by kSecretMask when it is set, for documents
  // that leave the process. Members and their order stay as ToJSON has them.
  ordered_json ToMaskedJSON() const;
  static constexpr const char* kSecretMask = "********";

  // The folder a new file is created in: $LOCALAPPDATA, $APPDATA or $ProgramData (the first that is set
  // and not empty) followed by "/Kovira/", else the executable's folder. Ends with a separator.
  std::string GetConfigDir() const;
  // The first existing candidate among $LOCALAPPDATA/Kovira/, $APPDATA/Kovira/, $ProgramData/Kovira/ and
  // the executable's folder; empty when there is none. Candidates whose variable is not set are skipped.
  std::string FindConfigFile() const;
  // Finds and reads the file, or writes a default one; messages go to standard output (no logger yet).
  void Load();

 protected:
  // Member names whose values ToMaskedJSON hides.
  static bool IsSecretKey(const std::string& AKey);
};

// The one configuration of the process, set by the program's Config accessor on first use.
extern std::unique_ptr<TBaseConfig> ConfigInstance;

// The accessor pattern of every program: create T with AFileName and load it on first use; afterwards
// return the same instance. Throws std::logic_error when ConfigInstance holds another class.
template <class T>
T& ConfigAccessor(const char* AFileName) {
  if (!ConfigInstance) {
    ConfigInstance = std::make_unique<T>(AFileName);
    ConfigInstance->Load();
  }
  T* config = dynamic_cast<T*>(ConfigInstance.get());
  if (config == nullptr) throw std::logic_error("Invalid class typecast");
  return *config;
}

}  // namespace kovira
