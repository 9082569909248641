// Receipt printers: the text-file printer (one file per job in a folder, or the log) and the ESC/POS
// printer (one block of bytes per job to a device file). Both take receipt jobs from API requests into a
// bounded queue and print them one at a time, in order, on their own thread. A printer whose output fails
// says so in its status until a job prints again, and refuses jobs its output cannot take.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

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

  // Appends AJob, with the room on its output promised to it (handed back by Pop). Throws
  // TPrintJobRefused when the queue is closed or full.
  void Push(std::string AJob, std::uint64_t ARoom = 0) EXCLUDES(FLock);
  // Takes the oldest job, and its room into *ARoom when given; nullopt when none waits.
  std::optional<std::string> Pop(std::uint64_t* ARoom = nullptr) EXCLUDES(FLock);
  // Refuses every later job with AReason (shown to the caller), and hands over the jobs still waiting,
  // oldest first.
  std::deque<std::string> Close(const std::string& AReason) EXCLUDES(FLock);

 private:
  struct TJob {
    std::string Text;
    std::uint64_t Room = 0;
  };
  const std::string FPrinterName;
  TMutex FLock;
  std::deque<TJob> FJobs GUARDED_BY(FLock);
  std::size_t FBytes GUARDED_BY(FLock) = 0;
  std::optional<std::string> FClosedReason GUARDED_BY(FLock);
};

// What both printers share: the queue, the printing loop, the width setting.
class TReceiptPrinterThread : public TPrinterDevice {
 public:
  TReceiptPrinterThread(const TDeviceConfig& ADeviceConfig, TDunvelAppContext& AContext);

  // Queues the job and counts it as one event of the worker. Accepted while the printer is starting or
  // running; refused (TPrintJobRefused) when the queue is full, the printer failed to open, its thread
  // has ended, or its output cannot take the job now (tried anew for every job, so a printer switched
  // back on takes the next one; a refusal also sets the status to Error with the reason). The queue
  // lives as long as the object, so a late call never reaches freed memory.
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
  // logged and not retried. A job whose output fails sets the status to Error with the reason; the next
  // job that prints sets it back to OK "Running".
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
  // Prints one job: "" when it was printed, else the reason its output failed (for the status; the
  // printer's own ERROR line is logged already). A job that cannot be read throws instead, which
  // ProcessDevice logs with LoopErrorFormat; that says nothing of the output and leaves the status alone.
  virtual std::string OutputJob(const std::string& AJob) = 0;
  // What the jobs accepted and not printed yet will take on the output: bytes, and one file each.
  struct TRoom {
    std::uint64_t Bytes = 0;
    std::uint64_t Files = 0;
  };
  // The bytes AJob will take on the output, 0 where the output keeps nothing (a device, the log). Only
  // once InitializePrinter has run.
  virtual std::uint64_t OutputRoom(const std::string& /*AJob*/) const { return 0; }
  // Why the output cannot take AJob now, "" when it can: the device does not open, the folder cannot be
  // had or has no room for APromised (AJob's room and that of every job accepted before it and not yet
  // printed, also of jobs being accepted at the same moment). Called for each new job on API connection
  // threads, side by side with the printer's own thread and only once InitializePrinter has run; it must
  // answer without waiting on the device.
  virtual std::string OutputProblem(const std::string& AJob, const TRoom& APromised) = 0;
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
  // The output failed (AReason) or works again: the status follows, with one log line at each change.
  void OutputFailed(const std::string& AReason) EXCLUDES(FStateLock);
  void OutputWorks() EXCLUDES(FStateLock);
  // A job's room (above 0) is promised from its acceptance until it is printed or fails.
  TRoom Promise(std::uint64_t ARoom) EXCLUDES(FStateLock);
  void ReleaseRoom(std::uint64_t ARoom) EXCLUDES(FStateLock);

  TPrintJobQueue FJobs;
  TMutex FStateLock;
  // Set once the printer's settings are read and cleared when it stops: only in between are new jobs
  // tried against the output, and may a job's outcome change the status, which the base owns otherwise.
  bool FRunning GUARDED_BY(FStateLock) = false;
  // Why the output failed last, "" while it works.
  std::string FFailure GUARDED_BY(FStateLock);
  // The room promised to jobs accepted (or being accepted) while running and not printed yet: a burst of
  // receipts from several tills must not be answered "Job queued" for more than the disk can take.
  TRoom FPromised GUARDED_BY(FStateLock);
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
  std::string OutputJob(const std::string& AJob) override;
  // The size of AJob's file when a folder is set.
  std::uint64_t OutputRoom(const std::string& AJob) const override;
  // The folder can be had (made again when it went) and written, with room for the files promised.
  std::string OutputProblem(const std::string& AJob, const TRoom& APromised) override;
  TFormatString<std::string, std::string> LoopErrorFormat() const override {
    return "Error in dummy printer loop for %s: %s";
  }

 private:
  // "" when the target folder is there, made again (with a WARN line) when it was removed; else why not.
  std::string TargetDirProblem() const;

  // Set by InitializePrinter on the printer's thread before the printer runs, only read afterwards.
  std::string FTargetDir;
  int FWidth = kDefaultWidth;
};

// The ESC/POS printer: each job becomes one ESC/POS byte string, written to the device file (which must
// exist: a printer port, a named pipe) opened for that job alone.
class TEscposPrinterThread : public TReceiptPrinterThread {
 public:
  using TReceiptPrinterThread::TReceiptPrinterThread;
  ~TEscposPrinterThread() override;  // closes a pipe held by a try that came as the printer stopped
  // The bytes of one job with this printer's settings. REQUIRES: the printer has been initialised.
  TEscposOutput RenderEscPos(const std::string& AJob) const;

  // How long a device may take no bytes before the job is given up.
  static constexpr int kWriteIdleTimeoutMs = 30000;

 protected:
  void InitializePrinter() override;
  std::string OutputJob(const std::string& AJob) override;
  // The device opens for writing now (not tried while the printer's own thread has it open: a port that
  // admits one opener at a time would then refuse that thread). A named pipe tried so stays open until the
  // printer's thread has opened it for its next job: closed at once, it would show the pipe's reader (a
  // forwarder that takes each job up to the end of its input) an empty job, and one that opens the pipe
  // again after each could then miss the job that follows.
  std::string OutputProblem(const std::string& AJob, const TRoom& APromised) override;
  // Also closes the named pipes still held from tries.
  void FinalizeDevice() override;
  TFormatString<std::string, std::string> LoopErrorFormat() const override {
    return "Error in ESC/POS printer loop for %s: %s";
  }

 private:
  // The printer's thread takes the device for one job: it waits for tries under way (each one an open
  // and a close that do not wait) and keeps new ones away until it ends.
  void BeginDeviceUse() EXCLUDES(FDeviceLock);
  void EndDeviceUse() EXCLUDES(FDeviceLock);
  // Closes the named pipe held from tries.
  void CloseHeldPipes() EXCLUDES(FDeviceLock);

  // Set by InitializePrinter on the printer's thread before the printer runs, only read afterwards.
  std::string FDevice;
  TEscposSettings FSettings;

  TMutex FDeviceLock;
  bool FDeviceInUse GUARDED_BY(FDeviceLock) = false;  // the printer's thread has the device
  int FTries GUARDED_BY(FDeviceLock) = 0;             // API threads trying whether it opens
  TCondVar FTriesDone;
  // A handle of the named pipe from a try, or -1. One is enough to keep its reader's input going; a flood of
  // requests must not pile up a handle each.
  int FHeldPipe GUARDED_BY(FDeviceLock) = -1;
};

}  // namespace kovira::dunvel
