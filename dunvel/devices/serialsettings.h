// The line settings a serial device reads from its properties, shared by the serial scanner and the
// scales.
#pragma once

#include "dunvel/devices/deviceworkers.h"
#include "framework/platform/serialport.h"

namespace kovira::dunvel {

// "baudrate" (9600), "bits" (8), "parity" (its first character, "N"; an empty value gives none),
// "stopbits" (1), "softflow" and "hardflow" ("true" in any letter case switches them on). A number that
// does not read as one gives its default.
TSerialSettings ReadSerialSettings(const TDeviceWorkerThread& ADevice);

// The settings as the status documents show them: "baudrate", "bits", "parity" (the character, or empty
// text), "stopbits", "softflow", "hardflow".
void AddSerialSettings(const TSerialSettings& ASettings, nlohmann::ordered_json& AInfo);

}  // namespace kovira::dunvel
