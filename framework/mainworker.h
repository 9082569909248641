// The main worker every program runs: builds its workers in order, starts them, waits for the service to
// stop, and stops them again in reverse order. One start-up failure policy for all programs: a step that
// fails is logged, what was built is stopped, and the service's start reports the failure, so the
// process exits non-zero and the service manager's restart applies.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "framework/base/mutex.h"
#include "framework/platform/thread.h"

namespace kovira {

class TBaseApiThread;

// One worker of a program as the main worker handles it.
struct TWorkerStep {
  std::string Name;  // as the start-up failure line names it
  // Builds and starts the worker; throws when it cannot.
  std::function<void()> Start;
  // Asks the worker to stop without waiting for it, so that a request it holds ends before the steps
  // after it are stopped (a database attachment aborted, a device told to end its waits). May be empty.
  std::function<void()> Interrupt;
  // Stops, joins and frees the worker within its own bounded stop. May be empty.
  std::function<void()> Stop;
};

class TMainWorker : public TThread {
 public:
  struct TTexts {
    std::string Starting;  // INFO, first line of the thread
    std::string Finished;  // INFO, after every worker has been stopped
  };

  // Blocks until every step has started, or one failed and what was built has been stopped again;
  // answers whether all started. Bounded by the steps' own start-ups.
  bool WaitStarted() EXCLUDES(FStartLock);

 protected:
  explicit TMainWorker(TTexts ATexts) : FTexts(std::move(ATexts)) {}

  // Called by the derived constructor, in start order. Interrupt and Stop run even when the step's Start
  // threw part way, so each copes with a half-built worker.
  void AddStep(TWorkerStep AStep) { FSteps.push_back(std::move(AStep)); }

  void Execute() final;

 private:
  void ReportStart(bool AStarted) EXCLUDES(FStartLock);

  const TTexts FTexts;
  std::vector<TWorkerStep> FSteps;  // filled before the thread starts, then read by it only

  TMutex FStartLock;
  TCondVar FStartDone;
  bool FStartKnown GUARDED_BY(FStartLock) = false;
  bool FStarted GUARDED_BY(FStartLock) = false;
};

// For an API step's Start: waits until the started API thread listens. Throws when its thread ended without
// (its port taken: it has logged why) or has not listened within ATimeout, so that a service without its
// API fails its start instead of running on unreachable.
void WaitUntilListening(const TBaseApiThread& AApi,
                        std::chrono::milliseconds ATimeout = std::chrono::seconds(10));

}  // namespace kovira
