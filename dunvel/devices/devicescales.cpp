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

// An answer's bytes as the log shows them: two hexadecimal digits each.
std::string HexBytes(const std::string& ABytes) {
  std::string text;
  for (unsigned char c : ABytes) {
    if (!text.empty()) text += ' ';
    text += Format("%02X", static_cast<int>(c));
  }
  return text;
}

// Why a DigiDS answer is no weight, or empty text when it is one.
const char* DigiDSProblem(const std::string& AAnswer) {
  if (AAnswer.size() < 11) return "not a whole answer";
  const std::string header = AAnswer.substr(0, 3);
  if (header != "@B\r" && header != "BB\r") return "no answer header";
  const std::string field = AAnswer.substr(3, 8);
  const bool hasDigit = field.find_first_of("0123456789") != std::string::npos;
  // A display of dashes without a digit is no reading at all and keeps the empty weight; a sign beside
  // digits is a reading below zero.
  if (hasDigit && field.find('-') != std::string::npos) return "a negative reading";
  // The reading's digits stand together, split at most by one decimal point or comma. Anything else among
  // them is a byte the line changed (a digit turned into another character), whose weight would be short
  // of a digit; control characters and bytes above 7E are line noise wherever they stand within it.
  const std::string reading = Trim(field);
  const std::size_t first = reading.find_first_of("0123456789");
  const std::size_t last = reading.find_last_of("0123456789");
  int separators = 0;
  for (std::size_t i = 0; i < reading.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(reading[i]);
    if (c < 0x20 || c > 0x7E) return "noise in the weight field";
    if (first == std::string::npos || i < first || i > last || (c >= '0' && c <= '9')) continue;
    if ((c != '.' && c != ',') || ++separators > 1) return "noise in the weight field";
  }
  return "";
}

// Why a VTA16 answer is no weight, or empty text when it is one.
const char* VTA16Problem(const std::string& AAnswer) {
  if (AAnswer.size() != 6) return "not a whole answer";
  for (unsigned char c : AAnswer)
    if (c > 9) return "a byte above 9";
  return "";
}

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
    TTimedLockGuard guard(FLock);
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
    TTimedLockGuard guard(FLock);
    if (FConnected) Disconnect("Not found");
  }
  SleepFor(kPassMs);
}

void TScalesWorkerThread::FinalizeDevice() {
  TTimedLockGuard guard(FLock);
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
  const auto deadline = start + std::chrono::seconds((static_cast<long long>(FTimeoutMs) + 999) / 1000);
  int noWeights = 0;
  std::string lastNoWeight;
  while (wholeSecondsMs() < FTimeoutMs && !Terminated()) {
    // Weighings queue here for the port, an exchange at a time: one that cannot have it before its
    // time-out ends there, and once the device is told to stop, those still waiting do not begin one.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !FLock.TryLockFor(left)) break;
    {
      TTimedLockGuard guard(FLock, std::adopt_lock);
      if (Terminated()) break;
      std::string noWeight;
      result = ReadWeightOnce(&noWeight);
      if (!noWeight.empty()) {
        ++noWeights;
        lastNoWeight = std::move(noWeight);
      }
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
  if (result == kTimeout && noWeights > 0)
    FLogger->LogFmt(llWarn, "Scales %s gave no weight: %d answers were none, the last %s", Name, noWeights,
                    lastNoWeight);
  return result;
}

void TScalesWorkerThread::DrainInput() {
  FSerial.Purge();
  // Bytes still on their way when the purge ran, or scales that keep sending: read until the line is
  // quiet, for no longer than one answer may take.
  const auto until = Clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
  while (Clock::now() < until && FSerial.WaitForData(kQuietMs)) FSerial.ReadAvailable();
}

std::string TScalesWorkerThread::ReadWeightOnce(std::string* ANoWeight) {
  if (!FConnected) return kTimeout;
  const bool digi = SameText(FModel, "DigiDS");
  if (!digi && !SameText(FModel, "VTA16")) return kTimeout;
  try {
    DrainInput();
    if (digi) {
      if (!FSerial.Send(std::string(1, '\x05'), kAnswerTimeoutMs)) return kTimeout;
      const std::string answer = FSerial.ReceiveExact(11, kAnswerTimeoutMs);
      if (answer.empty()) return kTimeout;
      // The header shows where the answer begins: no further check of step is needed.
      if (const char* problem = DigiDSProblem(answer); *problem) {
        *ANoWeight = HexBytes(answer) + " (" + problem + ")";
        return kTimeout;
      }
      return ParseDigiDS(answer);
    }
    if (!FSerial.Send(std::string("\x00\x00\x03", 3), kAnswerTimeoutMs)) return kTimeout;
    const std::string answer = FSerial.ReceiveExact(6, kAnswerTimeoutMs);
    if (answer.empty()) return kTimeout;
    // Six bytes tell nothing of where a frame begins: they are the answer only when nothing follows them.
    if (FSerial.WaitForData(kQuietMs)) {
      *ANoWeight = HexBytes(answer) + " (more bytes followed: not one frame on its own)";
      return kTimeout;
    }
    if (const char* problem = VTA16Problem(answer); *problem) {
      *ANoWeight = HexBytes(answer) + " (" + problem + ")";
      return kTimeout;
    }
    return ParseVTA16(answer);
  } catch (const ESerialError& e) {
    // Silence is a time-out; a failing port is gone (unplugged) and is opened again by the device thread.
    Disconnect(e.what());
  }
  return kTimeout;
}

std::string TScalesWorkerThread::ParseDigiDS(const std::string& AAnswer) {
  if (*DigiDSProblem(AAnswer)) return kTimeout;
  std::string weight;
  for (char c : Trim(AAnswer.substr(3, 8)))
    if (c >= '0' && c <= '9') weight += c;
  return weight;
}

std::string TScalesWorkerThread::ParseVTA16(const std::string& AAnswer) {
  if (*VTA16Problem(AAnswer)) return kTimeout;
  std::string weight;
  for (auto it = AAnswer.rbegin(); it != AAnswer.rend(); ++it) weight += static_cast<char>('0' + *it);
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
