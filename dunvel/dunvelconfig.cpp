/*
 * Loads, saves and reports the hardware service's settings: the base values plus one TDeviceConfig
 * for each INI section whose name begins with "device". LoadFromIni takes name, type and subtype
 * out of each such section and keeps every other key, in file order, in a TDeviceProperties that
 * copies of the device share. SaveToIni writes the devices back, or writes commented example
 * sections when there are none. ToJSON reports the same devices keyed by section name. The
 * constructor applies SetDefaults before anything is loaded, so values absent from the file keep
 * their defaults.
 */
#include "dunvel/dunvelconfig.h"

#include <stdexcept>

#include "framework/base/strutils.h"

namespace kovira {

namespace {
// Sections every new file carries so an operator sees what a device looks like; every line is a
// comment, so they configure nothing until edited.
struct TExampleLine {
  const char* Key;
  const char* Value;
};
struct TExampleSection {
  const char* Name;
  std::vector<TExampleLine> Lines;
};
// A function-local static, so the table is built on the first call only and then reused by every
// save.
const std::vector<TExampleSection>& ExampleSections() {
  static const std::vector<TExampleSection> sections = {
      {"device_example_scaner",
       {{"; name", "MyScanner"}, {"; type", "scanner"}, {"; subtype", "serial"}, {"; device", "/dev/ttyS0"}}},
      {"device_example_prro",
       {{"; name", "MyPRRO"},
        {"; type", "prro"},
        {"; subtype", "eusign"},
        {"; key_path", "/opt/kovira/etc/keys/Key-6.dat"},
        {"; certs_path", "/opt/kovira/etc/cert/"},
        {"; key_password", "MyKeyPhraseGoesHre"},
        {"; proxy_address", "proxy.example.com"},
        {"; proxy_port", "8080"},
        {"; http_retries", "2"},
        {"; http_retry_delay_ms", "1000"},
        {"; timeout_ms", "45000"}}},
      {"device_example_scales",
       {{"; name", "MyScales"},
        {"; type", "scales"},
        {"; device", "/dev/ttyS1"},
        {"; model", "DigiDS"},
        {"; timeout", "5000"}}},
  };
  return sections;
}
}  // namespace

// A linear scan keeps file order and rejects repeats, so adding n keys costs about n²/2
// comparisons.
void TDeviceProperties::Add(const std::string& AKey, const std::string& AValue) {
  if (Contains(AKey)) throw std::runtime_error("Duplicates not allowed in dictionary");
  FItems.emplace_back(AKey, AValue);
}

// Exact comparison: "Device" and "device" are different keys.
bool TDeviceProperties::Contains(const std::string& AKey) const {
  for (const auto& item : FItems)
    if (item.first == AKey) return true;
  return false;
}

// The first match is the only one, since Add refuses duplicates.
std::string TDeviceProperties::Get(const std::string& AKey, const std::string& ADefault) const {
  for (const auto& item : FItems)
    if (item.first == AKey) return item.second;
  return ADefault;
}

TDunvelConfig::TDunvelConfig(std::string AFileName) : TBaseConfig(std::move(AFileName)) {
  // The qualified call makes this class's version run, and that version runs the base defaults
  // first.
  TDunvelConfig::SetDefaults();
}

void TDunvelConfig::SetDefaults() {
  TBaseConfig::SetDefaults();
  // Set after the base defaults, so these two replace whatever the base chose.
  Port = 4601;
  LogFile = "dunvel.log";
}

void TDunvelConfig::LoadFromIni(const TIniFile& AIni) {
  TBaseConfig::LoadFromIni(AIni);
  // Cleared first so that a reload replaces the list instead of appending to it.
  Devices.clear();
  for (const auto& sectionName : AIni.SectionNames()) {
    // Any section whose name starts with "device" counts, including "devices" or just "device";
    // every other section, such as "main", is skipped.
    if (!StartsWith(sectionName, "device")) continue;
    TDeviceConfig device;
    device.Section = sectionName;
    auto properties = std::make_shared<TDeviceProperties>();
    for (const auto& [key, value] : AIni.FindSection(sectionName)->Lines) {
      // Only the three reserved keys are matched without regard to case, and a repeated one simply
      // overwrites the earlier value, so the last one wins; all other keys keep their spelling.
      std::string lower = LowerCase(key);
      if (lower == "name")
        device.Name = value;
      else if (lower == "type")
        device.DeviceType = value;
      else if (lower == "subtype")
        device.SubType = value;
      else
        properties->Add(key, value);  // a repeated key ends the reading of devices here
    }
    // For example, a section "device_till" with no name line gives a device called "device_till".
    if (device.Name.empty()) device.Name = sectionName;
    // From here on the properties are reached only through a pointer to const.
    device.Properties = std::move(properties);
    Devices.push_back(std::move(device));
  }
}

void TDunvelConfig::SaveToIni(TIniFile& AIni) {
  TBaseConfig::SaveToIni(AIni);
  // With no devices, only the examples are written; once any device section exists, a save no
  // longer writes them.
  if (Devices.empty()) {
    for (const auto& section : ExampleSections())
      for (const auto& line : section.Lines) AIni.WriteString(section.Name, line.Key, line.Value);
    return;
  }
  for (const auto& device : Devices) {
    // A device built in code without a Section gets "device_" plus its name, so it loads back as a
    // device: Name "Till1" gives section "device_Till1".
    std::string section = device.Section.empty() ? "device_" + device.Name : device.Section;
    AIni.WriteString(section, "name", device.Name);
    AIni.WriteString(section, "type", device.DeviceType);
    AIni.WriteString(section, "subtype", device.SubType);
    // Properties can be null for a device that LoadFromIni did not create.
    if (device.Properties)
      for (const auto& [key, value] : device.Properties->Items()) AIni.WriteString(section, key, value);
  }
}

ordered_json TDunvelConfig::ToJSON() const {
  ordered_json doc = TBaseConfig::ToJSON();
  // The API key is removed from the "main" member of the report.
  doc["main"].erase("apikey");
  for (const auto& device : Devices) {
    ordered_json entry = ordered_json::object();
    entry["name"] = device.Name;
    entry["type"] = device.DeviceType;
    entry["subtype"] = device.SubType;
    if (device.Properties)
      for (const auto& [key, value] : device.Properties->Items()) entry[key] = value;
    // Keyed by section name, not device name, so each device sits at the top level beside "main".
    doc[device.Section] = std::move(entry);
  }
  return doc;
}

TDunvelConfig& Config() { return ConfigAccessor<TDunvelConfig>("dunvel.ini"); }

}  // namespace kovira
