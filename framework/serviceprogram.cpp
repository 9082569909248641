#include "framework/serviceprogram.h"

#include <unistd.h>

#include <cstdio>
#include <exception>

#include "framework/appversion.h"
#include "framework/logger.h"
#include "framework/platform/sockets.h"

namespace kovira {

TBaseDaemon::~TBaseDaemon() {
  if (FWorker) {
    FWorker->Terminate();
    FWorker->WaitFor();
  }
}

bool TBaseDaemon::Start() {
  try {
    FLogger->Log(llDebug, FTexts.Starting);
    FWorker = CreateWorker();
    FWorker->Start();
    // The worker has logged why and stopped what it built; the runner then stops the service and the
    // process exits non-zero.
    if (!FWorker->WaitStarted()) return false;
    FLogger->LogFmt(llInfo, "Daemon started, PID=%d", static_cast<int>(::getpid()));
    return true;
  } catch (const std::exception& e) {
    FLogger->LogFmt(llError, "Staring daemon error: %s", std::string(e.what()));
    return false;
  }
}

bool TBaseDaemon::Stop() {
  if (FWorker) {
    FWorker->Terminate();
    FWorker->WaitFor();
    FWorker.reset();
  }
  FLogger->Log(llInfo, FTexts.Stopped);
  return true;
}

bool TBaseDaemon::ShutDown() {
  bool result = Stop();
  FLogger->Log(llInfo, FTexts.ShutDown);
  return result;
}

int RunProgram(const TProgramDefinition& AProgram, TServiceDaemon& ADaemon, int AArgc, char** AArgv) {
  // Before anything can start a thread: every thread then leaves SIGTERM and SIGINT to the runner.
  PrepareServiceSignals();
  LoadAppVersion();
  for (int i = 1; i < AArgc; ++i) {
    std::string arg = AArgv[i];
    if (arg == "--version" || arg == "-v") {
      std::printf("%s\n", AppVersion.c_str());
      return 0;
    }
  }

  TBaseConfig& config = AProgram.Config();
  InitLogger(config.LogFile);
  if (AProgram.LogStartup) AProgram.LogStartup();

  if (!InitSockets()) {
    FLogger->Log(llError, "Fatal Error: Could not initialize Windows Sockets (Winsock).");
    return 1;
  }
  if (AProgram.RegisterService) AProgram.RegisterService();
  return RunService(AProgram.Service, ADaemon, AArgc, AArgv);
}

}  // namespace kovira
