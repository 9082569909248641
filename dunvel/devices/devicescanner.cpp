/*
 * Reads barcode scanners, on a serial port or as a HID keyboard, and hands each code to a TCP
 * server. Each ProcessDevice call makes one attempt: it finds the device, opens it, then loops
 * while the device file exists. The loop feeds input to a TCodeFramer, which cuts codes at CR or
 * LF, at kMaxCodeLength, or after a quiet gap, and ForwardCodes passes them on. When the loop ends
 * the port is closed at once, and the cause decides between DeviceLost and AttemptFailed.
 * TAttemptLog keeps a device that fails the same way over and over from filling the log, and
 * TAttempt marks the worker disconnected however the attempt ends.
 */
#include "dunvel/devices/devicescanner.h"

#include <cctype>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <utility>

#include "dunvel/devices/serialsettings.h"
#include "framework/base/strutils.h"
#include "framework/logger.h"

namespace kovira::dunvel {

namespace {

// The read loops wait this long for input before they look at the gap, the device file and the stop
// request again. Input wakes them at once.
constexpr int kPollMs = 20;

// Hands the code to the scanner's server, which logs it with the line about reading it, and counts it as
// one event of the worker.
void ForwardCodes(TScannerDevice& AScanner, TTcpServerThread& AServer, const char* AKind,
                  std::vector<TCodeFramer::TCode>* ACodes) {
  // Every code is sent and counted one by one, and the vector is emptied, so a caller can reuse it
  // and never send a code twice.
  for (const TCodeFramer::TCode& code : *ACodes) {
    AServer.SendBarcode(code.Text, Format("Got %s barcode from %s (%s): %s", AKind, AScanner.Name, code.Tag,
                                          LogInput(code.Text)));
    AScanner.AddEvents(1);
  }
  ACodes->clear();
}

// A vendor or product id as configured: hexadecimal digits without prefix, at most FFFF.
uint16_t ParseUsbId(const std::string& AKey, const std::string& AValue) {
  // Surrounding spaces are allowed; an empty value or a non-hex character is invalid.
  std::string digits = Trim(AValue);
  // At most eight hex digits fit in 32 bits, so stoul cannot overflow here even where unsigned
  // long is 32 bits wide. Larger values are caught by the 0xFFFF check instead. For example,
  // "1a2b" gives 0x1A2B, while "10000" passes this check but fails the range check.
  bool valid = !digits.empty() && digits.size() <= 8;
  for (char c : digits) valid = valid && std::isxdigit(static_cast<unsigned char>(c));
  unsigned long value = valid ? std::stoul(digits, nullptr, 16) : 0;
  if (!valid || value > 0xFFFF)
    throw std::invalid_argument("'" + AValue + "' is not a valid " + AKey + " (hexadecimal, up to FFFF)");
  return static_cast<uint16_t>(value);
}

std::string UsbIdText(uint16_t AValue) {
  // The widest result, "$FFFF", needs six bytes with its terminator, so eight is enough.
  char text[8];
  std::snprintf(text, sizeof text, "$%X", AValue);
  return text;
}

}  // namespace

// Bytes other than printable ASCII, CR and LF are dropped without ending the code. CR or LF ends
// any code in progress and also ends discarding. A CR LF pair yields one code, because the LF
// finds the buffer empty.
void TCodeFramer::Feed(const std::string& ABytes, TClock::time_point ANow, std::vector<TCode>* ACodes) {
  for (char c : ABytes) {
    if (c == '\r' || c == '\n') {
      // A moved-from string is left in an unspecified state, hence the explicit clear after each
      // move.
      if (!FBuffer.empty()) ACodes->push_back({std::move(FBuffer), "EOL"});
      FBuffer.clear();
      FDiscarding = false;
    } else if (FDiscarding) {
      // While discarding, printable bytes are not kept, but they push the gap forward. A scan that
      // is being dropped therefore has to go quiet before CheckGap ends the discard.
      if (c >= 0x20 && c <= 0x7E) FLastChar = ANow;
    } else if (c >= 0x20 && c <= 0x7E) {
      FBuffer += c;
      FLastChar = ANow;
      // A code that reaches kMaxCodeLength is sent as it stands. Any characters after it start a
      // new code.
      if (FBuffer.size() >= kMaxCodeLength) {
        ACodes->push_back({std::move(FBuffer), "Length"});
        FBuffer.clear();
      }
    }
  }
}

// This runs on every pass of the read loops, even without input, so a code with no line end still
// goes out once kGapMs passes after its last character.
void TCodeFramer::CheckGap(TClock::time_point ANow, std::vector<TCode>* ACodes) {
  if (FDiscarding) {
    // Discarding ends after a quiet gap with nothing sent, so the dropped scan's tail is never
    // emitted.
    if (ANow - FLastChar > std::chrono::milliseconds(kGapMs)) FDiscarding = false;
    return;
  }
  if (FBuffer.empty() || ANow - FLastChar <= std::chrono::milliseconds(kGapMs)) return;
  ACodes->push_back({std::move(FBuffer), "Timeout"});
  FBuffer.clear();
}

// Drops the code being read and ignores what follows until a line end or a quiet gap. That avoids
// sending the tail of a scan whose keys were lost.
void TCodeFramer::Discard(TClock::time_point ANow) {
  FBuffer.clear();
  FDiscarding = true;
  FLastChar = ANow;
}

// Reports whether this failure is worth a log line: true when the error text changed, or when the
// previous failure came after a successful open.
bool TAttemptLog::OpenFailed(const std::string& AError) {
  bool news = AError != FLastError || FAfterOpen;
  FLastError = AError;
  FAfterOpen = false;
  return news;
}

// Reports whether the open is worth logging. It is not when the last failure came after an open
// and had an error text, so a device that opens, fails and reopens over and over logs its open
// line only once. It only reads state, so calling it twice gives the same answer.
bool TAttemptLog::Opened() { return !(FAfterOpen && !FLastError.empty()); }

// The mirror of OpenFailed: news when the error changed, or when the previous failure came before
// an open.
bool TAttemptLog::FailedAfterOpen(const std::string& AError) {
  bool news = AError != FLastError || !FAfterOpen;
  FLastError = AError;
  FAfterOpen = true;
  return news;
}

// --- what both kinds of scanner do around an attempt ---

TScannerWorkerThread::TScannerWorkerThread(const TDeviceConfig& ADeviceConfig, TDunvelAppContext& AContext,
                                           TTcpServerThread& ATcpServer)
    : TScannerDevice(ADeviceConfig, AContext), FTcpServer(ATcpServer) {}

// The status turns to "Not found" only when the device was connected or the status reads OK. An
// error status set by a failed attempt keeps its own text while the device is absent.
void TScannerWorkerThread::WaitForAbsentDevice() {
  if (FConnected || FContext.GetWorkerStatus(Name).Status == stOK)
    FContext.SetWorkerStatus(Name, stError, "Not found");
  FConnected = false;
  FAttempts.Disconnected();
  SleepFor(kRetryMs);
}

// Polls every 10 ms for up to kGoingMs. Returns true once the file is gone or the thread is
// stopping, and the last check after the loop catches a file that left during the final sleep.
bool TScannerWorkerThread::WaitForDeviceToGo(const std::string& APath, TDeviceExists AExists) {
  constexpr int kLookMs = 10;
  for (int waited = 0; waited < kGoingMs; waited += kLookMs) {
    if (Terminated() || !AExists(APath)) return true;
    SleepFor(kLookMs);
  }
  return Terminated() || !AExists(APath);
}

// Called only after the open succeeded. FOpened lets AttemptFailed tell a failure after opening
// from a failure to open.
void TScannerWorkerThread::TAttempt::Opened(const std::string& AOpenedLine) {
  FOpened = true;
  FOwner.FConnected = true;
  FOwner.FContext.SetWorkerStatus(FOwner.Name, stOK, "");
  if (FOwner.FAttempts.Opened()) FLogger->Log(llInfo, AOpenedLine);
}

// The destructor leaves the worker disconnected even when an unexpected exception ends the
// attempt.
TScannerWorkerThread::TAttempt::~TAttempt() {
  // Also when an unexpected error ends the attempt, and with it the thread.
  FOwner.FConnected = false;
  FOwner.FContext.SetWorkerStatus(FOwner.Name, stError, "Terminated");
}

// A stopping thread is not reported as a lost device.
void TScannerWorkerThread::DeviceLost(const std::string& ALostLine) {
  if (Terminated()) return;
  FLogger->Log(llWarn, ALostLine);
  FAttempts.Disconnected();
}

void TScannerWorkerThread::AttemptFailed(const TAttempt& AAttempt, const std::string& AError,
                                         const std::string& AFailureLine) {
  // A device that keeps failing the same way is logged once; the status shows the error all along.
  if (AAttempt.WasOpened() ? FAttempts.FailedAfterOpen(AError) : FAttempts.OpenFailed(AError))
    FLogger->Log(llWarn, AFailureLine);
  // The status is set on every failure, even when the log line is suppressed, and the pause keeps
  // a device that fails at once from being retried in a tight loop.
  FContext.SetWorkerStatus(Name, stError, AError);
  SleepFor(kRetryMs);
}

// --- serial scanner ---

TSerialScannerThread::TSerialScannerThread(const TDeviceConfig& ADeviceConfig, TDunvelAppContext& AContext,
                                           TTcpServerThread& ATcpServer)
    : TScannerWorkerThread(ADeviceConfig, AContext, ATcpServer), FSettings(ReadSerialSettings(*this)) {}

nlohmann::ordered_json TSerialScannerThread::GetInfoJSON() const {
  nlohmann::ordered_json info = TScannerDevice::GetInfoJSON();
  // Reads the atomic flag without a lock; the document only needs a snapshot.
  info["status"] = FConnected ? "OK" : "Error";
  info["tcp_server"] = FTcpServer.GetServerInfoJSON();
  AddSerialSettings(FSettings, info);
  return info;
}

void TSerialScannerThread::EmitCodes(std::vector<TCodeFramer::TCode>* ACodes) {
  ForwardCodes(*this, FTcpServer, "serial", ACodes);
}

// Each call makes one attempt and returns when it ends. With no device configured, the error is
// logged and the thread stops rather than retrying.
void TSerialScannerThread::ProcessDevice() {
  const std::string device = GetProperty("device");
  if (device.empty()) {
    FLogger->LogFmt(llError, "Required property \"device\" not found in config for %s.", Name);
    Terminate();
    return;
  }
  if (!SerialDeviceExists(device)) {
    WaitForAbsentDevice();
    return;
  }

  // The disconnect text is built before the attempt, so every way out can use it.
  const std::string lost = Format("Serial device %s for scanner %s was disconnected.", device, Name);
  TCodeFramer framer;
  std::vector<TCodeFramer::TCode> codes;
  TSerialPort port;
  TAttempt attempt(*this);
  std::string error;
  bool hungUp = false;
  try {
    port.Open(device);
    port.Configure(FSettings);
    attempt.Opened(Format("Opened serial device %s for scanner %s", device, Name));
    // The loop checks the device file on every pass, so a removed adapter ends it even when no
    // read error occurs.
    while (!Terminated() && SerialDeviceExists(device)) {
      if (port.WaitForData(kPollMs)) {
        std::string bytes = port.ReadAvailable();
        // GotInput is called only for non-empty reads.
        if (!bytes.empty()) FAttempts.GotInput();
        framer.Feed(bytes, TCodeFramer::TClock::now(), &codes);
        EmitCodes(&codes);
      }
      framer.CheckGap(TCodeFramer::TClock::now(), &codes);
      EmitCodes(&codes);
    }
  } catch (const ESerialHangUp& e) {
    hungUp = true;
    error = e.what();
  } catch (const ESerialError& e) {
    error = e.what();
  }
  // Closed at once, whatever ended the attempt: a device that returns may come back under another name,
  // and nothing may hold the old one meanwhile.
  port.Close();
  FConnected = false;
  // An empty error means the loop ended with no exception, because of a stop request or because
  // the device file vanished. DeviceLost ignores the stop case.
  if (error.empty()) {
    DeviceLost(lost);
  } else if (hungUp) {
    // The system hangs a USB adapter's line up first and removes its file a moment later: a hang-up is
    // the device leaving, unless its file stays.
    if (WaitForDeviceToGo(device, SerialDeviceExists))
      DeviceLost(lost);
    else
      AttemptFailed(attempt, error, Format("Serial exception for device %s on %s: %s", Name, device, error));
  } else if (!Terminated() && !SerialDeviceExists(device)) {
    // A plain serial error with the file gone is also treated as removal rather than failure.
    DeviceLost(lost);
  } else {
    AttemptFailed(attempt, error, Format("Serial exception for device %s on %s: %s", Name, device, error));
  }
}

// --- HID readers ---

TKeyboardScannerThread::TKeyboardScannerThread(const TDeviceConfig& ADeviceConfig,
                                               TDunvelAppContext& AContext, TTcpServerThread& ATcpServer,
                                               THidFormat AFormat, THidDirectories ADirectories)
    : TScannerWorkerThread(ADeviceConfig, AContext, ATcpServer),
      FDirectories(std::move(ADirectories)),
      FFormat(AFormat) {}

nlohmann::ordered_json TKeyboardScannerThread::GetInfoJSON() const {
  nlohmann::ordered_json info = TScannerDevice::GetInfoJSON();
  AddIdentity(info);
  info["status"] = FConnected ? "OK" : "Error";
  info["tcp_server"] = FTcpServer.GetServerInfoJSON();
  return info;
}

// FindDevice may call Terminate, for example when the hidraw path is not configured, hence the
// stop check before an empty path is treated as an absent device.
void TKeyboardScannerThread::ProcessDevice() {
  const std::string path = FindDevice();
  if (Terminated()) return;
  if (path.empty() || !HidDeviceExists(path)) {
    WaitForAbsentDevice();
    return;
  }

  const std::string kind = FFormat == THidFormat::hfInputEvents ? "input" : "hidraw";
  const std::string lost = Format("HID device %s for scanner %s was disconnected.", path, Name);
  auto failure = [&](const std::string& AError) {
    return Format("HID exception for device %s on %s: %s", Name, path, AError);
  };
  TCodeFramer framer;
  std::vector<TCodeFramer::TCode> codes;
  THidKeyboard keyboard(FFormat, FDirectories);
  TAttempt attempt(*this);
  std::string error;
  bool ended = false;
  try {
    keyboard.Open(path);
    // Opened() is asked before attempt.Opened logs the open line. The grab warning is therefore
    // written exactly when the open line is, not on every reopen.
    const bool reported = FAttempts.Opened();
    attempt.Opened(Format("Opened %s device %s for scanner %s", kind, path, Name));
    if (reported && FFormat == THidFormat::hfInputEvents && !keyboard.Grabbed())
      FLogger->LogFmt(llWarn,
                      "Input device %s for scanner %s cannot be grabbed: other programs see its keys too.",
                      path, Name);
    // ended is set by Read when the device reports the end of its input, which stops the loop
    // without an exception.
    while (!Terminated() && !ended && HidDeviceExists(path)) {
      std::string typed = keyboard.Read(kPollMs, &ended);
      if (!typed.empty()) {
        FAttempts.GotInput();
        const auto now = TCodeFramer::TClock::now();
        // kLostInput marks the place where keys were lost. For "12", marker, "34\n": "12" is fed,
        // then Discard drops it, "34" is ignored while discarding, and the line end clears the
        // discard. Codes completed before the marker are forwarded before they can be dropped.
        std::size_t from = 0;
        for (std::size_t lost; (lost = typed.find(THidKeyboard::kLostInput, from)) != std::string::npos;
             from = lost + 1) {
          framer.Feed(typed.substr(from, lost - from), now, &codes);
          ForwardCodes(*this, FTcpServer, "HID", &codes);
          framer.Discard(now);
          FLogger->LogFmt(llWarn,
                          "HID device %s for scanner %s lost keys that were not read in time: the code "
                          "being read is dropped",
                          path, Name);
        }
        // The text after the last marker, or all of it when there is no marker.
        framer.Feed(typed.substr(from), now, &codes);
        ForwardCodes(*this, FTcpServer, "HID", &codes);
      }
      // As in the serial loop, this runs on every pass so a code without a line end is sent after
      // the gap.
      framer.CheckGap(TCodeFramer::TClock::now(), &codes);
      ForwardCodes(*this, FTcpServer, "HID", &codes);
    }
  } catch (const EHidError& e) {
    error = e.what();
  }
  // Closed at once: the device's return may bring another file, and the grab must not outlive it.
  keyboard.Close();
  FConnected = false;
  // When stopping, neither a loss nor a failure is logged.
  if (Terminated()) return;
  if (ended) {
    // An unplugged reader ends its input first and loses its file a moment later. One whose file stays
    // is no reader, or was closed by whatever wrote it: tried again a second later, not at once.
    if (WaitForDeviceToGo(path, HidDeviceExists))
      DeviceLost(lost);
    else
      AttemptFailed(attempt, "The device ended its input", failure("The device ended its input"));
  } else if (error.empty() || !HidDeviceExists(path)) {
    // An error with the file gone means the reader was unplugged, and no error at all means the
    // loop saw the file vanish.
    DeviceLost(lost);
  } else {
    AttemptFailed(attempt, error, failure(error));
  }
}

// Bad vendor_id or product_id text throws invalid_argument here, during construction. Missing
// properties default to 0.
THidScannerThread::THidScannerThread(const TDeviceConfig& ADeviceConfig, TDunvelAppContext& AContext,
                                     TTcpServerThread& ATcpServer, THidDirectories ADirectories)
    : TKeyboardScannerThread(ADeviceConfig, AContext, ATcpServer, THidFormat::hfInputEvents,
                             std::move(ADirectories)),
      FVendorId(ParseUsbId("vendor_id", GetProperty("vendor_id", "0"))),
      FProductId(ParseUsbId("product_id", GetProperty("product_id", "0"))) {}

// This only warns; the thread still runs and looks for 0:0.
void THidScannerThread::InitializeDevice() {
  // Built-in and virtual input devices carry the ids 0000:0000; grabbing one of them would take a
  // keyboard away from whoever uses it.
  if (FVendorId == 0 && FProductId == 0)
    FLogger->LogFmt(llWarn,
                    "HID scanner %s has no vendor_id and product_id (0:0 matches no device): set them to the "
                    "reader's USB ids.",
                    Name);
}

// Whatever path this returns is checked with HidDeviceExists before it is opened.
std::string THidScannerThread::FindDevice() {
  return FindInputEventDevice(FVendorId, FProductId, FDirectories);
}

// Ids are shown as "$" plus uppercase hex, for example "$1A2B".
void THidScannerThread::AddIdentity(nlohmann::ordered_json& AInfo) const {
  AInfo["vendor_id"] = UsbIdText(FVendorId);
  AInfo["product_id"] = UsbIdText(FProductId);
}

THidrawScannerThread::THidrawScannerThread(const TDeviceConfig& ADeviceConfig, TDunvelAppContext& AContext,
                                           TTcpServerThread& ATcpServer, THidDirectories ADirectories)
    : TKeyboardScannerThread(ADeviceConfig, AContext, ATcpServer, THidFormat::hfReports,
                             std::move(ADirectories)) {}

// With no device configured the thread stops and the empty path is returned; ProcessDevice sees
// the stop and returns without waiting.
std::string THidrawScannerThread::FindDevice() {
  std::string device = GetProperty("device");
  if (device.empty()) {
    FLogger->LogFmt(llError, "Required property \"device\" not found in config for %s.", Name);
    Terminate();
  }
  return device;
}

}  // namespace kovira::dunvel
