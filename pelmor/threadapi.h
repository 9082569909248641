// The pelmor API thread: the common endpoints and the contragent and category resources, behind the
// configured API key.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "framework/basethreadapi.h"

namespace kovira::pelmor {

class TDBWorkerThread;  // the REST database worker

class THttpServerThread : public TBaseApiThread {
 public:
  // ADBWorker and AContext are not owned and outlive the thread; the main worker stops this thread
  // before either goes. AApiKey: the key every request but the open ones must carry.
  THttpServerThread(TDBWorkerThread* ADBWorker, TSharedAppContext* AContext, std::string AApiKey);

  // The request body as a JSON object, its members in the order they were sent; nullopt when the body is
  // empty or JSON of another kind. A body that is not JSON at all, or too deep or too costly a tree
  // (CheckJsonLimits), raises the reader's error (the dispatcher answers 500 with its message); one that
  // gives a member twice raises EInvalidRequest.
  static std::optional<ordered_json> ParseJSONBody(const THttpRequest& ARequest);

 protected:
  void AddSchemas(ordered_json& ASchemas) override;
  bool Authenticate(const THttpRequest& ARequest, std::string& AUserRole, std::string& AError) override;
  void RegisterRoutes() override;

 private:
  using TParams = std::vector<std::string>;

  void HandleListContragents(const TParams& Params, const std::string& AUserRole, THttpRequest& ARequest,
                             THttpResponse& AResponse);
  void HandleGetContragent(const TParams& Params, const std::string& AUserRole, THttpRequest& ARequest,
                           THttpResponse& AResponse);
  void HandleCreateContragent(const TParams& Params, const std::string& AUserRole, THttpRequest& ARequest,
                              THttpResponse& AResponse);
  void HandleUpdateContragent(const TParams& Params, const std::string& AUserRole, THttpRequest& ARequest,
                              THttpResponse& AResponse);
  void HandleDeleteContragent(const TParams& Params, const std::string& AUserRole, THttpRequest& ARequest,
                              THttpResponse& AResponse);

  void HandleListCategories(const TParams& Params, const std::string& AUserRole, THttpRequest& ARequest,
                            THttpResponse& AResponse);
  void HandleGetCategory(const TParams& Params, const std::string& AUserRole, THttpRequest& ARequest,
                         THttpResponse& AResponse);
  void HandleCreateCategory(const TParams& Params, const std::string& AUserRole, THttpRequest& ARequest,
                            THttpResponse& AResponse);
  void HandleUpdateCategory(const TParams& Params, const std::string& AUserRole, THttpRequest& ARequest,
                            THttpResponse& AResponse);
  void HandleDeleteCategory(const TParams& Params, const std::string& AUserRole, THttpRequest& ARequest,
                            THttpResponse& AResponse);

  TDBWorkerThread* const FDBWorker;  // not owned; internally locked
  const std::string FApiKey;
};

}  // namespace kovira::pelmor
