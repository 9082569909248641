// Settings of the hardware service: section "main" plus one entry per device section.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/baseconfig.h"

namespace kovira {

// A device's properties: every key of its section other than name, type and subtype, spelled as
// written, looked up exactly. Kept in file order.
class TDeviceProperties {
 public:
  // Throws std::runtime_error("Duplicates not allowed in dictionary") for a key already present.
  void Add(const std::string& AKey, const std::string& AValue);
  bool Contains(const std::string& AKey) const;
  // The value of AKey, or ADefault when the key is absent (a present empty value is returned as "").
  std::string Get(const std::string& AKey, const std::string& ADefault = std::string()) const;
  const std::vector<std::pair<std::string, std::string>>& Items() const { return FItems; }

 private:
  std::vector<std::pair<std::string, std::string>> FItems;
};

// One configured device. Copies share one Properties object, which nobody changes after loading.
struct TDeviceConfig {
  std::string Name;
  std::string DeviceType;
  std::string SubType;
  std::string Section;
  std::shared_ptr<const TDeviceProperties> Properties;
};

class TDunvelConfig : public TBaseConfig {
 public:
  explicit TDunvelConfig(std::string AFileName);

  std::vector<TDeviceConfig> Devices;  // in the order the device sections stand in the file

  void LoadFromIni(const TIniFile& AIni) override;
  void SaveToIni(TIniFile& AIni) override;
  void SetDefaults() override;
  // Section "main" without the API key, then one member per device section; secrets are masked by
  // ToMaskedJSON like every other configuration.
  ordered_json ToJSON() const override;
};

// The process's configuration, created from "dunvel.ini" on first use.
TDunvelConfig& Config();

}  // namespace kovira
