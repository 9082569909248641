#include "dunvel/dunvelcontext.h"

namespace kovira::dunvel {

void TDunvelAppContext::RegisterDevice(const std::string& AName, TDeviceWorkerThread* ADevice) {
  TMutexLock guard(FDeviceLock);
  FDeviceRegistry[AName] = ADevice;
}

TDeviceWorkerThread* TDunvelAppContext::GetDevice(const std::string& AName) {
  TMutexLock guard(FDeviceLock);
  auto it = FDeviceRegistry.find(AName);
  return it == FDeviceRegistry.end() ? nullptr : it->second;
}

}  // namespace kovira::dunvel
