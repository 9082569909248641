// The base of every device thread: opens the device once, then runs its unit of work until told to stop,
// and shows each stage in the worker status registry under the device's name.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "dunvel/dunvelconfig.h"
#include "dunvel/dunvelcontext.h"
#include "framework/platform/thread.h"

namespace kovira::dunvel {

class TDeviceWorkerThread : public TThread {
 public:
  // Starts nothing: the creator starts the thread once the whole constructor chain has returned
  // (StartThread), so the body may rely on every field a derived constructor set. AContext is not owned
  // and outlives the thread.
  TDeviceWorkerThread(const TDeviceConfig& ADeviceConfig, TDunvelAppContext& AContext);

  // The device name: the key in the device registry and in the worker status registry.
  const std::string Name;

  // The property AKey (exact), or ADefault when absent; a property written empty answers "".
  std::string GetProperty(const std::string& AKey, const std::string& ADefault = std::string()) const;
  // The property AKey as a decimal 32-bit integer (blanks around it allowed), or ADefault when it is absent
  // or no such number.
  int32_t GetIntProperty(const std::string& AKey, int32_t ADefault) const;
  // Adds ACount to this worker's event total and stamps its last event time.
  void AddEvents(int32_t ACount);
  // What the status shows as the device: key_path for a PRRO, otherwise the device property; "N/A" when
  // the property is absent.
  virtual std::string GetDeviceAddress() const;
  // {"name","type","subtype","properties":{...}} in that order; device classes add members of their own.
  virtual nlohmann::ordered_json GetInfoJSON() const;

  const TDeviceConfig& DeviceConfig() const { return FDeviceConfig; }

 protected:
  // Opens and configures the device; an exception marks the device failed until the service restarts.
  virtual void InitializeDevice() = 0;
  // One unit of work; called again 10 ms after it returns, until the thread is terminated. An exception
  // ends the thread (after FinalizeDevice).
  virtual void ProcessDevice() = 0;
  // Releases the device; runs once when the thread ends, also after a failed or partial InitializeDevice.
  // It must not free what the public operations of the class use while the object exists (API requests
  // may still reach a device whose thread has ended): keep such state until the destructor.
  virtual void FinalizeDevice() {}

  void Execute() override;

  TDunvelAppContext& FContext;  // not owned

 private:
  const TDeviceConfig FDeviceConfig;  // its Properties are shared with the configuration and only read
};

// The kinds of device the API tells apart. Every concrete device class derives from exactly one of them,
// so a route finds out with one cast whether the device named in its path is of its kind, and calls the
// kind's operations without knowing the concrete class.

// Barcode scanners (serial, HID event device, hidraw); the API shows their GetInfoJSON.
class TScannerDevice : public TDeviceWorkerThread {
 public:
  using TDeviceWorkerThread::TDeviceWorkerThread;
};

// A printer's refusal of a job it could never print, or cannot hold now; the message says why and is meant
// for the API's caller.
class TPrintJobRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Receipt printers (text files, ESC/POS).
class TPrinterDevice : public TDeviceWorkerThread {
 public:
  using TDeviceWorkerThread::TDeviceWorkerThread;
  // Queues the receipt job text (JSON) and returns at once; the device's thread prints it. Called by API
  // connection threads, several at a time, also after the thread has ended. Throws TPrintJobRefused
  // instead of accepting a job that would never be printed: the queue is full, the printer failed to
  // open, its thread has ended, or its output (device, folder) cannot take the job now.
  virtual void QueueJob(const std::string& AJob) = 0;
};

// One exchange with the fiscal server: the reply body for the API's client and its HTTP status.
struct TPrroResponse {
  std::string Body;
  int32_t StatusCode = 0;
};

// PRRO fiscal registers.
class TPrroDevice : public TDeviceWorkerThread {
 public:
  using TDeviceWorkerThread::TDeviceWorkerThread;
  // Whether the API client that asked still waits for the answer; an empty one counts as waiting. A
  // request whose client has gone is not sent.
  using TClientWaiting = std::function<bool()>;
  // A query command ("ServerState", "LastShiftTotals", ...) with its fiscal and document numbers (0 where
  // the command has none). Blocks for the whole exchange, retries included.
  virtual TPrroResponse RunFiscalCommand(const std::string& ACommand, int64_t AFiscalNumber,
                                         int64_t ADocumentNumber,
                                         const TClientWaiting& AClientWaiting = {}) = 0;
  // A fiscal document as the client sent it (Base64 text), signed and sent to the fiscal server.
  virtual TPrroResponse PostDocument(const std::string& ABase64Document,
                                     const TClientWaiting& AClientWaiting = {}) = 0;
};

// Scales.
class TScalesDevice : public TDeviceWorkerThread {
 public:
  using TDeviceWorkerThread::TDeviceWorkerThread;
  // The weight text, or "timeout" when the scales gave none within their time-out. Blocks until then.
  virtual std::string GetWeight() = 0;
};

}  // namespace kovira::dunvel
