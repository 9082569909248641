// The dunvel service's main worker: builds the running service, idles, and stops it in order.
#pragma once

#include <memory>

#include "dunvel/dunvelcontext.h"
#include "dunvel/tokens.h"
#include "framework/platform/thread.h"
#include "dunvel/threadapi.h"

namespace kovira {

class TDaemonWorkerThread : public TThread {
 public:
  TDaemonWorkerThread();
  ~TDaemonWorkerThread() override;

 protected:
  void Execute() override;

 private:
  // Created first by Execute and freed last, by the destructor, after every thread that uses it ended.
  std::unique_ptr<dunvel::TDunvelAppContext> FContext;
  // Used by the API thread only; freed after it.
  std::unique_ptr<dunvel::TTokenStore> FTokens;
  // Created by Execute right after the context; stopped, waited for and freed first on the way out.
  std::unique_ptr<THttpServerThread> FHttpServer;
};

}  // namespace kovira
