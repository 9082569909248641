// The pelmor service's main worker: builds the running service, idles, and stops it in order.
#pragma once

#include <memory>

#include "framework/appcontext.h"
#include "framework/mainworker.h"
#include "pelmor/threadapi.h"
#include "pelmor/threadsync.h"

namespace kovira::pelmor {

class TDaemonWorkerThread : public TMainWorker {
 public:
  TDaemonWorkerThread();
  ~TDaemonWorkerThread() override;

 private:
  // Created first by Execute and freed last, by the destructor, after every thread that uses it ended.
  std::unique_ptr<TSharedAppContext> FContext;
  // Created by Execute right after the context; stopped, waited for and freed first on the way out.
  std::unique_ptr<THttpServerThread> FHttpServer;
  // Created by Execute before the API thread, which uses it; stopped after the API thread has ended, so no
  // request is inside one of its operations when it goes.
  std::unique_ptr<TDBWorkerThread> FDBWorker;
};

// The database worker's settings as the configuration holds them.
TDBSettings DBSettingsFromConfig();

}  // namespace kovira::pelmor
