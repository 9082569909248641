#include "pelmor/threadmain.h"

#include "framework/logger.h"

namespace kovira {

TDaemonWorkerThread::TDaemonWorkerThread() { FLogger->Log(llDebug, "Creating daemon worker thread"); }

TDaemonWorkerThread::~TDaemonWorkerThread() {
  WaitFor();
  FContext.reset();
  FLogger->Log(llInfo, "Daemon worker thread destroyed");
}

void TDaemonWorkerThread::Execute() {
  FLogger->Log(llInfo, "Starting daemon worker thread");
  FContext = std::make_unique<TSharedAppContext>();
  FHttpServer = CreateThread<THttpServerThread>(/*ADBWorker=*/nullptr, FContext.get());

  while (!Terminated()) SleepFor(100);

  FLogger->Log(llInfo, "Stopping HTTP server from worker thread");
  if (FHttpServer) {
    FHttpServer->StopServer();
    FHttpServer->WaitFor();
    FHttpServer.reset();
  }
  FLogger->Log(llInfo, "Stopping DB worker thread");
  FLogger->Log(llInfo, "Worker thread terminated");
}

}  // namespace kovira
