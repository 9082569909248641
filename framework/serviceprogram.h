// The start-up and daemon pattern every program follows; each program supplies its values and classes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "framework/baseconfig.h"
#include "framework/mainworker.h"
#include "framework/platform/servicerunner.h"
#include "framework/platform/thread.h"

namespace kovira {

// The service class: Start creates the program's main worker and answers whether its workers started; Stop
// ends it and waits for its ordered stop.
class TBaseDaemon : public TServiceDaemon {
 public:
  struct TTexts {
    std::string Starting;  // DEBUG, "Starting Tervik daemon"
    std::string Stopped;   // INFO, "Tervik daemon stopped"
    std::string ShutDown;  // INFO, "Tervik daemon shut down"
  };

  explicit TBaseDaemon(TTexts ATexts) : FTexts(std::move(ATexts)) {}
  ~TBaseDaemon() override;

  bool Start() override;
  bool Stop() override;
  bool ShutDown() override;

 protected:
  // A new, not yet started main worker; Start starts it once it is fully built and waits for its
  // workers to start, so a failed start-up fails the service's start.
  virtual std::unique_ptr<TMainWorker> CreateWorker() = 0;

 private:
  TTexts FTexts;
  std::unique_ptr<TMainWorker> FWorker;  // touched only by the service runner's thread
};

struct TProgramDefinition {
  TServiceDefinition Service;
  // The program's Config accessor: finds or creates its INI file on first use.
  std::function<TBaseConfig&()> Config;
  // The program's own start-up line, logged right after the logger exists (may be empty).
  std::function<void()> LogStartup;
  // Called right before the service framework takes over (the program registers its service).
  std::function<void()> RegisterService;
};

// The main program body: version request, configuration, logger, start-up line, socket start-up, then
// the service framework's command line. Answers the process exit code.
int RunProgram(const TProgramDefinition& AProgram, TServiceDaemon& ADaemon, int AArgc, char** AArgv);

}  // namespace kovira
