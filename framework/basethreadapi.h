// The API thread every service derives from: owns the HTTP server, the route table and the parsed IP
// whitelist, dispatches each request (authentication, whitelist, first matching route) and serves the five
// common endpoints, the OpenAPI document among them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "framework/apiroute.h"
#include "framework/apitranslation.h"
#include "framework/appcontext.h"
#include "framework/base/logbudget.h"
#include "framework/ipwhitelist.h"
#include "framework/jsontext.h"
#include "framework/logger.h"
#include "framework/openapi.h"
#include "framework/platform/httpserver.h"
#include "framework/platform/thread.h"

namespace kovira {

// Body, status code and Content-Type "application/json"; nothing else of the response changes.
void SendJSON(THttpResponse& AResponse, const std::string& ABody, int ACode);

class TBaseApiThread : public TThread {
 public:
  // AContext is not owned and must outlive the thread; it may be null (then /api/status answers 500).
  explicit TBaseApiThread(TSharedAppContext* AContext);
  // REQUIRES: StopServer and WaitFor were called (the destructor does both when they were not).
  ~TBaseApiThread() override;

  // Parses the whitelist and fills the route table through the virtual RegisterRoutes; a second call
  // changes nothing. REQUIRES: the whole object is constructed; the body has not started.
  void Initialize();
  // Initialize, then starts the body. This hides TThread::Start so that CreateThread<T>(...) registers
  // the routes of the whole class before the first request can arrive.
  void Start();

  // Asks the thread to end: wakes the listener with a connection to the port and marks it terminated.
  // The caller then waits for the thread (WaitFor). Once WaitFor has returned, the HTTP server has
  // stopped and no handler is running, unless one was still running 5 s after the stop began: that one
  // is left to finish (what it returns into in the HTTP layer stays alive and its reply is still sent).
  // So an owner makes its workers' waits end when it stops (before or right after this call), and
  // frees them only after this thread.
  void StopServer();

  // The first half of dispatch, run by the HTTP server as soon as a request's headers are in, before its
  // body is read: Authenticate (401), the whitelist (403) and the route table (404) decide; a refusal is
  // answered at once, and its lines are logged within the budget of its client's address. An admitted
  // request is logged, gets its route's body cap and cost, and leaves its role and route for
  // HandleRequest. Runs on connection threads, many at a time.
  void Admit(THttpRequest& ARequest, THttpAdmission& AAdmission);
  // The dispatcher given to the HTTP server: calls the route Admit chose. A request that did not pass
  // the server's admission (a caller of its own) is admitted here first. Runs on connection threads.
  void HandleRequest(THttpRequest& ARequest, THttpResponse& AResponse);

  // A new OpenAPI 3.0.0 document of the route table, in the language of the Accept-Language value.
  ordered_json BuildOpenApiDocument(const std::string& AAcceptLanguage);

  bool IsIPAllowed(const std::string& AAddress) const;
  const std::vector<TRoute>& Routes() const { return FRoutes; }
  bool UpgradeRequested() const { return FUpgradeRequested.load(std::memory_order_acquire); }
  // The port the server listens on; 0 before it listens and after it stopped.
  uint16_t ActivePort() const { return FActivePort.load(std::memory_order_acquire); }

  static constexpr std::size_t kDefaultBodyLimit = 16u << 20;
  // An upload of a new executable is far larger than any API body.
  static constexpr std::size_t kUpgradeBodyLimit = 256u << 20;
  // Bodies held in memory at once across the process: one upload of the largest size, raw and parsed.
  // Beyond it a request gets 503.
  static constexpr std::size_t kMaxBufferedBytes = 2 * kUpgradeBodyLimit;
  // A JSON body counts against kMaxBufferedBytes as itself and the largest tree it may be read into.
  static constexpr std::size_t kJsonBodyCost = 1 + kJsonTreeFactor;

  // The lines of refused requests (401, 403, 404, 409 and 500 before a handler, 413) come at the clients'
  // pace: each client address may have kRefusedLogBurst of them written at once, then
  // kRefusedLogPerSecond a second, and all addresses together kRefusedLogTotalBurst, then
  // kRefusedLogTotalPerSecond a second. Lines left out are counted, and the count is said before that
  // address's next line, within about a second once its budget allows one, and when the server stops.
  static constexpr double kRefusedLogBurst = 100;
  static constexpr double kRefusedLogPerSecond = 2;
  static constexpr double kRefusedLogTotalBurst = 1000;
  static constexpr double kRefusedLogTotalPerSecond = 20;
  // Addresses followed at once; beyond them, new addresses share one budget.
  static constexpr std::size_t kRefusedLogAddresses = 1024;

