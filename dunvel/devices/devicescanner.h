// Barcode scanner workers: a serial scanner, an HID reader seen as an input event device, and an HID
// reader read from its hidraw file. Each frames what its reader sends into codes and hands every code to
// the scanner's TCP server, which forwards it to the client that claimed the scanner.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dunvel/devices/deviceworkers.h"
#include "dunvel/devices/tcpserver.h"
#include "framework/platform/hidinput.h"
#include "framework/platform/serialport.h"

namespace kovira::dunvel {

// Turns a reader's characters into codes. A code is the run of printable ASCII characters (20 to 7E)
// before a CR or LF, in any combination (empty lines give nothing), or before a pause of more than 75 ms
// when the reader sends no line end. Other bytes never reach a code, nor does a run in which the reader lost
// characters (Discard).
class TCodeFramer {
 public:
  using TClock = std::chrono::steady_clock;
  static constexpr int kGapMs = 75;
  // A run this long is handed on as it stands, so a reader that never pauses cannot grow it without bound.
  static constexpr std::size_t kMaxCodeLength = 8192;

  struct TCode {
    std::string Text;
    const char* Tag;  // "EOL", "Timeout" or "Length": what ended it
  };

  // Takes the bytes read at ANow; appends the codes they complete to ACodes.
  void Feed(const std::string& ABytes, TClock::time_point ANow, std::vector<TCode>* ACodes);
  // Appends the pending code when more than kGapMs have passed since its last character.
  void CheckGap(TClock::time_point ANow, std::vector<TCode>* ACodes);
  // The reader lost characters at ANow: the code being read then, and its rest up to the next line end or
  // pause, is no code (a code missing characters would pass for another one).
  void Discard(TClock::time_point ANow);

 private:
  std::string FBuffer;
  TClock::time_point FLastChar{};
  bool FDiscarding = false;
};

// What a scanner worker says about its connection attempts, so that a device that keeps failing the same
// way (every second, for days) is reported once and not at every attempt. Only the worker's thread uses it.
class TAttemptLog {
 public:
  // Each answers whether the event is to be logged.
  bool OpenFailed(const std::string& AError);  // the device could not be opened or set up
  bool Opened();                               // not when the last attempt opened and failed as it will again
  bool FailedAfterOpen(const std::string& AError);
  void GotInput() { FLastError.clear(); }  // the device works: a later failure is news
  // The device left (unplugged, its file gone): its return starts a new story, and its first open is
  // logged whatever failed before.
  void Disconnected() { FLastError.clear(); }

 private:
  std::string FLastError;
  bool FAfterOpen = false;
};

// What the serial and the HID scanners share: their forwarding server, whether their device is open, what
// their attempts said, and the steps around one attempt to open and read the device.
class TScannerWorkerThread : public TScannerDevice {
 protected:
  // ATcpServer is not owned and outlives this thread (the main worker stops both, then frees both).
  TScannerWorkerThread(const TDeviceConfig& ADeviceConfig, TDunvelAppContext& AContext,
                       TTcpServerThread& ATcpServer);

  // The device is absent: the status says "Not found" (once it was open or running), then a second's
  // wait before the next attempt.
  void WaitForAbsentDevice();
  // After the device hung up or ended its input: waits up to kGoingMs for its file to go, as it does a
  // few milliseconds later when the device is unplugged. Answers whether it went (or the thread is
  // stopping).
  using TDeviceExists = bool (*)(const std::string&);
  bool WaitForDeviceToGo(const std::string& APath, TDeviceExists AExists);
  // Marks an attempt under way; whatever ends it, the device shows closed ("Terminated") afterwards.
  class TAttempt {
   public:
    explicit TAttempt(TScannerWorkerThread& AOwner) : FOwner(AOwner) {}
    ~TAttempt();
    TAttempt(const TAttempt&) = delete;
    TAttempt& operator=(const TAttempt&) = delete;
    // The device is open and set up: the status turns OK; AOpenedLine is logged unless the last attempt
    // opened it too and then failed the same way.
    void Opened(const std::string& AOpenedLine);
    bool WasOpened() const { return FOpened; }

