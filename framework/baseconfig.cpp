/*
 * Holds the settings of section "main" and moves them between defaults, an INI file and JSON. Load
 * searches the folders named by three environment variables, then the executable's folder. An
 * existing file is read over the defaults; otherwise a default file is written into the first
 * folder that can be used. ToMaskedJSON builds on the virtual ToJSON and hides values by key name.
 */
#include "framework/baseconfig.h"

#include <cstdio>

#include "framework/base/strutils.h"
#include "framework/platform/paths.h"

namespace kovira {

std::unique_ptr<TBaseConfig> ConfigInstance;

namespace {
const char* const kFolderVariables[] = {"LOCALAPPDATA", "APPDATA", "ProgramData"};

void Say(const std::string& ALine) {
  std::fputs((ALine + "\n").c_str(), stdout);
  std::fflush(stdout);
}
}  // namespace

TBaseConfig::TBaseConfig(std::string AFileName) : FileName(std::move(AFileName)) {
  // Qualified, so only this class's defaults are set here; an override in a derived class is not
  // reached from this constructor.
  TBaseConfig::SetDefaults();
}

void TBaseConfig::SetDefaults() {
  Port = 4600;
  LogFile = "kovira.log";
  ApiKey.clear();
  Whitelist = "127.0.0.1";
}

void TBaseConfig::LoadFromIni(const TIniFile& AIni) {
  // Each read falls back to the current value, so a key missing from the file keeps its default.
  Port = AIni.ReadInteger("main", "port", Port);
  ApiKey = AIni.ReadString("main", "apikey", ApiKey);
  Whitelist = AIni.ReadString("main", "whitelist", Whitelist);
  LogFile = AIni.ReadString("main", "logfile", LogFile);
}

void TBaseConfig::SaveToIni(TIniFile& AIni) {
  AIni.WriteInteger("main", "port", Port);
  AIni.WriteString("main", "apikey", ApiKey);
  // A key beginning with ";" with an empty value puts an example line into the file ahead of the
  // key it describes.
  AIni.WriteString("main", ";whitelist=127.0.0.1;192.168.0.0/24;192.168.1.1-10", "");
  AIni.WriteString("main", "whitelist", Whitelist);
  AIni.WriteString("main", ";file can be full path, or just filename", "");
  AIni.WriteString("main", "logfile", LogFile);
}

ordered_json TBaseConfig::ToJSON() const {
  ordered_json main = ordered_json::object();
  main["port"] = Port;
  main["logfile"] = LogFile;
  main["apikey"] = ApiKey;
  main["whitelist"] = Whitelist;
  ordered_json result = ordered_json::object();
  result["main"] = std::move(main);
  return result;
}

bool TBaseConfig::IsSecretKey(const std::string& AKey) {
  // Case is ignored, so "ApiKey" and "AdminPassword" both count as secret.
  std::string key = LowerCase(AKey);
  // proxy_pass: the PRRO device's proxy password.
  return key == "apikey" || key.find("password") != std::string::npos || key == "proxy_pass";
}

ordered_json TBaseConfig::ToMaskedJSON() const {
  ordered_json doc = ToJSON();
  for (auto& [sectionName, section] : doc.items()) {
    if (!section.is_object()) continue;
    for (auto& [key, value] : section.items())
      if (IsSecretKey(key) && value.is_string() && !value.get<std::string>().empty()) value = kSecretMask;
  }
  return doc;
}

std::string TBaseConfig::GetConfigDir() const {
  // The first variable that is set wins, even when its folder does not exist yet.
  for (const char* name : kFolderVariables)
    if (auto value = GetNonEmptyEnvVar(name)) return KoviraDir(*value);
  return ExeDir();
}

std::string TBaseConfig::FindConfigFile() const {
  for (const char* name : kFolderVariables) {
    auto value = GetNonEmptyEnvVar(name);
    // Unlike GetConfigDir, a set variable whose folder lacks the file does not end the search.
    if (value && FileExists(KoviraDir(*value) + FileName)) return KoviraDir(*value) + FileName;
  }
  std::string besideExe = ExeDir() + FileName;
  return FileExists(besideExe) ? besideExe : std::string();
}

void TBaseConfig::Load() {
  std::string path = FindConfigFile();
  if (!path.empty()) {
    TIniFile ini(path);
    try {
      ini.Load();
      LoadFromIni(ini);
    } catch (const std::exception& e) {
      Say(Format("Error loading configuration from \"%s\": %s. Using default settings.", path,
                 std::string(e.what())));
    }
    // Whether or not reading succeeded, an existing file is never replaced by a default one.
    return;
  }

  std::string dir = GetConfigDir();
  path = dir + FileName;
  Say(Format("Configuration file not found. Creating a default one at: \"%s\"", path));
  // Without the folder the file cannot be written; the defaults from the constructor stay in
  // effect.
  if (!ForceDirectories(dir)) {
    Say(Format("Error: Could not create directory \"%s\". Using defaults without saving configuration.",
               dir));
    return;
  }
  TIniFile ini(path);
  try {
    SaveToIni(ini);
    ini.UpdateFile();
  } catch (const std::exception& e) {
    // A folder we may create but not write to: run on the defaults, as when the folder itself fails.
    Say(Format(
        "Error: Could not write configuration file \"%s\": %s. Using defaults without saving configuration.",
        path, std::string(e.what())));
  }
}

}  // namespace kovira
