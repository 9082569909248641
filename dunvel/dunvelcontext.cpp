#include "dunvel/dunvelcontext.h"

#include <mutex>

namespace kovira::dunvel {

void TDunvelAppContext::RegisterDevice(const std::string& AName, TDeviceWorkerThread* ADevice) {
  std::lock_guard<std::mutex> guard(FLock);
  FDeviceRegistry[AName] = ADevice;
}

TDeviceWorkerThread* TDunvelAppContext::GetDevice(const std::string& AName) {
  std::lock_guard<std::mutex> guard(FLock);
  auto it = FDeviceRegistry.find(AName);
  return it == FDeviceRegistry.end() ? nullptr : it->second;
}

}  // namespace kovira::dunvel
