/*
 * Reads a serial device's line settings from its string properties and writes them back out as
 * status JSON fields; the two functions share no state.
 */
#include "dunvel/devices/serialsettings.h"

#include <string>

#include "framework/base/strutils.h"

namespace kovira::dunvel {

TSerialSettings ReadSerialSettings(const TDeviceWorkerThread& ADevice) {
  TSerialSettings settings;
  settings.BaudRate = ADevice.GetIntProperty("baudrate", 9600);
  settings.DataBits = ADevice.GetIntProperty("bits", 8);
  const std::string parity = ADevice.GetProperty("parity", "N");
  // Only the first character counts, so "None" gives 'N'; an empty value leaves '\0', which
  // AddSerialSettings shows as empty text.
  settings.Parity = parity.empty() ? '\0' : parity[0];
  settings.StopBits = ADevice.GetIntProperty("stopbits", 1);
  // Any value but "true" in some letter case, "1" or "yes" included, leaves flow control off.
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
