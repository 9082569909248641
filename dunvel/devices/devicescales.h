// Scales on a serial line. The device thread only opens the port (and opens it again after it was
// lost); a weighing runs on the caller's thread and polls the scales until a weight comes or the
// configured time-out passes. Two protocols: "DigiDS" (request 05, answer "@B" or "BB", CR and eight
// characters of weight) and "VTA16" (request 00 00 03, answer six bytes whose values, 0 to 9 each, last
// first, are the weight's digits).
#pragma once

#include <atomic>
#include <string>

#include "dunvel/devices/deviceworkers.h"
#include "framework/base/mutex.h"
#include "framework/base/timedlock.h"
#include "framework/platform/serialport.h"

namespace kovira::dunvel {

class TScalesWorkerThread : public TScalesDevice {
 public:
  TScalesWorkerThread(const TDeviceConfig& ADeviceConfig, TDunvelAppContext& AContext);
  ~TScalesWorkerThread() override;

  // The weight text, or "timeout". Polls with pauses of 100, 300, 500, 700, 900 and then 1100 ms until a
  // weight comes, the configured time-out has passed (counted in whole seconds), or the thread is
  // stopped. Safe from several threads at once: each exchange is whole, so each weighing reads its own
  // answers; the time-out also bounds the wait for the port while other weighings use it. An answer that
  // is no weight (noise, a frame read out of step, a negative reading) is polled past like silence, and
  // a weighing that got only such answers says so in one WARN line.
  std::string GetWeight() override EXCLUDES(FLock, FWaitLock);
  // The base document, then "connected", "model", "device", "baudrate", "bits", "parity", "stopbits",
  // "softflow", "hardflow".
  nlohmann::ordered_json GetInfoJSON() const override;

  void Terminate() override EXCLUDES(FWaitLock);  // also ends the pauses of weighings in progress

  // The weight in an answer, or "timeout" when the answer is no weight. DigiDS: the weight field's digits
  // only (point and unit dropped; none at all gives empty text, which is a weight); a field with a minus
  // sign and a digit is a negative reading, no weight, and so is one whose digits are split by anything but
  // one decimal point or comma, or that holds a byte outside 20 to 7E (line noise). VTA16: exactly six bytes
  // of the values 0 to 9, each a digit, from the last to the first.
  static std::string ParseDigiDS(const std::string& AAnswer);
  static std::string ParseVTA16(const std::string& AAnswer);

  // How long one exchange waits for each further part of the answer.
  static constexpr int kAnswerTimeoutMs = 500;
  // A line quiet this long holds nothing more of a frame: before a request, what the scales sent until
  // then is read away until the line is quiet this long (at most kAnswerTimeoutMs); after a VTA16 answer,
  // a byte within this time shows the six bytes were not one frame on its own (read out of step with
  // scales that keep sending).
  static constexpr int kQuietMs = 30;

 protected:
  // Fails with "Device path is not configured" when the device property is present but empty.
  void InitializeDevice() override;
  // Opens the port when it is not open, notices a port whose device has gone; then rests a second.
  void ProcessDevice() override EXCLUDES(FLock);
  void FinalizeDevice() override EXCLUDES(FLock);

 private:
  // One request and its answer with the configured protocol: the weight, or "timeout". When an answer
  // came that is no weight, *ANoWeight says what it was (its bytes and why).
  std::string ReadWeightOnce(std::string* ANoWeight) REQUIRES(FLock);
  // Reads away what the scales sent before the request, so the answer read is the one to it.
  void DrainInput() REQUIRES(FLock);
  // Closes a port that failed, so the device thread opens it again.
  void Disconnect(const std::string& AReason) REQUIRES(FLock);

  const std::string FModel;
  const std::string FDevicePath;
  const int FTimeoutMs;
  const TSerialSettings FSettings;

  // Held around each exchange and every use of FSerial; weighings wait for it no longer than their
  // time-out.
  TTimedLock FLock;
  TSerialPort FSerial GUARDED_BY(FLock);
  // Read without the lock by weighings; set only after the port is open and configured.
  std::atomic<bool> FConnected{false};

  TMutex FWaitLock;  // guards nothing but the wake-up of the pauses between exchanges
  TCondVar FWaitWake;
};

}  // namespace kovira::dunvel
