// The dunvel API thread: the common routes plus the token administration and device routes, every request
// authenticated by a token from the token store.
#pragma once

#include <string>
#include <vector>

#include "dunvel/dunvelcontext.h"
#include "dunvel/tokens.h"
#include "framework/basethreadapi.h"

namespace kovira {

class THttpServerThread : public TBaseApiThread {
 public:
  // AContext and ATokens are not owned and outlive the thread; the main worker stops this thread before
  // freeing either or any device. Devices are told to stop first, so requests waiting on one return at once.
  THttpServerThread(dunvel::TDunvelAppContext* AContext, dunvel::TTokenStore& ATokens);

 protected:
  void AddSchemas(ordered_json& ASchemas) override;
  // The X-API-KEY header's token and its role; the exact URL "/api/admin/initialise" passes with the role
  // "Empty" while the store has no file.
  bool Authenticate(const THttpRequest& ARequest, std::string& AUserRole, std::string& AError) override;
  void RegisterRoutes() override;
  // Only an administrator may replace the executable.
  bool MayUpgrade(const std::string& AUserRole) const override;
  // A token in the path of a revocation stays out of the log.
  std::string UrlForLog(const std::string& AUrl) const override;

 private:
  using TParams = std::vector<std::string>;

  void HandleInitialise(const TParams& Params, const std::string& AUserRole, THttpRequest& ARequest,
                        THttpResponse& AResponse);
  void HandleListTokens(const TParams& Params, const std::string& AUserRole, THttpRequest& ARequest,
                        THttpResponse& AResponse);
  void HandleCreateToken(const TParams& Params, const std::string& AUserRole, THttpRequest& ARequest,
                         THttpResponse& AResponse);
  void HandleRevokeToken(const TParams& Params, const std::string& AUserRole, THttpRequest& ARequest,
                         THttpResponse& AResponse);

  void HandleScannerStatus(const TParams& Params, const std::string& AUserRole, THttpRequest& ARequest,
                           THttpResponse& AResponse);
  void HandlePrroServerState(const TParams& Params, const std::string& AUserRole, THttpRequest& ARequest,
                             THttpResponse& AResponse);
  void HandlePrroLastShiftTotals(const TParams& Params, const std::string& AUserRole, THttpRequest& ARequest,
                                 THttpResponse& AResponse);
  void HandlePrroTransactionsRegistrarState(const TParams& Params, const std::string& AUserRole,
                                            THttpRequest& ARequest, THttpResponse& AResponse);
  void HandlePrroCheck(const TParams& Params, const std::string& AUserRole, THttpRequest& ARequest,
                       THttpResponse& AResponse);
  void HandlePrroDocuments(const TParams& Params, const std::string& AUserRole, THttpRequest& ARequest,
                           THttpResponse& AResponse);
  void HandlePrroZRep(const TParams& Params, const std::string& AUserRole, THttpRequest& ARequest,
                      THttpResponse& AResponse);
  void HandlePrroDocument(const TParams& Params, const std::string& AUserRole, THttpRequest& ARequest,
                          THttpResponse& AResponse);
  void HandlePrintJob(const TParams& Params, const std::string& AUserRole, THttpRequest& ARequest,
                      THttpResponse& AResponse);
  void HandleScalesWeight(const TParams& Params, const std::string& AUserRole, THttpRequest& ARequest,
                          THttpResponse& AResponse);

  // The six PRRO commands: the device named ADevice runs ACommand, its reply is passed on unchanged.
  void RunPrroCommand(const std::string& ADevice, const std::string& ACommand, int64_t AFiscalNumber,
                      int64_t ADocumentNumber, const std::string& AUserRole, THttpRequest& ARequest,
                      THttpResponse& AResponse);

  dunvel::TDunvelAppContext& FDevices;  // the inherited context, as what it is
  dunvel::TTokenStore& FTokens;
};

}  // namespace kovira
