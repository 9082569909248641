#include "dunvel/devices/devicescanner.h"

#include <cctype>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <utility>

#include "dunvel/devices/serialsettings.h"
#include "framework/logger.h"
#include "framework/strutils.h"

namespace kovira::dunvel {

namespace {

// The read loops wait this long for input before they look at the gap, the device file and the stop
// request again. Input wakes them at once.
constexpr int kPollMs = 20;
// Pause before the next attempt when the device is absent or failed.
constexpr int kRetryMs = 1000;

// Logs the code, hands it to the scanner's server and counts it as one event of the worker.
void ForwardCodes(TScannerDevice& AScanner, TTcpServerThread& AServer, const char* AKind,
                  std::vector<TCodeFramer::TCode>* ACodes) {
  for (const TCodeFramer::TCode& code : *ACodes) {
    FLogger->LogFmt(llDebug, "Got %s barcode from %s (%s): %s", AKind, AScanner.Name, code.Tag, code.Text);
    AServer.SendBarcode(code.Text);
    AScanner.AddEvents(1);
  }
  ACodes->clear();
}

// A vendor or product id as configured: hexadecimal digits without prefix, at most FFFF.
uint16_t ParseUsbId(const std::string& AKey, const std::string& AValue) {
  std::string digits = Trim(AValue);
  bool valid = !digits.empty() && digits.size() <= 8;
  for (char c : digits) valid = valid && std::isxdigit(static_cast<unsigned char>(c));
  unsigned long value = valid ? std::stoul(digits, nullptr, 16) : 0;
  if (!valid || value > 0xFFFF)
    throw std::invalid_argument("'" + AValue + "' is not a valid " + AKey + " (hexadecimal, up to FFFF)");
  return static_cast<uint16_t>(value);
}

std::string UsbIdText(uint16_t AValue) {
  char text[8];
  std::snprintf(text, sizeof text, "$%X", AValue);
  return text;
}

}  // namespace

void TCodeFramer::Feed(const std::string& ABytes, TClock::time_point ANow, std::vector<TCode>* ACodes) {
  for (char c : ABytes) {
    if (c == '\r' || c == '\n') {
      if (!FBuffer.empty()) ACodes->push_back({std::move(FBuffer), "EOL"});
      FBuffer.clear();
    } else if (c >= 0x20 && c <= 0x7E) {
      FBuffer += c;
      FLastChar = ANow;
      if (FBuffer.size() >= kMaxCodeLength) {
        ACodes->push_back({std::move(FBuffer), "Length"});
        FBuffer.clear();
      }
    }
  }
}

void TCodeFramer::CheckGap(TClock::time_point ANow, std::vector<TCode>* ACodes) {
  if (FBuffer.empty() || ANow - FLastChar <= std::chrono::milliseconds(kGapMs)) return;
  ACodes->push_back({std::move(FBuffer), "Timeout"});
  FBuffer.clear();
}

bool TAttemptLog::OpenFailed(const std::string& AError) {
  bool news = AError != FLastError || FAfterOpen;
  FLastError = AError;
  FAfterOpen = false;
  return news;
}

bool TAttemptLog::Opened() { return !(FAfterOpen && !FLastError.empty()); }

bool TAttemptLog::FailedAfterOpen(const std::string& AError) {
  bool news = AError != FLastError || !FAfterOpen;
  FLastError = AError;
  FAfterOpen = true;
  return news;
}

// --- serial scanner ---

TSerialScannerThread::TSerialScannerThread(const TDeviceConfig& ADeviceConfig, TDunvelAppContext& AContext,
                                           TTcpServerThread& ATcpServer)
    : TScannerDevice(ADeviceConfig, AContext), FTcpServer(ATcpServer), FSettings(ReadSerialSettings(*this)) {}

nlohmann::ordered_json TSerialScannerThread::GetInfoJSON() const {
  nlohmann::ordered_json info = TScannerDevice::GetInfoJSON();
  info["status"] = FConnected ? "OK" : "Error";
  info["tcp_server"] = FTcpServer.GetServerInfoJSON();
  AddSerialSettings(FSettings, info);
  return info;
}

void TSerialScannerThread::EmitCodes(std::vector<TCodeFramer::TCode>* ACodes) {
  ForwardCodes(*this, FTcpServer, "serial", ACodes);
}

void TSerialScannerThread::ProcessDevice() {
  const std::string device = GetProperty("device");
  if (device.empty()) {
    FLogger->LogFmt(llError, "Required property \"device\" not found in config for %s.", Name);
    Terminate();
    return;
  }
  if (!SerialDeviceExists(device)) {
    if (FConnected || FContext.GetWorkerStatus(Name).Status == stOK)
      FContext.SetWorkerStatus(Name, stError, "Not found");
    FConnected = false;
    SleepFor(kRetryMs);
    return;
  }

  TCodeFramer framer;
  std::vector<TCodeFramer::TCode> codes;
  TSerialPort port;
  // Whatever ends this attempt, the worker shows it closed; an unexpected error still ends the thread.
  struct TAttemptEnd {
    TSerialScannerThread& Self;
    ~TAttemptEnd() {
      Self.FConnected = false;
      Self.FContext.SetWorkerStatus(Self.Name, stError, "Terminated");
    }
  } attemptEnd{*this};
  bool opened = false;
  try {
    port.Open(device);
    port.Configure(FSettings);
    opened = true;
    FConnected = true;
    FContext.SetWorkerStatus(Name, stOK, "");
    if (FAttempts.Opened()) FLogger->LogFmt(llInfo, "Opened serial device %s for scanner %s", device, Name);
    while (!Terminated() && SerialDeviceExists(device)) {
      if (port.WaitForData(kPollMs)) {
        std::string bytes = port.ReadAvailable();
        if (!bytes.empty()) FAttempts.GotInput();
        framer.Feed(bytes, TCodeFramer::TClock::now(), &codes);
        EmitCodes(&codes);
      }
      framer.CheckGap(TCodeFramer::TClock::now(), &codes);
      EmitCodes(&codes);
    }
    if (!Terminated()) {
      FLogger->LogFmt(llWarn, "Serial device %s for scanner %s was disconnected.", device, Name);
      FAttempts.Disconnected();
    }
  } catch (const ESerialError& e) {
    // An unplugged device may hang up before its file is gone: that is the device leaving, not a fault.
    if (!Terminated() && !SerialDeviceExists(device)) {
      FLogger->LogFmt(llWarn, "Serial device %s for scanner %s was disconnected.", device, Name);
      FAttempts.Disconnected();
      return;
    }
    // A port that keeps failing the same way is logged once; the status shows the error all along.
    if (opened ? FAttempts.FailedAfterOpen(e.what()) : FAttempts.OpenFailed(e.what()))
      FLogger->LogFmt(llWarn, "Serial exception for device %s on %s: %s", Name, device,
                      std::string(e.what()));
    FContext.SetWorkerStatus(Name, stError, e.what());
    SleepFor(kRetryMs);
  }
}

// --- HID readers ---

TKeyboardScannerThread::TKeyboardScannerThread(const TDeviceConfig& ADeviceConfig,
                                               TDunvelAppContext& AContext, TTcpServerThread& ATcpServer,
                                               THidFormat AFormat)
    : TScannerDevice(ADeviceConfig, AContext), FTcpServer(ATcpServer), FFormat(AFormat) {}

nlohmann::ordered_json TKeyboardScannerThread::GetInfoJSON() const {
  nlohmann::ordered_json info = TScannerDevice::GetInfoJSON();
  AddIdentity(info);
  info["status"] = FConnected ? "OK" : "Error";
  info["tcp_server"] = FTcpServer.GetServerInfoJSON();
  return info;
}

void TKeyboardScannerThread::ProcessDevice() {
  const std::string path = FindDevice();
  if (Terminated()) return;
  if (path.empty() || !HidDeviceExists(path)) {
    if (FConnected || FContext.GetWorkerStatus(Name).Status == stOK)
      FContext.SetWorkerStatus(Name, stError, "Not found");
    FConnected = false;
    SleepFor(kRetryMs);
    return;
  }

  const char* kind = FFormat == THidFormat::hfInputEvents ? "input" : "hidraw";
  TCodeFramer framer;
  std::vector<TCodeFramer::TCode> codes;
  THidKeyboard keyboard(FFormat);
  struct TAttemptEnd {
    TKeyboardScannerThread& Self;
    ~TAttemptEnd() {
      Self.FConnected = false;
      Self.FContext.SetWorkerStatus(Self.Name, stError, "Terminated");
    }
  } attemptEnd{*this};
  bool opened = false;
  try {
    keyboard.Open(path);
    opened = true;
    FConnected = true;
    FContext.SetWorkerStatus(Name, stOK, "");
    if (FAttempts.Opened()) {
      FLogger->LogFmt(llInfo, "Opened %s device %s for scanner %s", std::string(kind), path, Name);
      if (FFormat == THidFormat::hfInputEvents && !keyboard.Grabbed())
        FLogger->LogFmt(llWarn,
                        "Input device %s for scanner %s cannot be grabbed: other programs see its keys too.",
                        path, Name);
    }
    bool ended = false;
    while (!Terminated() && !ended && HidDeviceExists(path)) {
      std::string typed = keyboard.Read(kPollMs, &ended);
      if (!typed.empty()) {
        FAttempts.GotInput();
        framer.Feed(typed, TCodeFramer::TClock::now(), &codes);
        ForwardCodes(*this, FTcpServer, "HID", &codes);
      }
      framer.CheckGap(TCodeFramer::TClock::now(), &codes);
      ForwardCodes(*this, FTcpServer, "HID", &codes);
    }
    // A reader's device never ends its input while its file stays: such a file is no reader, or was
    // closed by whatever wrote it. Tried again a second later, not at once.
    if (ended && !Terminated() && HidDeviceExists(path)) throw EHidError("The device ended its input");
    if (!Terminated()) {
      FLogger->LogFmt(llWarn, "HID device %s for scanner %s was disconnected.", path, Name);
      FAttempts.Disconnected();
    }
  } catch (const EHidError& e) {
    if (!Terminated() && !HidDeviceExists(path)) {
      FLogger->LogFmt(llWarn, "HID device %s for scanner %s was disconnected.", path, Name);
      FAttempts.Disconnected();
      return;
    }
    if (opened ? FAttempts.FailedAfterOpen(e.what()) : FAttempts.OpenFailed(e.what()))
      FLogger->LogFmt(llWarn, "HID exception for device %s on %s: %s", Name, path, std::string(e.what()));
    FContext.SetWorkerStatus(Name, stError, e.what());
    SleepFor(kRetryMs);
  }
}

THidScannerThread::THidScannerThread(const TDeviceConfig& ADeviceConfig, TDunvelAppContext& AContext,
                                     TTcpServerThread& ATcpServer, THidDirectories ADirectories)
    : TKeyboardScannerThread(ADeviceConfig, AContext, ATcpServer, THidFormat::hfInputEvents),
      FDirectories(std::move(ADirectories)),
      FVendorId(ParseUsbId("vendor_id", GetProperty("vendor_id", "0"))),
      FProductId(ParseUsbId("product_id", GetProperty("product_id", "0"))) {}

std::string THidScannerThread::FindDevice() {
  return FindInputEventDevice(FVendorId, FProductId, FDirectories);
}

void THidScannerThread::AddIdentity(nlohmann::ordered_json& AInfo) const {
  AInfo["vendor_id"] = UsbIdText(FVendorId);
  AInfo["product_id"] = UsbIdText(FProductId);
}

THidrawScannerThread::THidrawScannerThread(const TDeviceConfig& ADeviceConfig, TDunvelAppContext& AContext,
                                           TTcpServerThread& ATcpServer)
    : TKeyboardScannerThread(ADeviceConfig, AContext, ATcpServer, THidFormat::hfBootReports) {}

std::string THidrawScannerThread::FindDevice() {
  std::string device = GetProperty("device");
  if (device.empty()) {
    FLogger->LogFmt(llError, "Required property \"device\" not found in config for %s.", Name);
    Terminate();
  }
  return device;
}

}  // namespace kovira::dunvel
