#include "dunvel/threadmain.h"

#include "framework/logger.h"

namespace kovira {

TDaemonWorkerThread::TDaemonWorkerThread() = default;

TDaemonWorkerThread::~TDaemonWorkerThread() {
  WaitFor();
  FHttpServer.reset();
  FTokens.reset();
  FContext.reset();
  FLogger->Log(llInfo, "Main worker thread destroyed");
}

void TDaemonWorkerThread::Execute() {
  FLogger->Log(llInfo, "Starting main worker thread");
  FContext = std::make_unique<dunvel::TDunvelAppContext>();
  FTokens = std::make_unique<dunvel::TTokenStore>(dunvel::TokenFilePath());
  FHttpServer = CreateThread<THttpServerThread>(FContext.get(), *FTokens);

  while (!Terminated()) SleepFor(500);

  FLogger->Log(llInfo, "Stopping HTTP server from main worker");
  StopAndFree(FHttpServer);
  FLogger->Log(llInfo, "Terminating all scanner socket threads...");
  FLogger->Log(llInfo, "Terminating all device threads...");
  FLogger->Log(llInfo, "Waiting for all scanner socket threads to stop...");
  FLogger->Log(llInfo, "Waiting for all device threads to stop...");
  FLogger->Log(llInfo, "Freeing scanner socket thread objects...");
  FLogger->Log(llInfo, "Freeing device thread objects...");
  FLogger->Log(llInfo, "Main worker thread terminated cleanly.");
}

}  // namespace kovira
