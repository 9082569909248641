// The pelmor API thread: the common endpoints behind the configured API key.
#pragma once

#include <string>

#include "framework/basethreadapi.h"

namespace kovira {

class TDBWorkerThread;  // the REST database worker

class THttpServerThread : public TBaseApiThread {
 public:
  // ADBWorker and AContext are not owned and outlive the thread; the main worker stops this thread
  // before either goes.
  THttpServerThread(TDBWorkerThread* ADBWorker, TSharedAppContext* AContext);

 protected:
  bool Authenticate(THttpRequest& ARequest, std::string& AUserRole, std::string& AError) override;

 private:
  TDBWorkerThread* const FDBWorker;
};

}  // namespace kovira
