// The tervik service's main worker: builds the running service, idles, and stops it in order.
#pragma once

#include <memory>

#include "framework/appcontext.h"
#include "framework/mainworker.h"
#include "tervik/threadapi.h"
#include "tervik/threadsync.h"

namespace kovira::tervik {

class TDaemonWorkerThread : public TMainWorker {
 public:
  TDaemonWorkerThread();
  ~TDaemonWorkerThread() override;

 private:
  // Created first by Execute and freed last, by the destructor, after every thread that uses it ended.
  std::unique_ptr<TSharedAppContext> FContext;
  // Created third by Execute; stopped, waited for and freed first on the way out.
  std::unique_ptr<THttpServerThread> FHttpServer;
  // Created second by Execute; terminated, waited for and freed after the API thread.
  std::unique_ptr<TDBWorkerThread> FDBWorker;
};

// The database worker's settings as the configuration holds them.
TReplicationSettings ReplicationSettingsFromConfig();

}  // namespace kovira::tervik
