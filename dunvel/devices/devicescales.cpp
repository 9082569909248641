#include "dunvel/devices/devicescales.h"

#include <chrono>
#include <exception>

#include "dunvel/devices/serialsettings.h"
#include "framework/base/strutils.h"
#include "framework/logger.h"

namespace kovira::dunvel {

namespace {

using Clock = std::chrono::steady_clock;

const char kTimeout[] = "timeout";
constexpr int kPassMs = 1000;  // the device thread's rest between passes

}  // namespace

TScalesWorkerThread::TScalesWorkerThread(const TDeviceConfig& ADeviceConfig, TDunvelAppContext& AContext)
    : TScalesDevice(ADeviceConfig, AContext),
      FModel(GetProperty("model", "VTA16")),
      FDevicePath(GetProperty("device", "/dev/ttyS0")),
      FTimeoutMs(GetIntProperty("timeout", 5000)),
      FSettings(ReadSerialSettings(*this)) {}

TScalesWorkerThread::~TScalesWorkerThread() = default;

void TScalesWorkerThread::Terminate() {
  TScalesDevice::Terminate();
  TMutexLock guard(FWaitLock);
  FWaitWake.NotifyAll();
}

void TScalesWorkerThread::InitializeDevice() {
  if (FDevicePath.empty()) throw std::runtime_error("Device path is not configured");
}

void TScalesWorkerThread::ProcessDevice() {
  if (!FConnected) {
    TMutexLock guard(FLock);
    try {
      FSerial.Open(FDevicePath);
      FConnected = true;
      try {
        FSerial.Configure(FSettings);
        FContext.SetWorkerStatus(Name, stOK, "");
      } catch (const ESerialError& e) {
        // The port answers all the same with whatever settings it has; say that they were refused.
        FContext.SetWorkerStatus(Name, stWarning, std::string("Failed to configure: ") + e.what());
      }
      FLogger->LogFmt(llInfo, "Opened serial device %s for scales %s", FDevicePath, Name);
    } catch (const ESerialError& e) {
      FContext.SetWorkerStatus(Name, stError, std::string("Failed to connect: ") + e.what());
    } catch (const std::exception& e) {
      FContext.SetWorkerStatus(Name, stError, e.what());
    }
  } else if (!SerialDeviceExists(FDevicePath)) {
    TMutexLock guard(FLock);
    if (FConnected) Disconnect("Not found");
  }
  SleepFor(kPassMs);
}

void TScalesWorkerThread::FinalizeDevice() {
  TMutexLock guard(FLock);
  FSerial.Close();
  FConnected = false;
}

void TScalesWorkerThread::Disconnect(const std::string& AReason) {
  FSerial.Close();
  FConnected = false;
  FContext.SetWorkerStatus(Name, stError, AReason);
  FLogger->LogFmt(llWarn, "Serial device %s for scales %s was lost: %s", FDevicePath, Name, AReason);
}

std::string TScalesWorkerThread::GetWeight() {
  const auto start = Clock::now();
  int delayMs = 100;
  std::string result = kTimeout;
  // The time-out is counted in whole seconds elapsed: 1500 ms lets a weighing run for two seconds.
  auto wholeSecondsMs = [&start] {
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count() * 1000;
  };
  while (wholeSecondsMs() < FTimeoutMs && !Terminated()) {
    {
      TMutexLock guard(FLock);
      // Weighings queue here for the port, half a second an exchange: once the device is told to stop,
      // those still waiting do not begin one, so the stop is not held by each in turn.
      if (Terminated()) break;
      result = ReadWeightOnce();
    }
    if (result != kTimeout) break;
    {
      TMutexLock guard(FWaitLock);
      FWaitWake.WaitFor(FWaitLock, std::chrono::milliseconds(delayMs), [this] {
        FWaitLock.AssertHeld();
        return Terminated();
      });
    }
    if (delayMs < 1000) delayMs += 200;
    if (Terminated()) break;
  }
  return result;
}

std::string TScalesWorkerThread::ReadWeightOnce() {
  if (!FConnected) return kTimeout;
  try {
    if (SameText(FModel, "DigiDS")) {
      FSerial.Purge();
      if (!FSerial.Send(std::string(1, '\x05'), kAnswerTimeoutMs)) return kTimeout;
      return ParseDigiDS(FSerial.ReceiveExact(11, kAnswerTimeoutMs));
    }
    if (SameText(FModel, "VTA16")) {
      FSerial.Purge();
      if (!FSerial.Send(std::string("\x00\x00\x03", 3), kAnswerTimeoutMs)) return kTimeout;
      return ParseVTA16(FSerial.ReceiveExact(6, kAnswerTimeoutMs));
    }
  } catch (const ESerialError& e) {
    // Silence is a time-out; a failing port is gone (unplugged) and is opened again by the device thread.
    Disconnect(e.what());
  }
  return kTimeout;
}

std::string TScalesWorkerThread::ParseDigiDS(const std::string& AAnswer) {
  if (AAnswer.size() < 11) return kTimeout;
  const std::string header = AAnswer.substr(0, 3);
  if (header != "@B\r" && header != "BB\r") return kTimeout;
  std::string weight;
  for (char c : Trim(AAnswer.substr(3, 8)))
    if (c >= '0' && c <= '9') weight += c;
  return weight;
}

std::string TScalesWorkerThread::ParseVTA16(const std::string& AAnswer) {
  if (AAnswer.size() != 6) return kTimeout;
  std::string weight;
  for (auto it = AAnswer.rbegin(); it != AAnswer.rend(); ++it)
    weight += std::to_string(static_cast<unsigned char>(*it));
  return weight;
}

nlohmann::ordered_json TScalesWorkerThread::GetInfoJSON() const {
  nlohmann::ordered_json info = TScalesDevice::GetInfoJSON();
  info["connected"] = FConnected.load();
  info["model"] = FModel;
  info["device"] = FDevicePath;
  AddSerialSettings(FSettings, info);
  return info;
}

}  // namespace kovira::dunvel
