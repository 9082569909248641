#include "tervik/threadmain.h"

#include "framework/logger.h"
#include "tervik/tervikconfig.h"

namespace kovira::tervik {

TDaemonWorkerThread::TDaemonWorkerThread() = default;

TDaemonWorkerThread::~TDaemonWorkerThread() {
  WaitFor();
  FContext.reset();
  FLogger->Log(llInfo, "Daemon worker thread destroyed");
}

TReplicationSettings ReplicationSettingsFromConfig() {
  TTervikConfig& config = Config();
  TReplicationSettings settings;
  settings.Dsn = config.Dsn;
  settings.User = config.User;
  settings.Password = config.Password;
  settings.RetryInterval = config.RetryInterval;
  settings.IdleTimeout = config.IdleTimeout;
  return settings;
}

void TDaemonWorkerThread::Execute() {
  FLogger->Log(llInfo, "Starting worker thread");
  FContext = std::make_unique<TSharedAppContext>();
  try {
    FDBWorker = CreateThread<TDBWorkerThread>(*FContext, ReplicationSettingsFromConfig());
    FHttpServer = CreateThread<THttpServerThread>(FDBWorker.get(), FContext.get(), Config().ApiKey);
  } catch (const std::exception& e) {
    // A thread that cannot be created leaves the service without its work: say so, and stop what runs.
    FLogger->LogFmt(llError, "Worker start-up failed: %s", std::string(e.what()));
    Terminate();
  }

  while (!Terminated()) SleepFor(100);

  // First break off the database work: a request waiting on a sender that does not answer then gets the
  // database's error and returns, instead of holding the API thread's stop.
  if (FDBWorker) FDBWorker->Terminate();
  FLogger->Log(llInfo, "Stopping HTTP server from worker thread");
  StopAndFree(FHttpServer);
  FLogger->Log(llInfo, "Stopping DB worker thread");
  TerminateAndFree(FDBWorker);
  FLogger->Log(llInfo, "Worker thread terminated");
}

}  // namespace kovira::tervik
