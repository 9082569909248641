#include "pelmor/threadmain.h"

#include <exception>
#include <string>

#include "framework/logger.h"

namespace kovira {

TDaemonWorkerThread::TDaemonWorkerThread() { FLogger->Log(llDebug, "Creating daemon worker thread"); }

TDaemonWorkerThread::~TDaemonWorkerThread() {
  WaitFor();
  // Only when Execute could not run its stop: the threads go before the context they report to.
  FHttpServer.reset();
  FDBWorker.reset();
  FContext.reset();
  FLogger->Log(llInfo, "Daemon worker thread destroyed");
}

void TDaemonWorkerThread::Execute() {
  FLogger->Log(llInfo, "Starting daemon worker thread");
  FContext = std::make_unique<TSharedAppContext>();
  try {
    FDBWorker = CreateThread<TDBWorkerThread>(FContext.get());
    FHttpServer = CreateThread<THttpServerThread>(FDBWorker.get(), FContext.get());
  } catch (const std::exception& E) {
    // What was built keeps running until the service stops, and is then stopped in the usual order.
    FLogger->Log(llError, std::string("Failed to start the service's threads: ") + E.what());
  }

  while (!Terminated()) SleepFor(100);

  // First break off the database work: a request held by a database that does not answer then gets its
  // error and returns, instead of holding the API thread's stop. The worker is freed only after the API.
  if (FDBWorker) FDBWorker->Terminate();
  FLogger->Log(llInfo, "Stopping HTTP server from worker thread");
  StopAndFree(FHttpServer);
  FLogger->Log(llInfo, "Stopping DB worker thread");
  TerminateAndFree(FDBWorker);
  FLogger->Log(llInfo, "Worker thread terminated");
}

}  // namespace kovira
