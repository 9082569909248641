/*
 * Keeps a name-to-thread map of device workers behind FLock, so API threads can look devices up
 * while others register them.
 */
#include "dunvel/dunvelcontext.h"

#include <mutex>

namespace kovira::dunvel {

void TDunvelAppContext::RegisterDevice(const std::string& AName, TDeviceWorkerThread* ADevice) {
  TMutexLock guard(FLock);
  FDeviceRegistry[AName] = ADevice;
}

TDeviceWorkerThread* TDunvelAppContext::GetDevice(const std::string& AName) {
  TMutexLock guard(FLock);
  auto it = FDeviceRegistry.find(AName);
  return it == FDeviceRegistry.end() ? nullptr : it->second;
}

}  // namespace kovira::dunvel
