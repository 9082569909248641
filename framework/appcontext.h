// Registry of worker states behind /api/status.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "framework/base/mutex.h"
#include "framework/base/strutils.h"

namespace kovira {

enum TStatus : int32_t { stOK = 0, stWarning = 1, stError = 2, stUnknown = 3 };
std::string StatusText(TStatus AStatus);

struct TWorkerStatus {
  std::string WorkerName;
  std::string Device;
  std::string DeviceType;
  std::string DeviceSubtype;
  TStatus Status = stOK;
  std::string StatusMessage;
  TDateTime LastActivity{};
  int64_t TotalEvents = 0;
  TDateTime LastEventTime{};  // epoch = never
};

class TSharedAppContext {
 public:
  TSharedAppContext();
  virtual ~TSharedAppContext() = default;

  const TDateTime StartTime;

  // Every operation holds FLock for its whole duration and calls out to nothing else (no logging), so
  // callers may hold their own locks.
  void SetWorkerStatus(const std::string& AName, TStatus AStatus, const std::string& AMessage)
      EXCLUDES(FLock);
  void RemoveWorker(const std::string& AName) EXCLUDES(FLock);
  void AddWorkerEvents(const std::string& AName, int32_t ACount) EXCLUDES(FLock);
  void RegisterWorker(const std::string& AName, const std::string& ADevice, const std::string& ADeviceType,
                      const std::string& ADeviceSubtype, TStatus AStatus, const std::string& AMessage)
      EXCLUDES(FLock);
  TWorkerStatus GetWorkerStatus(const std::string& AName) EXCLUDES(FLock);
  // {"startupTimestamp", "currentTimestamp", "workers": [...]}, one consistent moment of the registry
  // (taken under the lock, formatted after it).
  nlohmann::ordered_json GetStatusJSON() EXCLUDES(FLock);

 protected:
  // Guards FWorkers, and descendants' registries. The innermost lock of the services: taken last, and
  // nothing is called while it is held.
  TMutex FLock;

 private:
  std::map<std::string, TWorkerStatus> FWorkers GUARDED_BY(FLock);  // keys compared exactly
};

}  // namespace kovira
