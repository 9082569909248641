/*
 * Implements the shared part of every device thread: property lookups in the device's
 * configuration, the info document, and the thread body. Execute registers the worker, calls
 * InitializeDevice once, then calls ProcessDevice every 10 ms until terminated. If initialisation
 * threw, it instead idles in 500 ms steps. FinalizeDevice and removal from the status registry
 * follow either way. Every stage catches its own exceptions, logs them and goes on, so none leaves
 * the thread.
 */
#include "dunvel/devices/deviceworkers.h"

#include <exception>

#include "framework/base/strutils.h"
#include "framework/logger.h"

namespace kovira::dunvel {

TDeviceWorkerThread::TDeviceWorkerThread(const TDeviceConfig& ADeviceConfig, TDunvelAppContext& AContext)
    : Name(ADeviceConfig.Name), FContext(AContext), FDeviceConfig(ADeviceConfig) {}

std::string TDeviceWorkerThread::GetProperty(const std::string& AKey, const std::string& ADefault) const {
  // A device with no property set at all answers ADefault for every key.
  if (!FDeviceConfig.Properties) return ADefault;
  return FDeviceConfig.Properties->Get(AKey, ADefault);
}

int32_t TDeviceWorkerThread::GetIntProperty(const std::string& AKey, int32_t ADefault) const {
  // The default goes in as its decimal text, so an absent key parses straight back to it; a
  // present value that is no number also falls back, e.g. "abc" with default 9600 gives 9600.
  return ParseInt32(GetProperty(AKey, std::to_string(ADefault))).value_or(ADefault);
}

void TDeviceWorkerThread::AddEvents(int32_t ACount) { FContext.AddWorkerEvents(Name, ACount); }

std::string TDeviceWorkerThread::GetDeviceAddress() const {
  if (SameText(FDeviceConfig.DeviceType, "prro")) return GetProperty("key_path", "N/A");
  return GetProperty("device", "N/A");
}

nlohmann::ordered_json TDeviceWorkerThread::GetInfoJSON() const {
  nlohmann::ordered_json info = nlohmann::ordered_json::object();
  info["name"] = FDeviceConfig.Name;
  info["type"] = FDeviceConfig.DeviceType;
  info["subtype"] = FDeviceConfig.SubType;
  nlohmann::ordered_json properties = nlohmann::ordered_json::object();
  if (FDeviceConfig.Properties)
    for (const auto& [key, value] : FDeviceConfig.Properties->Items()) properties[key] = value;
  info["properties"] = std::move(properties);
  return info;
}

void TDeviceWorkerThread::Execute() {
  FLogger->LogFmt(llInfo, "Device thread starting for %s", Name);
  bool initialized = false;
  try {
    // Registering comes before InitializeDevice so that a failure inside it has an entry whose
    // status can turn to stError.
    FContext.RegisterWorker(Name, GetDeviceAddress(), FDeviceConfig.DeviceType, FDeviceConfig.SubType,
                            stUnknown, "Initialising");
    InitializeDevice();
    FLogger->LogFmt(llInfo, "Device %s initialized successfully.", Name);
    initialized = true;
  } catch (const std::exception& e) {
    FLogger->LogFmt(llError, "Failed to initialize device %s: %s", Name, std::string(e.what()));
    FContext.SetWorkerStatus(Name, stError, e.what());
  } catch (...) {
    FLogger->LogFmt(llError, "Failed to initialize device %s: %s", Name, "unknown error");
    FContext.SetWorkerStatus(Name, stError, "unknown error");
  }

  // A separate try: an exception from ProcessDevice ends the loop, is logged, and still lets the
  // device be finalised below.
  try {
    if (initialized) {
      FContext.SetWorkerStatus(Name, stOK, "Running");
      while (!Terminated()) {
        ProcessDevice();
        SleepFor(10);
      }
    } else {
      // A device that failed to open stays failed until the service restarts; it only waits to be stopped.
      while (!Terminated()) SleepFor(500);
    }
  } catch (const std::exception& e) {
    // The unit of work failed for good: the thread ends, and says why instead of vanishing silently.
    FLogger->LogFmt(llError, "Device %s stopped by an error: %s", Name, std::string(e.what()));
  } catch (...) {
    FLogger->LogFmt(llError, "Device %s stopped by an error: %s", Name, "unknown error");
  }

  FLogger->LogFmt(llInfo, "Device thread shutting down for %s.", Name);
  // Runs whether or not initialisation succeeded, so FinalizeDevice must cope with a partly opened
  // device.
  try {
    FinalizeDevice();
  } catch (const std::exception& e) {
    FLogger->LogFmt(llError, "Device %s could not be released: %s", Name, std::string(e.what()));
  } catch (...) {
    FLogger->LogFmt(llError, "Device %s could not be released: %s", Name, "unknown error");
  }
  // The status entry is removed last, so it stays visible while the device is released.
  FContext.RemoveWorker(Name);
}

}  // namespace kovira::dunvel
