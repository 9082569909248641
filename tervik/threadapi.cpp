/*
 * Serves the replication API. Each request passes the API key check, and a path id is parsed where
 * the route has one. The call is then forwarded to the database worker, whose JSON text is sent
 * back as it comes. Routes are added after the base's own, and the common status is trimmed of its
 * device members.
 */
#include "tervik/threadapi.h"

#include "framework/base/strutils.h"
#include "tervik/threadsync.h"

namespace kovira::tervik {

THttpServerThread::THttpServerThread(TDBWorkerThread* ADBWorker, TSharedAppContext* AContext,
                                     std::string AApiKey)
    : TBaseApiThread(AContext), FDBWorker(ADBWorker), FApiKey(std::move(AApiKey)) {}

bool THttpServerThread::Authenticate(const THttpRequest& ARequest, std::string& AUserRole,
                                     std::string& AError) {
  return AuthenticateApiKey(ARequest, FApiKey, AUserRole, AError);
}

void THttpServerThread::RegisterRoutes() {
  TBaseApiThread::RegisterRoutes();
  // One entry per route: its method, path, member handler, description and response schema name.
  struct TReplRoute {
    const char* Method;
    const char* Path;
    void (THttpServerThread::*Handler)(const TParams&, const std::string&, THttpRequest&, THttpResponse&);
    const char* Description;
    const char* ResponseSchema;
  };
  const TReplRoute routes[] = {
      {"GET", "/api/repl/check/{id}", &THttpServerThread::HandleCheck,
       "Check a commodity sales history differences", ""},
      {"GET", "/api/repl/check_all", &THttpServerThread::HandleCheckAll,
       "Checking all commodities history differences", ""},
      {"GET", "/api/repl/status", &THttpServerThread::HandleReplStatus, "Get status of the replication", ""},
      {"POST", "/api/repl/initialize", &THttpServerThread::HandleInitialize, "Initialize a REPL session",
       "OkResponse"},
      {"GET", "/api/repl/receivers", &THttpServerThread::HandleReceivers, "List REPL receivers", ""},
      {"GET", "/api/repl/receiver/{id}", &THttpServerThread::HandleReceiver,
       "Get REPL receiver details by integer ID", ""},
  };
  // Each path also becomes its matching pattern; handlers of "{id}" routes read that id as
  // Params[0].
  for (const TReplRoute& route : routes)
    AddRoute(route.Method, route.Path, RoutePattern(route.Path), Bind(route.Handler), route.Description, "",
             route.ResponseSchema);
}

void THttpServerThread::BuildStatus(ordered_json& AStatus) {
  TBaseApiThread::BuildStatus(AStatus);
  auto workers = AStatus.find("workers");
  // A status without a "workers" array is left as the base built it; entries that are not objects
  // are skipped.
  if (workers == AStatus.end() || !workers->is_array()) return;
  for (ordered_json& worker : *workers) {
    if (!worker.is_object()) continue;
    worker.erase("device");
    worker.erase("deviceType");
    worker.erase("deviceSubtype");
  }
}

std::optional<int32_t> THttpServerThread::IdParam(const TParams& Params, THttpResponse& AResponse) {
  if (Params.empty()) {
    SendJSON(AResponse, R"({"error":"Missing ID parameter"})", 400);
    return std::nullopt;
  }
  // Anything ParseInt32 rejects gets the 400 "Invalid ID parameter" answer.
  std::optional<int> id = ParseInt32(Params[0]);
  if (!id) {
    SendJSON(AResponse, R"({"error":"Invalid ID parameter"})", 400);
    return std::nullopt;
  }
  return *id;
}

void THttpServerThread::HandleCheck(const TParams& Params, const std::string&, THttpRequest&,
                                    THttpResponse& AResponse) {
  // When IdParam fails, it has already sent the 400, so nothing more is written.
  if (auto id = IdParam(Params, AResponse)) SendJSON(AResponse, FDBWorker->CheckCommodity(*id), 200);
}

void THttpServerThread::HandleCheckAll(const TParams&, const std::string&, THttpRequest&,
                                       THttpResponse& AResponse) {
  // A fixed answer; the worker is not called.
  SendJSON(AResponse, R"({"status":"to be implemented"})", 200);
}

void THttpServerThread::HandleReplStatus(const TParams&, const std::string&, THttpRequest&,
                                         THttpResponse& AResponse) {
  SendJSON(AResponse, FDBWorker->StatusJSON(), 200);
}

void THttpServerThread::HandleInitialize(const TParams&, const std::string&, THttpRequest&,
                                         THttpResponse& AResponse) {
  std::string body;
  // InitializeReplication sets the code on each normal return: 201 when done or already done, 500
  // after an error.
  int32_t code = 500;
  FDBWorker->InitializeReplication(body, code);
  SendJSON(AResponse, body, code);
}

void THttpServerThread::HandleReceivers(const TParams&, const std::string&, THttpRequest&,
                                        THttpResponse& AResponse) {
  SendJSON(AResponse, FDBWorker->ReceiversJSON(), 200);
}

void THttpServerThread::HandleReceiver(const TParams& Params, const std::string&, THttpRequest&,
                                       THttpResponse& AResponse) {
  auto id = IdParam(Params, AResponse);
  if (!id) return;
  // The receiver as the list shows it; a placeholder object would hide whether the id exists at all.
  if (std::optional<std::string> receiver = FDBWorker->ReceiverJSON(*id))
    SendJSON(AResponse, Format(R"({"id":%d,"receiver":%s})", *id, *receiver), 200);
  else
    SendJSON(AResponse, Format(R"({"error":"Receiver %d not found"})", *id), 404);
}

}  // namespace kovira::tervik