   private:
    TScannerWorkerThread& FOwner;
    bool FOpened = false;
  };
  // The device went while the attempt ran: ALostLine says so (unless the thread is stopping).
  void DeviceLost(const std::string& ALostLine);
  // The attempt failed with AError while the device is present: AFailureLine (logged once for a failure
  // that repeats), the status shows the reason, and a second's wait before the next attempt.
  void AttemptFailed(const TAttempt& AAttempt, const std::string& AError, const std::string& AFailureLine);

  // Pause before the next attempt when the device is absent or failed.
  static constexpr int kRetryMs = 1000;
  // How long a device that hung up may keep its file before the hang-up counts as a failure.
  static constexpr int kGoingMs = 1000;

  TTcpServerThread& FTcpServer;
  std::atomic<bool> FConnected{false};
  TAttemptLog FAttempts;  // only the worker's thread
};

class TSerialScannerThread : public TScannerWorkerThread {
 public:
  // ATcpServer is not owned and outlives this thread (the main worker stops both, then frees both).
  TSerialScannerThread(const TDeviceConfig& ADeviceConfig, TDunvelAppContext& AContext,
                       TTcpServerThread& ATcpServer);

  // The base document, then "status" ("OK" while the port is open), "tcp_server", "baudrate", "bits",
  // "parity", "stopbits", "softflow", "hardflow".
  nlohmann::ordered_json GetInfoJSON() const override;

 protected:
  void InitializeDevice() override {}
  // One connection attempt: waits a second while the device is absent, else reads and forwards codes
  // until the device goes, a serial error occurs, or the thread is stopped.
  void ProcessDevice() override;

 private:
  void EmitCodes(std::vector<TCodeFramer::TCode>* ACodes);

  const TSerialSettings FSettings;
};

// Shared by the two HID readers: find the device, open it, read what it types until it goes.
class TKeyboardScannerThread : public TScannerWorkerThread {
 public:
  nlohmann::ordered_json GetInfoJSON() const override;

 protected:
  TKeyboardScannerThread(const TDeviceConfig& ADeviceConfig, TDunvelAppContext& AContext,
                         TTcpServerThread& ATcpServer, THidFormat AFormat, THidDirectories ADirectories);

  void InitializeDevice() override {}
  void ProcessDevice() override;
  // The device file to read now; empty when the reader is absent.
  virtual std::string FindDevice() = 0;
  // Members the class adds before "status" in its document.
  virtual void AddIdentity(nlohmann::ordered_json& /*AInfo*/) const {}

  const THidDirectories FDirectories;

 private:
  const THidFormat FFormat;
};

// An HID reader found among the input event devices by its USB vendor and product ids, grabbed so that
// its keys reach nobody else while it is open.
class THidScannerThread : public TKeyboardScannerThread {
 public:
  // Throws std::invalid_argument when vendor_id or product_id is not a hexadecimal 16-bit number.
  THidScannerThread(const TDeviceConfig& ADeviceConfig, TDunvelAppContext& AContext,
                    TTcpServerThread& ATcpServer, THidDirectories ADirectories = THidDirectories());

  uint16_t VendorId() const { return FVendorId; }
  uint16_t ProductId() const { return FProductId; }

 protected:
  // The ids 0:0 (both left at their default) match no reader: a WARN says they are to be set.
  void InitializeDevice() override;
  std::string FindDevice() override;
  void AddIdentity(nlohmann::ordered_json& AInfo) const override;  // "vendor_id", "product_id" as $C2E

 private:
  uint16_t FVendorId = 0;
  uint16_t FProductId = 0;
};

// An HID reader read from the hidraw file named by its device property, its reports laid out as the
// device's report descriptor says.
class THidrawScannerThread : public TKeyboardScannerThread {
 public:
  THidrawScannerThread(const TDeviceConfig& ADeviceConfig, TDunvelAppContext& AContext,
                       TTcpServerThread& ATcpServer, THidDirectories ADirectories = THidDirectories());

 protected:
  std::string FindDevice() override;
};

}  // namespace kovira::dunvel
