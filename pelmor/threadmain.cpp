#include "pelmor/threadmain.h"

#include "framework/logger.h"
#include "pelmor/pelmorconfig.h"

namespace kovira::pelmor {

TDaemonWorkerThread::TDaemonWorkerThread()
    : TMainWorker({"Starting daemon worker thread", "Worker thread terminated"}) {
  FLogger->Log(llDebug, "Creating daemon worker thread");
  AddStep({"context", [this] { FContext = std::make_unique<TSharedAppContext>(); }, nullptr, nullptr});
  AddStep({"database worker",
           [this] { FDBWorker = CreateThread<TDBWorkerThread>(FContext.get(), DBSettingsFromConfig()); },
           // Breaks off the database work first: a request held by a database that does not answer then
           // gets its error and returns, instead of holding the API thread's stop.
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

TDBSettings DBSettingsFromConfig() {
  const TPelmorConfig& config = Config();
  TDBSettings settings;
  settings.Dsn = config.Dsn;
  settings.User = config.User;
  settings.Password = config.Password;
  settings.RetryInterval = config.RetryInterval;
  return settings;
}

TDaemonWorkerThread::~TDaemonWorkerThread() {
  WaitFor();
  // Only when Execute could not run its stop: the threads go before the context they report to.
  FHttpServer.reset();
  FDBWorker.reset();
  FContext.reset();
  FLogger->Log(llInfo, "Daemon worker thread destroyed");
}

}  // namespace kovira::pelmor
