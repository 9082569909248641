// The hardware service's context: the worker status registry plus the running device threads by name.
#pragma once

#include <map>
#include <string>

#include "framework/appcontext.h"

namespace kovira::dunvel {

class TDeviceWorkerThread;

class TDunvelAppContext : public TSharedAppContext {
 public:
  TDunvelAppContext() = default;

  // Adds the device under AName, or replaces the one registered under it. The registry does not own the
  // threads: the main worker does, and frees them only after the API thread has stopped.
  void RegisterDevice(const std::string& AName, TDeviceWorkerThread* ADevice);
  // The device registered under exactly AName (case matters), or null.
  TDeviceWorkerThread* GetDevice(const std::string& AName);

 private:
  std::map<std::string, TDeviceWorkerThread*> FDeviceRegistry GUARDED_BY(FLock);
};

}  // namespace kovira::dunvel
