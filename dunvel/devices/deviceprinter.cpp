#include "dunvel/devices/deviceprinter.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "dunvel/devices/receiptjob.h"
#include "framework/base/strutils.h"
#include "framework/logger.h"
#include "framework/platform/devicefile.h"
#include "framework/platform/freememory.h"
#include "framework/platform/paths.h"

namespace kovira::dunvel {

// ---- the queue ----

void TPrintJobQueue::Push(std::string AJob, std::uint64_t ARoom) {
  TMutexLock guard(FLock);
  if (FClosedReason) throw TPrintJobRefused(*FClosedReason);
  if (FJobs.size() >= kMaxJobs || AJob.size() > kMaxBytes - FBytes)
    throw TPrintJobRefused(
        Format("Printer %s has too many jobs waiting (%d jobs, %lld bytes); try again later", FPrinterName,
               static_cast<int>(FJobs.size()), static_cast<long long>(FBytes)));
  FBytes += AJob.size();
  FJobs.push_back({std::move(AJob), ARoom});
}

std::optional<std::string> TPrintJobQueue::Pop(std::uint64_t* ARoom) {
  TMutexLock guard(FLock);
  if (FJobs.empty()) return std::nullopt;
  TJob job = std::move(FJobs.front());
  FJobs.pop_front();
  FBytes -= job.Text.size();
  if (ARoom) *ARoom = job.Room;
  return std::move(job.Text);
}

std::deque<std::string> TPrintJobQueue::Close(const std::string& AReason) {
  std::deque<std::string> waiting;
  TMutexLock guard(FLock);
  if (!FClosedReason) FClosedReason = AReason;
  for (TJob& job : FJobs) waiting.push_back(std::move(job.Text));
  FJobs.clear();
  FBytes = 0;
  return waiting;
}

// ---- what both printers share ----

TReceiptPrinterThread::TReceiptPrinterThread(const TDeviceConfig& ADeviceConfig, TDunvelAppContext& AContext)
    : TPrinterDevice(ADeviceConfig, AContext), FJobs(ADeviceConfig.Name) {}

void TReceiptPrinterThread::QueueJob(const std::string& AJob) {
  bool running = false;
  {
    TMutexLock guard(FStateLock);
    running = FRunning;
  }
  // Tried for every job, not only while the output is known to fail: a job answered "Job queued" must
  // have an output that takes it, and a printer switched back on takes the very next job.
  std::uint64_t room = 0;
  if (running) {
    // Promised before the output is asked, so that jobs accepted side by side count each other; a job
    // that keeps nothing on its output (a device, the log) promises nothing.
    room = OutputRoom(AJob);
    const TRoom promised = room > 0 ? Promise(room) : TRoom();
    if (std::string problem = OutputProblem(AJob, promised); !problem.empty()) {
      if (room > 0) ReleaseRoom(room);
      OutputFailed(problem);
      throw TPrintJobRefused(Format("Printer %s is not working: %s", Name, problem));
    }
  }
  try {
    FJobs.Push(AJob, room);
  } catch (...) {
    if (room > 0) ReleaseRoom(room);
    throw;
  }
  AddEvents(1);
}

TReceiptPrinterThread::TRoom TReceiptPrinterThread::Promise(std::uint64_t ARoom) {
  TMutexLock guard(FStateLock);
  FPromised.Bytes += ARoom;
  FPromised.Files += 1;
  return FPromised;
}

void TReceiptPrinterThread::ReleaseRoom(std::uint64_t ARoom) {
  TMutexLock guard(FStateLock);
  FPromised.Bytes -= std::min(ARoom, FPromised.Bytes);
  if (FPromised.Files > 0) FPromised.Files -= 1;
}

void TReceiptPrinterThread::OutputFailed(const std::string& AReason) {
  bool first = false;
  {
    TMutexLock guard(FStateLock);
    if (!FRunning) return;
    first = FFailure.empty();
    FFailure = AReason;
    // Set each time: the base sets OK "Running" once the printer has started, maybe after a first refusal.
    FContext.SetWorkerStatus(Name, stError, AReason);
  }
  // One line when the printer stops printing; every failed job has its own line already.
  if (first) FLogger->LogFmt(llError, "Printer %s cannot print: %s", Name, AReason);
}

void TReceiptPrinterThread::OutputWorks() {
  {
    TMutexLock guard(FStateLock);
    if (FFailure.empty()) return;
    FFailure.clear();
    if (FRunning) FContext.SetWorkerStatus(Name, stOK, "Running");
  }
  FLogger->LogFmt(llInfo, "Printer %s prints again", Name);
}

void TReceiptPrinterThread::InitializeDevice() {
  try {
    InitializePrinter();
  } catch (const std::exception& e) {
    std::size_t discarded =
        FJobs.Close(Format("Printer %s is not working: %s", Name, std::string(e.what()))).size();
    if (discarded > 0)
      FLogger->LogFmt(llWarn, "Printer %s discarded %d waiting jobs", Name, static_cast<int>(discarded));
    throw;
  }
  TMutexLock guard(FStateLock);
  FRunning = true;
}

void TReceiptPrinterThread::PrintJob(const std::string& AJob) {
  if (AJob.empty()) return;
  std::string failure;
  try {
    failure = OutputJob(AJob);
  } catch (const std::exception& e) {
    FLogger->LogFmt(llError, LoopErrorFormat(), Name, std::string(e.what()));
    return;
  }
  if (failure.empty()) {
    OutputWorks();
  } else {
    OutputFailed(failure);
  }
}

void TReceiptPrinterThread::ProcessDevice() {
  std::size_t printed = 0;
  std::uint64_t room = 0;
  if (std::optional<std::string> job = FJobs.Pop(&room)) {
    PrintJob(*job);
    printed = job->size();
    if (room > 0) ReleaseRoom(room);
  }
  // The job and its tree are freed; a large one would otherwise keep the process at its size.
  ReturnFreeMemoryAfter(printed);
  SleepFor(100);
}

void TReceiptPrinterThread::FinalizeDevice() {
  {
    TMutexLock guard(FStateLock);
    FRunning = false;
  }
  std::deque<std::string> waiting = FJobs.Close(Format("Printer %s has stopped", Name));
  std::size_t printed = 0;
  for (; printed < waiting.size() && !StopBudgetSpent(); ++printed) PrintJob(waiting[printed]);
  if (printed < waiting.size())
    FLogger->LogFmt(llError, "Printer %s stopped before it could print %d queued jobs", Name,
                    static_cast<int>(waiting.size() - printed));
}

namespace {
int64_t SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

void TReceiptPrinterThread::Terminate() {
  int64_t running = 0;
  FStopAt.compare_exchange_strong(running, SteadyNanoseconds(), std::memory_order_acq_rel);
  TPrinterDevice::Terminate();
}

bool TReceiptPrinterThread::StopBudgetSpent() const {
  int64_t stopAt = FStopAt.load(std::memory_order_acquire);
  return stopAt != 0 && SteadyNanoseconds() - stopAt >= int64_t{kStopBudgetMs} * 1000000;
}

bool TReceiptPrinterThread::StopWriting(int AIdleMs) const {
  return Terminated() && (AIdleMs >= kStopIdleMs || StopBudgetSpent());
}

int TReceiptPrinterThread::ReadWidth() const {
  std::optional<int> width = ParseInt32(GetProperty("width"));
  if (!width) return kDefaultWidth;
  if (*width < 1 || *width > kMaxWidth) {
    FLogger->LogFmt(llWarn, "Printer %s: width %d cannot be printed (1 to %d); using %d", Name, *width,
                    kMaxWidth, kDefaultWidth);
    return kDefaultWidth;
  }
  return *width;
}

// ---- text-file printer ----

namespace {

// "yyyymmdd_hhnnss_zzz" in local time.
std::string FileTimeStamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  long long milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  return Format("%04d%02d%02d_%02d%02d%02d_%03d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(milliseconds));
}

}  // namespace

void TDummyPrinterThread::InitializePrinter() {
  FTargetDir = GetProperty("target_dir");
  if (!FTargetDir.empty()) {
    std::error_code error;
    std::filesystem::create_directories(FTargetDir, error);
    // Not fatal (the folder may appear later), but the reason belongs in the log before jobs fail.
    if (error)
      FLogger->LogFmt(llWarn, "Dummy printer %s cannot create its target folder %s: %s", Name, FTargetDir,
                      error.message());
  }
  FWidth = ReadWidth();
  FLogger->LogFmt(llDebug, "Initializing dummy printer %s. Target dir: %s, Width: %d", Name, FTargetDir,
                  FWidth);
}

std::string TDummyPrinterThread::FormatJob(const std::string& AJob) const {
  return FormatReceiptText(AJob, FWidth);
}

std::string TDummyPrinterThread::TargetDirProblem() const {
  std::error_code error;
  if (std::filesystem::is_directory(FTargetDir, error)) return std::string();
  // Removed after the start (a clean-up, an unmounted disk): made again as at the start.
  if (std::filesystem::create_directories(FTargetDir, error) && !error) {
    FLogger->LogFmt(llWarn, "Dummy printer %s made its target folder %s again", Name, FTargetDir);
    return std::string();
  }
  std::error_code again;
  if (std::filesystem::is_directory(FTargetDir, again))
    return std::string();  // made by another thread meanwhile
  return Format("Cannot create folder %s: %s", FTargetDir,
                error ? error.message() : std::string("a file of that name is in the way"));
}

std::uint64_t TDummyPrinterThread::OutputRoom(const std::string& AJob) const {
  if (FTargetDir.empty()) return 0;   // the log
  return FormatJob(AJob).size() + 2;  // the text as it will be written, its last line end included
}

std::string TDummyPrinterThread::OutputProblem(const std::string&, const TRoom& APromised) {
  if (FTargetDir.empty()) return std::string();  // the log takes every job
  if (std::string problem = TargetDirProblem(); !problem.empty()) return problem;
  if (std::string problem = FolderWriteProblem(FTargetDir, APromised.Bytes, APromised.Files);
      !problem.empty())
    return Format("Cannot write into folder %s: %s", FTargetDir, problem);
  return std::string();
}

std::string TDummyPrinterThread::OutputJob(const std::string& AJob) {
  std::vector<std::string> problems;
  std::string text = FormatReceiptText(AJob, FWidth, &problems);
  for (const std::string& problem : problems) FLogger->LogFmt(llError, "Dummy printer %s %s", Name, problem);
  if (FTargetDir.empty()) {
    FLogger->LogFmt(llInfo, "Dummy printer %s (no target_dir):\n%s", Name, ReceiptTextForLog(text));
    return std::string();
  }
  const auto fail = [&](const std::string& AReason) {
    FLogger->LogFmt(llError, LoopErrorFormat(), Name, AReason);
    return AReason;
  };
  if (std::string problem = TargetDirProblem(); !problem.empty()) return fail(problem);
  if (!text.empty() && text.back() != '\n') text += "\r\n";  // every line of the file ends in CR LF
  const std::string stem = IncludeTrailingPathDelimiter(FTargetDir) + "print_" + FileTimeStamp();
  // Two printers sharing a folder, or a clock set back, can meet an existing name: a receipt never
  // replaces another one, it takes the next free name instead.
  for (int attempt = 1; attempt <= 100; ++attempt) {
    std::string fileName = stem;
    if (attempt > 1) {
      fileName += '_';
      fileName += std::to_string(attempt);
    }
    fileName += ".txt";
    std::string error;
    switch (WriteNewFile(fileName, text, &error)) {
      case TNewFileResult::nfCreated:
        FLogger->LogFmt(llInfo, "Dummy printer %s saved job to %s", Name, fileName);
        return std::string();
      case TNewFileResult::nfFailed:
        // Nothing of the receipt is left in the folder: half a receipt would pass for a whole one.
        return fail("Cannot write " + fileName + ": " + error);
      case TNewFileResult::nfExists:
        break;
    }
  }
  return fail("Cannot write " + stem + ".txt: every name for that moment is taken");
}

// ---- ESC/POS printer ----

void TEscposPrinterThread::InitializePrinter() {
  FDevice = GetProperty("device");
  if (FDevice.empty()) throw std::runtime_error("Required property \"device\" not found in config");
  FSettings.Width = ReadWidth();
  FSettings.CodePage = GetProperty("codepage");
  FSettings.SoftRender = GetProperty("softrender") == "true";
  FLogger->LogFmt(llDebug,
                  "Initializing ESC/POS printer %s. Device: %s, Width: %d, Codepage: %s, Softrender: %s",
                  Name, FDevice, FSettings.Width, FSettings.CodePage, FSettings.SoftRender ? "on" : "off");
}

TEscposOutput TEscposPrinterThread::RenderEscPos(const std::string& AJob) const {
  return dunvel::RenderEscPos(AJob, FSettings);
}

void TEscposPrinterThread::BeginDeviceUse() {
  TMutexLock guard(FDeviceLock);
  // A try is one open and one close, neither of which waits; the bound only keeps a driver that does
  // wait in open from holding the printer.
  FTriesDone.WaitFor(FDeviceLock, std::chrono::seconds(1), [this] {
    FDeviceLock.AssertHeld();
    return FTries == 0;
  });
  FDeviceInUse = true;
}

void TEscposPrinterThread::EndDeviceUse() {
  TMutexLock guard(FDeviceLock);
  FDeviceInUse = false;
}

void TEscposPrinterThread::CloseHeldPipes() {
  int held = -1;
  {
    TMutexLock guard(FDeviceLock);
    std::swap(held, FHeldPipe);
  }
  if (held >= 0) ::close(held);
}

TEscposPrinterThread::~TEscposPrinterThread() { CloseHeldPipes(); }

void TEscposPrinterThread::FinalizeDevice() {
  TReceiptPrinterThread::FinalizeDevice();
  CloseHeldPipes();
}

std::string TEscposPrinterThread::OutputProblem(const std::string&, const TRoom&) {
  {
    TMutexLock guard(FDeviceLock);
    if (FDeviceInUse) return std::string();  // the printer's thread has it: it is there
    ++FTries;
  }
  int heldPipe = -1;
  std::string problem = DeviceOpenProblem(FDevice, &heldPipe);
  {
    TMutexLock guard(FDeviceLock);
    if (heldPipe >= 0 && FHeldPipe < 0) std::swap(heldPipe, FHeldPipe);
    if (--FTries == 0) FTriesDone.NotifyAll();
  }
  if (heldPipe >= 0) ::close(heldPipe);  // another try's handle already keeps the pipe going
  if (problem.empty()) return problem;
  return Format("Cannot open device %s: %s", FDevice, problem);
}

std::string TEscposPrinterThread::OutputJob(const std::string& AJob) {
  TEscposOutput output = RenderEscPos(AJob);
  for (const std::string& problem : output.Problems)
    FLogger->LogFmt(llError, "ESC/POS printer %s %s", Name, problem);

  BeginDeviceUse();
  struct TEnd {
    TEscposPrinterThread& Printer;
    ~TEnd() { Printer.EndDeviceUse(); }
  } end{*this};
  TDeviceFile device;
  std::string reason;
  const bool opened = device.Open(FDevice, &reason);
  // The pipe is open for this job now (or will not be): the tries' handles are no longer needed to keep
  // its reader's input going.
  CloseHeldPipes();
  if (!opened) {
    FLogger->LogFmt(llError, "ESC/POS printer %s failed to open device %s", Name, FDevice);
    FLogger->LogFmt(llDebug, "ESC/POS printer %s: %s: %s", Name, FDevice, reason);
    return Format("Cannot open device %s: %s", FDevice, reason);
  }
  try {
    device.WriteAll(output.Bytes, kWriteIdleTimeoutMs, [this](int AIdleMs) { return StopWriting(AIdleMs); });
    FLogger->LogFmt(llDebug, "ESC/POS printer %s sent %d bytes to %s", Name,
                    static_cast<int>(output.Bytes.size()), FDevice);
  } catch (const std::exception& e) {
    FLogger->LogFmt(llError, "ESC/POS printer %s error: %s", Name, std::string(e.what()));
    return Format("Cannot write to device %s: %s", FDevice, std::string(e.what()));
  }
  return std::string();
}

}  // namespace kovira::dunvel
