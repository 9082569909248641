/*
 * Keeps a lock-guarded map from worker name to the worker's last reported state; workers update it
 * and the status endpoint reads it. RegisterWorker sets a worker's device fields and resets its
 * event count. SetWorkerStatus creates an entry when the name is new, while AddWorkerEvents
 * ignores names it does not know. GetStatusJSON copies the map under the lock and formats the copy
 * afterwards.
 */
#include "framework/appcontext.h"

#include <chrono>
#include <vector>

namespace kovira {

std::string StatusText(TStatus AStatus) {
  switch (AStatus) {
    case stOK:
      return "OK";
    case stWarning:
      return "Warning";
    case stError:
      return "Error";
    case stUnknown:
      return "Unknown";
  }
  // Reached only for a value outside the four enumerators, such as an integer cast to TStatus.
  return "Unknown";
}

TSharedAppContext::TSharedAppContext() : StartTime(std::chrono::system_clock::now()) {}

void TSharedAppContext::SetWorkerStatus(const std::string& AName, TStatus AStatus,
                                        const std::string& AMessage) {
  TMutexLock guard(FLock);
  // operator[] creates an entry for an unregistered name, and that entry's device fields stay
  // empty.
  TWorkerStatus& entry = FWorkers[AName];
  entry.WorkerName = AName;
  entry.Status = AStatus;
  // An empty message keeps the previous one, so a status change without text does not erase the
  // last explanation.
  if (!AMessage.empty()) entry.StatusMessage = AMessage;
  entry.LastActivity = std::chrono::system_clock::now();
}

void TSharedAppContext::RemoveWorker(const std::string& AName) {
  TMutexLock guard(FLock);
  FWorkers.erase(AName);
}

void TSharedAppContext::AddWorkerEvents(const std::string& AName, int32_t ACount) {
  TMutexLock guard(FLock);
  auto it = FWorkers.find(AName);
  // Events for a name that is not in the map are dropped rather than creating an entry.
  if (it == FWorkers.end()) return;
  it->second.TotalEvents += ACount;
  it->second.LastEventTime = std::chrono::system_clock::now();
}

void TSharedAppContext::RegisterWorker(const std::string& AName, const std::string& ADevice,
                                       const std::string& ADeviceType, const std::string& ADeviceSubtype,
                                       TStatus AStatus, const std::string& AMessage) {
  TMutexLock guard(FLock);
  TWorkerStatus& entry = FWorkers[AName];
  entry.WorkerName = AName;
  entry.Device = ADevice;
  entry.DeviceType = ADeviceType;
  entry.DeviceSubtype = ADeviceSubtype;
  entry.Status = AStatus;
  if (!AMessage.empty()) entry.StatusMessage = AMessage;
  entry.LastActivity = std::chrono::system_clock::now();
  // Registering an existing name again resets its event count but leaves LastEventTime as it was.
  entry.TotalEvents = 0;
}

TWorkerStatus TSharedAppContext::GetWorkerStatus(const std::string& AName) {
  TMutexLock guard(FLock);
  auto it = FWorkers.find(AName);
  // Returns a copy; an unknown name gives a default entry with an empty name and stOK.
  return it == FWorkers.end() ? TWorkerStatus{} : it->second;
}

nlohmann::ordered_json TSharedAppContext::GetStatusJSON() {
  // The registry and the current time are taken in one moment under the lock; turning them into JSON
  // happens outside it, so status requests do not queue behind each other.
  std::vector<TWorkerStatus> workers;
  TDateTime now;
  {
    TMutexLock guard(FLock);
    now = std::chrono::system_clock::now();
    workers.reserve(FWorkers.size());
    // The map is ordered by name, so the workers array comes out sorted by name.
    for (const auto& [name, entry] : FWorkers) workers.push_back(entry);
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["startupTimestamp"] = FormatDateTime(StartTime);
  doc["currentTimestamp"] = FormatDateTime(now);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& entry : workers) {
    nlohmann::ordered_json w = nlohmann::ordered_json::object();
    w["workerName"] = entry.WorkerName;
    w["status"] = StatusText(entry.Status);
    w["statusMessage"] = entry.StatusMessage;
    w["device"] = entry.Device;
    w["deviceType"] = entry.DeviceType;
    w["deviceSubtype"] = entry.DeviceSubtype;
    w["lastActivity"] = FormatDateTime(entry.LastActivity);
    w["totalEvents"] = entry.TotalEvents;
    // A default TDateTime means no event has been recorded yet, and it is shown as "n/a".
    w["lastEventTimestamp"] =
        entry.LastEventTime > TDateTime{} ? FormatDateTime(entry.LastEventTime) : std::string("n/a");
    list.push_back(std::move(w));
  }
  doc["workers"] = std::move(list);
  return doc;
}

}  // namespace kovira
