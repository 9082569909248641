#include "tervik/threadmain.h"

#include "framework/logger.h"
#include "tervik/tervikconfig.h"

namespace kovira::tervik {

TDaemonWorkerThread::TDaemonWorkerThread()
    : TMainWorker({"Starting worker thread", "Worker thread terminated"}) {
  AddStep({"context", [this] { FContext = std::make_unique<TSharedAppContext>(); }, nullptr, nullptr});
  AddStep({"database worker",
           [this] { FDBWorker = CreateThread<TDBWorkerThread>(*FContext, ReplicationSettingsFromConfig()); },
           // Breaks off the database work first: a request waiting on a sender that does not answer then
           // gets the database's error and returns, instead of holding the API thread's stop.
           [this] {
             if (FDBWorker) FDBWorker->Terminate();
           },
           [this] {
             FLogger->Log(llInfo, "Stopping DB worker thread");
             TerminateAndFree(FDBWorker);
           }});
  AddStep({"API",
           [this] {
             FHttpServer = CreateThread<THttpServerThread>(FDBWorker.get(), FContext.get(), Config().ApiKey);
             WaitUntilListening(*FHttpServer);
           },
           nullptr,
           [this] {
             FLogger->Log(llInfo, "Stopping HTTP server from worker thread");
             StopAndFree(FHttpServer);
           }});
}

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

}  // namespace kovira::tervik
