#include "framework/mainworker.h"

#include <exception>
#include <stdexcept>
#include <thread>

#include "framework/basethreadapi.h"
#include "framework/logger.h"

namespace kovira {

bool TMainWorker::WaitStarted() {
  TMutexLock guard(FStartLock);
  FStartDone.Wait(FStartLock, [this] {
    FStartLock.AssertHeld();
    return FStartKnown;
  });
  return FStarted;
}

void TMainWorker::ReportStart(bool AStarted) {
  TMutexLock guard(FStartLock);
  FStartKnown = true;
  FStarted = AStarted;
  FStartDone.NotifyAll();
}

void WaitUntilListening(const TBaseApiThread& AApi, std::chrono::milliseconds ATimeout) {
  const auto deadline = std::chrono::steady_clock::now() + ATimeout;
  while (AApi.ActivePort() == 0) {
    if (AApi.Finished()) throw std::runtime_error("the HTTP server is not listening");
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("the HTTP server did not start listening in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void TMainWorker::Execute() {
  FLogger->Log(llInfo, FTexts.Starting);
  // How many steps have something to stop: the one that failed may have built part of its worker.
  std::size_t built = 0;
  bool started = true;
  for (const TWorkerStep& step : FSteps) {
    ++built;
    try {
      step.Start();
    } catch (const std::exception& e) {
      FLogger->LogFmt(llError, "Worker start-up failed (%s): %s", step.Name, std::string(e.what()));
      started = false;
    } catch (...) {
      FLogger->LogFmt(llError, "Worker start-up failed (%s): %s", step.Name, "unknown error");
      started = false;
    }
    if (!started) break;
  }

  if (started) {
    // The service's start waits for this before it reports success; the stop is what follows.
    ReportStart(true);
    while (!Terminated()) SleepFor(1000);
  }

  // Every worker is asked to stop before any is waited for: a worker later in the order may be inside a
  // request that waits on one earlier in it, and would otherwise hold its own stop until that wait ends.
  try {
    for (std::size_t i = built; i-- > 0;)
      if (FSteps[i].Interrupt) FSteps[i].Interrupt();
    for (std::size_t i = built; i-- > 0;)
      if (FSteps[i].Stop) FSteps[i].Stop();
  } catch (...) {
    // The service's start must not wait for an answer that never comes.
    if (!started) ReportStart(false);
    throw;
  }
  FLogger->Log(llInfo, FTexts.Finished);
  // A failed start is reported only once everything built has stopped, so the process that exits on it
  // leaves nothing running.
  if (!started) ReportStart(false);
}

}  // namespace kovira
