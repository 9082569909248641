// The tervik API thread: the common endpoints and the replication routes under /api/repl, all behind the
// configured API key. Handlers run on connection threads and only call the database worker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/basethreadapi.h"

namespace kovira::tervik {

class TDBWorkerThread;  // the replication database worker

class THttpServerThread : public TBaseApiThread {
 public:
  // ADBWorker and AContext are not owned and outlive the thread; the main worker stops this thread
  // before either goes. AApiKey is the key every request must carry, fixed for the thread's life.
  THttpServerThread(TDBWorkerThread* ADBWorker, TSharedAppContext* AContext, std::string AApiKey);

 protected:
  bool Authenticate(const THttpRequest& ARequest, std::string& AUserRole, std::string& AError) override;
  void RegisterRoutes() override;
  // The common status without the device members, which mean nothing to this service.
  void BuildStatus(ordered_json& AStatus) override;

 private:
  using TParams = std::vector<std::string>;
  void HandleCheck(const TParams& Params, const std::string& AUserRole, THttpRequest& ARequest,
                   THttpResponse& AResponse);
  void HandleCheckAll(const TParams& Params, const std::string& AUserRole, THttpRequest& ARequest,
                      THttpResponse& AResponse);
  void HandleReplStatus(const TParams& Params, const std::string& AUserRole, THttpRequest& ARequest,
                        THttpResponse& AResponse);
  void HandleInitialize(const TParams& Params, const std::string& AUserRole, THttpRequest& ARequest,
                        THttpResponse& AResponse);
  void HandleReceivers(const TParams& Params, const std::string& AUserRole, THttpRequest& ARequest,
                       THttpResponse& AResponse);
  void HandleReceiver(const TParams& Params, const std::string& AUserRole, THttpRequest& ARequest,
                      THttpResponse& AResponse);
  // The id of Params[0], or nullopt after answering 400.
  static std::optional<int32_t> IdParam(const TParams& Params, THttpResponse& AResponse);

  TDBWorkerThread* const FDBWorker;
  const std::string FApiKey;
};

}  // namespace kovira::tervik
