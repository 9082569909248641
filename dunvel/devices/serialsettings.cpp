#include "dunvel/devices/serialsettings.h"

#include <string>

#include "framework/strutils.h"

namespace kovira::dunvel {

namespace {

int IntProperty(const TDeviceWorkerThread& ADevice, const std::string& AKey, int ADefault) {
  return ParseInt32(ADevice.GetProperty(AKey, std::to_string(ADefault))).value_or(ADefault);
}

}  // namespace

TSerialSettings ReadSerialSettings(const TDeviceWorkerThread& ADevice) {
  TSerialSettings settings;
  settings.BaudRate = IntProperty(ADevice, "baudrate", 9600);
  settings.DataBits = IntProperty(ADevice, "bits", 8);
  const std::string parity = ADevice.GetProperty("parity", "N");
  settings.Parity = parity.empty() ? '\0' : parity[0];
  settings.StopBits = IntProperty(ADevice, "stopbits", 1);
  settings.SoftFlow = SameText(ADevice.GetProperty("softflow", "false"), "true");
  settings.HardFlow = SameText(ADevice.GetProperty("hardflow", "false"), "true");
  return settings;
}

void AddSerialSettings(const TSerialSettings& ASettings, nlohmann::ordered_json& AInfo) {
  AInfo["baudrate"] = ASettings.BaudRate;
  AInfo["bits"] = ASettings.DataBits;
  AInfo["parity"] = ASettings.Parity ? std::string(1, ASettings.Parity) : std::string();
  AInfo["stopbits"] = ASettings.StopBits;
  AInfo["softflow"] = ASettings.SoftFlow;
  AInfo["hardflow"] = ASettings.HardFlow;
}

}  // namespace kovira::dunvel