 protected:
  // Hooks, in the order the programs replace them. Overrides of BuildStatus, AddSchemas and
  // RegisterRoutes call the inherited operation first; Authenticate is replaced whole.
  virtual void BuildStatus(ordered_json& AStatus);
  virtual void AddSchemas(ordered_json& ASchemas);
  // True when the request may go on, with the caller's role; false with the 401 error text.
  virtual bool Authenticate(const THttpRequest& ARequest, std::string& AUserRole, std::string& AError);
  virtual void RegisterRoutes();
  // Whether a caller with AUserRole may upload a new executable; every caller may unless a program says
  // otherwise. A refused caller gets 403 {"error":"Unauthorized"} and never the large body cap.
  virtual bool MayUpgrade(const std::string& AUserRole) const;
  // The request URL as the log shows it; a program whose URLs can carry a secret hides it here.
  virtual std::string UrlForLog(const std::string& AUrl) const;

  // The API-key check of the services guarded by one configured key: header X-API-KEY must equal
  // AConfiguredKey (compared in constant time); an empty configured key refuses everybody.
  static bool AuthenticateApiKey(const THttpRequest& ARequest, const std::string& AConfiguredKey,
                                 std::string& AUserRole, std::string& AError);

  // Appends a route. APattern is compiled once here; an invalid pattern throws std::invalid_argument.
  // REQUIRES: called from RegisterRoutes only (the table is read without a lock afterwards).
  void AddRoute(const std::string& AMethod, const std::string& APath, const std::string& APattern,
                TRouteHandler AHandler, const std::string& ADescription,
                const std::string& ARequestSchema = "", const std::string& AResponseSchema = "",
                bool AUpload = false);
  // Wraps a member function of a derived class as a route handler.
  template <class T>
  TRouteHandler Bind(void (T::*AMethod)(const std::vector<std::string>&, const std::string&, THttpRequest&,
                                        THttpResponse&)) {
    T* self = static_cast<T*>(this);
    return [self, AMethod](const std::vector<std::string>& P, const std::string& R, THttpRequest& Q,
                           THttpResponse& S) { (self->*AMethod)(P, R, Q, S); };
  }

  void Execute() override;

  TSharedAppContext* const FContext;  // not owned; read-only

 private:
  void HandleList(const std::vector<std::string>& Params, const std::string& AUserRole,
                  THttpRequest& ARequest, THttpResponse& AResponse);
  void HandleStatus(const std::vector<std::string>& Params, const std::string& AUserRole,
                    THttpRequest& ARequest, THttpResponse& AResponse);
  void HandleOpenApi(const std::vector<std::string>& Params, const std::string& AUserRole,
                     THttpRequest& ARequest, THttpResponse& AResponse);
  void HandleUpgrade(const std::vector<std::string>& Params, const std::string& AUserRole,
                     THttpRequest& ARequest, THttpResponse& AResponse);
  void HandleConfig(const std::vector<std::string>& Params, const std::string& AUserRole,
                    THttpRequest& ARequest, THttpResponse& AResponse);

  // The upload route's turn: held from its admission until its handler has answered (or the request
  // ended without one); null when another upload holds it or one was accepted.
  std::shared_ptr<void> ClaimUpload();

  // Logs a refused request's incoming line and its warning at AWarningLevel (each when not empty) within
  // the budget of its client's address, after the count of that address's lines left out before, if any.
  void LogRefused(const std::string& AAddress, const std::string& AIncoming, const std::string& AWarning,
                  TLogLevel AWarningLevel = llWarn);
  void ReportLeftOut(const std::string& AAddress, uint64_t ALeftOut);
  // Says the counts of left-out lines that are due (all of them with AEverything).
  void ReportRefusedLeftOut(bool AEverything);
  static constexpr int kLeftOutReportTicks = 10;  // of Execute's 100 ms wait

  TAddressLogBudget FRefusedLog{kRefusedLogBurst, kRefusedLogPerSecond, kRefusedLogTotalBurst,
                                kRefusedLogTotalPerSecond, kRefusedLogAddresses};
  // Set on a connection thread once a new executable was accepted; ends the wait of Execute.
  std::atomic<bool> FUpgradeRequested{false};
  // 0 no upload, 1 an upload is being received or checked, 2 one was accepted. Shared with the claims,
  // which may outlive this object when the server's stop leaves a request running.
  std::shared_ptr<std::atomic<int>> FUploadState = std::make_shared<std::atomic<int>>(0);
  // Complete before the body starts (Start), read without a lock by connection threads afterwards.
  std::vector<TIPEntry> FWhitelist;
  std::vector<TRoute> FRoutes;
  bool FInitialized = false;  // only the creator's thread touches it
  // Created and freed by Execute, touched by no other thread.
  std::unique_ptr<THttpServer> FServer;
  int FConfiguredPort = 0;  // fixed by Initialize
  std::atomic<uint16_t> FActivePort{0};
};

// The owner's end of an API thread: StopServer, wait until every request in progress has been answered
// (5 s at most, see StopServer), free it. Nothing when AThread is empty.
template <class T>
void StopAndFree(std::unique_ptr<T>& AThread) {
  if (!AThread) return;
  AThread->StopServer();
  AThread->WaitFor();
  AThread.reset();
}

}  // namespace kovira
