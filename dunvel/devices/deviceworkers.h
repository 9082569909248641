// The base of every device thread: opens the device once, then runs its unit of work until told to stop,
// and shows each stage in the worker status registry under the device's name.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "dunvel/dunvelconfig.h"
#include "dunvel/dunvelcontext.h"
#include "framework/platform/thread.h"

namespace kovira::dunvel {

class TDeviceWorkerThread : public TThread {
 public:
  // Starts nothing: the creator starts the thread once the whole constructor chain has returned
  // (StartThread), so the body may rely on every field a derived constructor set. AContext is not owned
  // and outlives the thread.
  TDeviceWorkerThread(const TDeviceConfig& ADeviceConfig, TDunvelAppContext& AContext);

  // The device name: the key in the device registry and in the worker status registry.
  const std::string Name;

  // The property AKey (exact), or ADefault when absent; a property written empty answers "".
  std::string GetProperty(const std::string& AKey, const std::string& ADefault = std::string()) const;
  // Adds ACount to this worker's event total and stamps its last event time.
  void AddEvents(int32_t ACount);
  // What the status shows as the device: key_path for a PRRO, otherwise the device property; "N/A" when
  // the property is absent.
  virtual std::string GetDeviceAddress() const;
  // {"name","type","subtype","properties":{...}} in that order; device classes add members of their own.
  virtual nlohmann::ordered_json GetInfoJSON() const;

  const TDeviceConfig& DeviceConfig() const { return FDeviceConfig; }

 protected:
  // Opens and configures the device; an exception marks the device failed until the service restarts.
  virtual void InitializeDevice() = 0;
  // One unit of work; called again 10 ms after it returns, until the thread is terminated. An exception
  // ends the thread (after FinalizeDevice).
  virtual void ProcessDevice() = 0;
  // Releases the device; runs once when the thread ends, also after a failed or partial InitializeDevice.
  // It must not free what the public operations of the class use while the object exists (API requests
  // may still reach a device whose thread has ended): keep such state until the destructor.
  virtual void FinalizeDevice() {}

  void Execute() override;

  TDunvelAppContext& FContext;  // not owned

 private:
  const TDeviceConfig FDeviceConfig;  // its Properties are shared with the configuration and only read
};

}  // namespace kovira::dunvel
