// Receipt printers: the text-file printer (one file per job in a folder, or the log) and the ESC/POS
// printer (one block of bytes per job to a device file). Both take receipt jobs from API requests into a
// bounded queue and print them one at a time, in order, on their own thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "dunvel/devices/deviceworkers.h"
#include "dunvel/devices/escpos.h"
#include "framework/base/mutex.h"
#include "framework/base/strutils.h"

namespace kovira::dunvel {

// The jobs waiting for one printer, oldest first. Bounded in number and in bytes, so that a flood of jobs
// or a printer that has stopped cannot take the service's memory; the bound is about half a minute of
// printing, far more than a till sends.
class TPrintJobQueue {
 public:
  static constexpr std::size_t kMaxJobs = 256;
  static constexpr std::size_t kMaxBytes = 64u * 1024u * 1024u;

  explicit TPrintJobQueue(std::string APrinterName) : FPrinterName(std::move(APrinterName)) {}

  // Appends AJob. Throws TPrintJobRefused when the queue is closed or full.
  void Push(std::string AJob) EXCLUDES(FLock);
  // Takes the oldest job; nullopt when none waits.
  std::optional<std::string> Pop() EXCLUDES(FLock);
  // Refuses every later job with AReason (shown to the caller), and hands over the jobs still waiting,
  // oldest first.
  std::deque<std::string> Close(const std::string& AReason) EXCLUDES(FLock);

 private:
  const std::string FPrinterName;
  TMutex FLock;
  std::deque<std::string> FJobs GUARDED_BY(FLock);
  std::size_t FBytes GUARDED_BY(FLock) = 0;
  std::optional<std::string> FClosedReason GUARDED_BY(FLock);
};

// What both printers share: the queue, the printing loop, the width setting.
class TReceiptPrinterThread : public TPrinterDevice {
 public:
  TReceiptPrinterThread(const TDeviceConfig& ADeviceConfig, TDunvelAppContext& AContext);

  // Queues the job and counts it as one event of the worker. Accepted while the printer is starting or
  // running; refused (TPrintJobRefused) when the queue is full, the printer failed to open, or its
  // thread has ended. The queue lives as long as the object, so a late call never reaches freed memory.
  void QueueJob(const std::string& AJob) override;

  // Also starts the stop's budget for the jobs still to print.
  void Terminate() override;
  static constexpr int kStopBudgetMs = 5000;
  static constexpr int kStopIdleMs = 1000;

 protected:
  // Reads the printer's settings. A failure closes the queue with the reason, so that jobs sent to a
  // printer that will never print are refused instead of answered "queued".
  void InitializeDevice() final;
  // Prints at most one job, then pauses 100 ms: one job at a time, in the order queued, a failing job
  // logged with LoopErrorFormat and not retried.
  void ProcessDevice() final;
  // Refuses later jobs and prints the ones still waiting: each was answered "Job queued". The stop gives
  // them kStopBudgetMs; what a device cannot take in that time is given up with an ERROR line naming how
  // many jobs were not printed.
  void FinalizeDevice() override;

  // While the printer stops, a job goes on printing as long as its device takes bytes, within the stop's
  // budget: true once the device has taken nothing for kStopIdleMs, or the budget is spent. Always false
  // while the printer runs (a busy device is then waited for as long as its own time-out says).
  bool StopWriting(int AIdleMs) const;

  virtual void InitializePrinter() = 0;
  // Prints one job; an exception is logged by ProcessDevice.
  virtual void OutputJob(const std::string& AJob) = 0;
  // "...%s...%s" with the printer's name and the error's message.
  virtual TFormatString<std::string, std::string> LoopErrorFormat() const = 0;

  // The width property: 40 when missing or not a number; a width outside 1..kMaxWidth cannot be printed
  // (no byte fits a line, or a separator alone would take megabytes), so it is 40 with a WARN line.
  int ReadWidth() const;
  static constexpr int kDefaultWidth = 40;
  static constexpr int kMaxWidth = 1024;

 private:
  // Prints one job; a failure is logged and the job not retried.
  void PrintJob(const std::string& AJob);
  bool StopBudgetSpent() const;

  TPrintJobQueue FJobs;
  // When the stop was asked for (steady clock, nanoseconds), 0 while the printer runs.
  std::atomic<int64_t> FStopAt{0};
};

// The text-file printer: each job becomes plain text lines, saved as print_yyyymmdd_hhnnss_zzz.txt in
// target_dir, or written to the log when target_dir is empty.
class TDummyPrinterThread : public TReceiptPrinterThread {
 public:
  using TReceiptPrinterThread::TReceiptPrinterThread;
  // The text of one job with this printer's width. REQUIRES: the printer has been initialised.
  std::string FormatJob(const std::string& AJob) const;

 protected:
  void InitializePrinter() override;
  void OutputJob(const std::string& AJob) override;
  TFormatString<std::string, std::string> LoopErrorFormat() const override {
    return "Error in dummy printer loop for %s: %s";
  }

 private:
  // Set by InitializePrinter on the printer's thread, read only there afterwards.
  std::string FTargetDir;
  int FWidth = kDefaultWidth;
};

// The ESC/POS printer: each job becomes one ESC/POS byte string, written to the device file (which must
// exist: a printer port, a named pipe) opened for that job alone.
class TEscposPrinterThread : public TReceiptPrinterThread {
 public:
  using TReceiptPrinterThread::TReceiptPrinterThread;
  // The bytes of one job with this printer's settings. REQUIRES: the printer has been initialised.
  TEscposOutput RenderEscPos(const std::string& AJob) const;

  // How long a device may take no bytes before the job is given up.
  static constexpr int kWriteIdleTimeoutMs = 30000;

 protected:
  void InitializePrinter() override;
  void OutputJob(const std::string& AJob) override;
  TFormatString<std::string, std::string> LoopErrorFormat() const override {
    return "Error in ESC/POS printer loop for %s: %s";
  }

 private:
  // Set by InitializePrinter on the printer's thread, read only there afterwards.
  std::string FDevice;
  TEscposSettings FSettings;
};

}  // namespace kovira::dunvel
