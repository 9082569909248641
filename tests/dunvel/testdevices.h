// Small devices of each kind the API tells apart, for the suites of the API and the main worker: their
// operations answer what the test set and remember what they were given; their threads only wait to be
// stopped. The real registry, API and main worker run around them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dunvel/devices/deviceworkers.h"
#include "framework/base/mutex.h"

namespace kovira::dunvel::fixture {

inline TDeviceConfig MakeDeviceConfig(const std::string& AName, const std::string& AType,
                                      const std::string& ASubType,
                                      std::vector<std::pair<std::string, std::string>> AProperties = {},
                                      const std::string& ASection = "") {
  auto properties = std::make_shared<TDeviceProperties>();
  for (const auto& [key, value] : AProperties) properties->Add(key, value);
  return TDeviceConfig{AName, AType, ASubType, ASection.empty() ? "device_" + AName : ASection, properties};
}

// The body of every test device: nothing to open, and a unit of work that only waits to be stopped.
template <class TKind>
class TIdleDevice : public TKind {
 public:
  using TKind::TKind;

 protected:
  void InitializeDevice() override {}
  void ProcessDevice() override { this->SleepFor(1000); }
};

class TTestScanner : public TIdleDevice<TScannerDevice> {
 public:
  using TIdleDevice::TIdleDevice;
  nlohmann::ordered_json GetInfoJSON() const override {
    nlohmann::ordered_json info = TIdleDevice::GetInfoJSON();
    info["clientConnected"] = false;
    return info;
  }
};

class TTestPrinter : public TIdleDevice<TPrinterDevice> {
 public:
  using TIdleDevice::TIdleDevice;
  void QueueJob(const std::string& AJob) override {
    TMutexLock guard(FLock);
    FJobs.push_back(AJob);
  }
  std::vector<std::string> Jobs() {
    TMutexLock guard(FLock);
    return FJobs;
  }

 private:
  TMutex FLock;
  std::vector<std::string> FJobs GUARDED_BY(FLock);
};

struct TFiscalCall {
  std::string Command;  // "" for a document
  int64_t FiscalNumber = 0;
  int64_t DocumentNumber = 0;
  std::string Document;
  bool operator==(const TFiscalCall&) const = default;
};

class TTestPrro : public TIdleDevice<TPrroDevice> {
 public:
  using TIdleDevice::TIdleDevice;
  TPrroResponse RunFiscalCommand(const std::string& ACommand, int64_t AFiscalNumber, int64_t ADocumentNumber,
                                 const TClientWaiting& = {}) override {
    TMutexLock guard(FLock);
    FCalls.push_back(TFiscalCall{ACommand, AFiscalNumber, ADocumentNumber, ""});
    return FReply;
  }
  TPrroResponse PostDocument(const std::string& ABase64Document, const TClientWaiting& = {}) override {
    TMutexLock guard(FLock);
    FCalls.push_back(TFiscalCall{"", 0, 0, ABase64Document});
    return FReply;
  }
  void SetReply(TPrroResponse AReply) {
    TMutexLock guard(FLock);
    FReply = std::move(AReply);
  }
  std::vector<TFiscalCall> TakeCalls() {
    TMutexLock guard(FLock);
    return std::exchange(FCalls, {});
  }

 private:
  TMutex FLock;
  TPrroResponse FReply GUARDED_BY(FLock){R"({"ok":true})", 200};
  std::vector<TFiscalCall> FCalls GUARDED_BY(FLock);
};

class TTestScales : public TIdleDevice<TScalesDevice> {
 public:
  using TIdleDevice::TIdleDevice;
  std::string GetWeight() override {
    TMutexLock guard(FLock);
    return FWeight;
  }
  void SetWeight(std::string AWeight) {
    TMutexLock guard(FLock);
    FWeight = std::move(AWeight);
  }

 private:
  TMutex FLock;
  std::string FWeight GUARDED_BY(FLock) = "1.250";
};

}  // namespace kovira::dunvel::fixture
