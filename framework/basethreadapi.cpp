#include "framework/basethreadapi.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <re2/re2.h>

#include <charconv>
#include <exception>
#include <limits>
#include <stdexcept>

#include "framework/appversion.h"
#include "framework/base/strutils.h"
#include "framework/baseconfig.h"
#include "framework/jsontext.h"
#include "framework/logger.h"
#include "framework/platform/loopback.h"
#include "framework/upgrade.h"

namespace kovira {

namespace {

// The path that routes are matched against: the URL as received, trailing "/" removed while longer than
// one character, so "/api/status//" is "/api/status" and "/" stays.
std::string MatchPath(const std::string& AUrl) {
  std::size_t length = AUrl.size();
  while (length > 1 && AUrl[length - 1] == '/') --length;
  return AUrl.substr(0, length);
}

const char* const kRoleAdministrator = "administrator";

}  // namespace

// ---- JSON replies ----

void SendJSON(THttpResponse& AResponse, const std::string& ABody, int ACode) {
  AResponse.Body = ABody;
  AResponse.StatusCode = ACode;
  AResponse.ContentType = "application/json";
}

// ---- the thread ----

TBaseApiThread::TBaseApiThread(TSharedAppContext* AContext) : FContext(AContext) {}

TBaseApiThread::~TBaseApiThread() {
  // The routes' handlers point into this object; the server must be gone before they are.
  if (Started() && !Finished()) Terminate();
  WaitFor();
}

void TBaseApiThread::Initialize() {
  if (FInitialized) return;
  FInitialized = true;
  if (ConfigInstance) {
    FWhitelist = ParseWhitelist(ConfigInstance->Whitelist);
    FConfiguredPort = ConfigInstance->Port;
  }
  RegisterRoutes();
}

void TBaseApiThread::Start() {
  Initialize();
  TThread::Start();
}

void TBaseApiThread::AddRoute(const std::string& AMethod, const std::string& APath,
                              const std::string& APattern, TRouteHandler AHandler,
                              const std::string& ADescription, const std::string& ARequestSchema,
                              const std::string& AResponseSchema, bool AUpload) {
  // Latin-1 makes every byte of the raw URL one character, so a pattern never depends on whether a client
  // sent valid UTF-8.
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  auto regex = std::make_shared<const RE2>(APattern, options);
  if (!regex->ok())
    throw std::invalid_argument(Format("Invalid route pattern %s: %s", APattern, regex->error()));
  FRoutes.push_back(TRoute{AMethod, APath, std::move(regex), std::move(AHandler), ADescription,
                           ARequestSchema, AResponseSchema, AUpload});
}

void TBaseApiThread::RegisterRoutes() {
  const char* const kRoutes[][3] = {
      {"GET", "/api/list", "List all endpoints with methods and descriptions"},
      {"GET", "/api/status", "Get status of the application"},
      {"GET", "/api/openapi.json", "Get OpenAPI 3.0.0 specification"},
      {"POST", "/api/admin/upgrade", "Upgrade the application binary"},
      {"GET", "/api/admin/config", "Get current application configuration"},
  };
  AddRoute(kRoutes[0][0], kRoutes[0][1], RoutePattern(kRoutes[0][1]), Bind(&TBaseApiThread::HandleList),
           kRoutes[0][2]);
  AddRoute(kRoutes[1][0], kRoutes[1][1], RoutePattern(kRoutes[1][1]), Bind(&TBaseApiThread::HandleStatus),
           kRoutes[1][2], "", "StatusResponse");
  AddRoute(kRoutes[2][0], kRoutes[2][1], RoutePattern(kRoutes[2][1]), Bind(&TBaseApiThread::HandleOpenApi),
           kRoutes[2][2]);
  AddRoute(kRoutes[3][0], kRoutes[3][1], RoutePattern(kRoutes[3][1]), Bind(&TBaseApiThread::HandleUpgrade),
           kRoutes[3][2], "", "OkResponse", /*AUpload=*/true);
  AddRoute(kRoutes[4][0], kRoutes[4][1], RoutePattern(kRoutes[4][1]), Bind(&TBaseApiThread::HandleConfig),
           kRoutes[4][2]);
}

bool TBaseApiThread::Authenticate(const THttpRequest&, std::string& AUserRole, std::string& AError) {
  AUserRole = "unimplemented";
  AError = "This function should be implemented in descendants.";
  return false;
}

bool TBaseApiThread::AuthenticateApiKey(const THttpRequest& ARequest, const std::string& AConfiguredKey,
                                        std::string& AUserRole, std::string& AError) {
  AUserRole.clear();
  AError.clear();
  std::string key = ARequest.Header("X-API-KEY");
  if (key.empty()) {
    AError = "API token required";
    return false;
  }
  if (AConfiguredKey.empty()) {
    AError = "API key is not set";
    return false;
  }
  // Comparing digests takes the same time whatever the key's length and wherever it first differs.
  unsigned char given[SHA256_DIGEST_LENGTH];
  unsigned char wanted[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), given);
  SHA256(reinterpret_cast<const unsigned char*>(AConfiguredKey.data()), AConfiguredKey.size(), wanted);
  if (CRYPTO_memcmp(given, wanted, sizeof given) != 0) {
    AError = "API key does not match";
    return false;
  }
  AUserRole = kRoleAdministrator;
  return true;
}

bool TBaseApiThread::MayUpgrade(const std::string&) const { return true; }

std::string TBaseApiThread::UrlForLog(const std::string& AUrl) const { return AUrl; }

bool TBaseApiThread::IsIPAllowed(const std::string& AAddress) const {
  return kovira::IsIPAllowed(FWhitelist, AAddress);
}

namespace {

// The upload route's turn, given back when the request that holds it ends, unless its upload was
// accepted meanwhile (state 2).
struct TUploadClaim {
  explicit TUploadClaim(std::shared_ptr<std::atomic<int>> AState) : State(std::move(AState)) {}
  ~TUploadClaim() {
    int busy = 1;
    State->compare_exchange_strong(busy, 0);
  }
  TUploadClaim(const TUploadClaim&) = delete;
  TUploadClaim& operator=(const TUploadClaim&) = delete;
  const std::shared_ptr<std::atomic<int>> State;
};

}  // namespace

std::shared_ptr<void> TBaseApiThread::ClaimUpload() {
  int idle = 0;
  if (!FUploadState->compare_exchange_strong(idle, 1)) return nullptr;
  return std::make_shared<TUploadClaim>(FUploadState);
}

void TBaseApiThread::Execute() {
  Log(llInfo, "HTTP server thread starting");
  try {
    THttpServerOptions options;
    options.Port = static_cast<uint16_t>(FConfiguredPort);
    options.MaxBodyBytes = kDefaultBodyLimit;
    options.MaxBufferedBytes = kMaxBufferedBytes;
    // Addresses outside the whitelist are turned away when they connect, before they can hold a
    // connection or a thread; the copy keeps the check independent of this object's lifetime.
    options.AcceptClient = [whitelist = FWhitelist](const std::string& AClientIP) {
      return kovira::IsIPAllowed(whitelist, AClientIP);
    };
    options.Admit = [this](THttpRequest& ARequest, THttpAdmission& AAdmission) {
      Admit(ARequest, AAdmission);
    };
    options.Log = [](int ALevel, const std::string& AText) { Log(static_cast<TLogLevel>(ALevel), AText); };
    // Clients cut off for sending too slowly are refusals like any other, within their address's budget.
    options.LogRefusal = [this](const std::string& AClientIP, const std::string& AText) {
      LogRefused(AClientIP, "", AText);
    };
    FServer = std::make_unique<THttpServer>(
        std::move(options),
        [this](THttpRequest& ARequest, THttpResponse& AResponse) { HandleRequest(ARequest, AResponse); });
    std::string error;
    if (FServer->Start(&error)) {
      FActivePort.store(FServer->Port(), std::memory_order_release);
      Log(llInfo, "HTTP server active on port %d", FConfiguredPort);
      for (int tick = 1; !Terminated() && !UpgradeRequested(); ++tick) {
        SleepFor(100);
        // Counts of left-out lines are said once a flood has eased, not only when its address comes back.
        if (tick % kLeftOutReportTicks == 0) ReportRefusedLeftOut(false);
      }
    } else {
      // Without this line a service whose port is taken runs on with no API and no word why.
      Log(llError, "HTTP server cannot listen on port %d: %s", FConfiguredPort, error);
    }
  } catch (const std::exception& e) {
    Log(llError, "HTTP server error: %s", e.what());
  }
  Log(llInfo, "HTTP server thread shutting down");
  if (FServer) {
    // Returns once every handler in progress has answered, so no handler still uses a worker when the
    // main worker goes on to stop the workers.
    FServer->Stop();
    FServer.reset();
  }
  ReportRefusedLeftOut(true);
  // Only now, with the 201 sent, may the service stop: the upgrade script waits for this process to end.
  if (UpgradeRequested()) StopServiceAfterUpgrade();
  FActivePort.store(0, std::memory_order_release);
}

void TBaseApiThread::StopServer() {
  Log(llInfo, "StopServer: sending dummy connection");
  uint16_t port = ActivePort();
  PokeLoopbackPort(port != 0 ? port : static_cast<uint16_t>(FConfiguredPort));
  Terminate();
}

// ---- dispatch ----

namespace {

// What the admission leaves for the handler in THttpRequest::Context.
struct TAdmitted {
  std::string Role;
  const TRoute* Route = nullptr;
  std::vector<std::string> Params;
  std::shared_ptr<void> UploadClaim;  // held until the request ends
};

THttpResponse JsonResponse(const std::string& ABody, int ACode) {
  THttpResponse response;
  SendJSON(response, ABody, ACode);
  return response;
}

std::string InternalError(const std::string& AMessage) {
  return Format(R"({"error":"Internal server error", "message":"%s"})", JsonEscape(AMessage));
}

// The body length a request announces (Content-Length); 0 when it announces none, the largest number
// when it announces one beyond every range.
std::size_t AnnouncedLength(const THttpRequest& ARequest) {
  const std::string text = ARequest.Header("Content-Length");
  std::size_t length = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (error == std::errc::result_out_of_range) return std::numeric_limits<std::size_t>::max();
  return error == std::errc() ? length : 0;
}

}  // namespace

void TBaseApiThread::Admit(THttpRequest& ARequest, THttpAdmission& AAdmission) {
  std::string incoming;  // every request's first line
  try {
    incoming =
        Format("Incoming request %s from %s", LogInput(UrlForLog(ARequest.Url)), LogInput(ARequest.ClientIP));
    // A refused request is answered at once; its lines wait for the budget of its client's address.
    auto refuse = [&](THttpResponse AReply, const std::string& AWarning) {
      LogRefused(ARequest.ClientIP, incoming, AWarning);
      AAdmission.Refuse(std::move(AReply));
    };

    TAdmitted admitted;
    std::string error;
    if (!Authenticate(ARequest, admitted.Role, error)) {
      refuse(JsonResponse(Format(R"({"error":"%s"})", JsonEscape(error)), 401),
             Format("Request is not authorized: \"%s\"", LogInput(error)));
      return;
    }
    if (!IsIPAllowed(ARequest.ClientIP)) {
      refuse(JsonResponse(R"({"error":"Forbidden"})", 403),
             Format("IP %s is not allowed", LogInput(ARequest.ClientIP)));
      return;
    }

    const std::string path = MatchPath(ARequest.Url);
    const re2::StringPiece subject(path);
    for (const TRoute& route : FRoutes) {
      if (!SameText(ARequest.Method, route.Method)) continue;
      const int groups = route.Regex->NumberOfCapturingGroups();
      std::vector<re2::StringPiece> found(static_cast<std::size_t>(groups) + 1);
      if (!route.Regex->Match(subject, 0, path.size(), RE2::UNANCHORED, found.data(), groups + 1)) continue;
      admitted.Route = &route;
      admitted.Params.reserve(static_cast<std::size_t>(groups));
      for (int i = 1; i <= groups; ++i) admitted.Params.emplace_back(found[static_cast<std::size_t>(i)]);
      break;
    }
    if (admitted.Route == nullptr) {
      refuse(JsonResponse(R"({"error":"Unknown endpoint"})", 404), "");
      return;
    }

    // The upload takes the larger cap and has its form parsed; every other route keeps the server's cap
    // (kDefaultBodyLimit, as Execute sets it up) and gets its body as sent.
    if (admitted.Route->Upload) {
      // A caller that may not upgrade is refused before the large body is read.
      if (!MayUpgrade(admitted.Role)) {
        refuse(JsonResponse(R"({"error":"Unauthorized"})", 403), "");
        return;
      }
      // Two uploads at once would write the same files over each other, and one accepted upload is
      // already replacing the service.
      admitted.UploadClaim = ClaimUpload();
      if (!admitted.UploadClaim) {
        refuse(JsonResponse(R"({"error":"Upgrade already in progress"})", 409),
               "Upgrade request refused: another upgrade is in progress");
        return;
      }
      AAdmission.BodyLimit = kUpgradeBodyLimit;
      AAdmission.ParseForm = true;
      // A new executable may take long on a slow link: only its pace is bounded.
      AAdmission.BodySeconds = 0;
    }
    // A route with a request schema reads its body as JSON, into a tree that may take up to
    // kJsonTreeFactor times the body's length: counted with the body, many large bodies at once get 503
    // instead of the process's memory.
    if (!admitted.Route->RequestSchema.empty()) AAdmission.BodyCost = kJsonBodyCost;
    // A body announced larger than the cap is refused by the server before a byte of it is read.
    if (AnnouncedLength(ARequest) > AAdmission.BodyLimit)
      LogRefused(ARequest.ClientIP, incoming, "");
    else
      Log(llDebug, incoming);
    AAdmission.Context = std::move(admitted);
  } catch (const std::exception& e) {
    // Authentication, the whitelist test and matching run outside the handler's guard; their failure
    // gets the same answer as a handler's. It is a refusal all the same, and as many come as the clients
    // send (a token file that cannot be read fails every token check).
    LogRefused(ARequest.ClientIP, incoming, Format("Request error: %s", LogInput(e.what())), llError);
    AAdmission.Refuse(JsonResponse(InternalError(e.what()), 500));
  }
}

void TBaseApiThread::LogRefused(const std::string& AAddress, const std::string& AIncoming,
                                const std::string& AWarning, TLogLevel AWarningLevel) {
  const int lines = (AIncoming.empty() ? 0 : 1) + (AWarning.empty() ? 0 : 1);
  uint64_t leftOut = 0;
  if (!FRefusedLog.Take(AAddress, lines, &leftOut)) return;
  ReportLeftOut(AAddress, leftOut);
  if (!AIncoming.empty()) Log(llDebug, AIncoming);
  if (!AWarning.empty()) Log(AWarningLevel, AWarning);
}

void TBaseApiThread::ReportLeftOut(const std::string& AAddress, uint64_t ALeftOut) {
  if (ALeftOut == 0) return;
  Log(llWarn, "%llu lines about refused requests from %s were left out of the log (too many at once)",
      static_cast<unsigned long long>(ALeftOut),
      AAddress.empty() ? std::string("further addresses") : LogInput(AAddress));
}

void TBaseApiThread::ReportRefusedLeftOut(bool AEverything) {
  for (const auto& [address, leftOut] : FRefusedLog.TakeLeftOut(AEverything)) ReportLeftOut(address, leftOut);
}

void TBaseApiThread::HandleRequest(THttpRequest& ARequest, THttpResponse& AResponse) {
  try {
    TAdmitted* admitted = std::any_cast<TAdmitted>(&ARequest.Context);
    if (admitted == nullptr) {
      THttpAdmission admission;
      Admit(ARequest, admission);
      if (admission.Refused) {
        AResponse = std::move(admission.Reply);
        return;
      }
      ARequest.Context = std::move(admission.Context);
      admitted = std::any_cast<TAdmitted>(&ARequest.Context);
    }
    try {
      admitted->Route->Handler(admitted->Params, admitted->Role, ARequest, AResponse);
    } catch (const std::exception& e) {
      Log(llError, "Handler error: %s", LogInput(e.what()));
      // Whatever the handler had set (headers included) is dropped with its reply.
      AResponse = JsonResponse(InternalError(e.what()), 500);
    } catch (...) {
      Log(llError, "Handler error: %s", "unknown exception");
      AResponse = JsonResponse(R"({"error":"Internal server error", "message":"unknown exception"})", 500);
    }
    // The handler has answered: a refused upload's caller may try again at once, before the reply is out.
    admitted->UploadClaim.reset();
  } catch (const std::exception& e) {
    Log(llError, "Request error: %s", LogInput(e.what()));
    AResponse = JsonResponse(InternalError(e.what()), 500);
  } catch (...) {
    Log(llError, "Request error: %s", "unknown exception");
    AResponse = JsonResponse(R"({"error":"Internal server error", "message":"unknown exception"})", 500);
  }
}

// ---- common endpoints ----

void TBaseApiThread::HandleList(const std::vector<std::string>&, const std::string&, THttpRequest& ARequest,
                                THttpResponse& AResponse) {
  TApiLanguage lang = LanguageFromAcceptHeader(ARequest.Header("Accept-Language"));
  ordered_json list = ordered_json::array();
  for (const TRoute& route : FRoutes) {
    ordered_json item = ordered_json::object();
    item["method"] = route.Method;
    item["endpoint"] = route.Path;
    item["description"] = TranslateApiText(route.Description, lang);
    list.push_back(std::move(item));
  }
  SendJSON(AResponse, DumpJson(list), 200);
}

void TBaseApiThread::HandleStatus(const std::vector<std::string>&, const std::string&, THttpRequest&,
                                  THttpResponse& AResponse) {
  if (FContext == nullptr) {
    SendJSON(AResponse, R"({"error":"Application context is not available"})", 500);
    return;
  }
  ordered_json status = ordered_json::object();
  BuildStatus(status);
  SendJSON(AResponse, DumpJson(status), 200);
}

void TBaseApiThread::BuildStatus(ordered_json& AStatus) {
  // GetStatusJSON takes the context's lock; the copy below is made outside it.
  ordered_json document = FContext->GetStatusJSON();
  for (auto& [name, value] : document.items()) AStatus[name] = std::move(value);
  AStatus["version"] = AppVersion;

  // The worst state present wins, so one worker in trouble is never hidden by a later healthy one; a
  // state text none of the four counts as Unknown. No workers at all is Unknown.
  auto rank = [](const std::string& AText) {
    if (AText == "Error") return 3;
    if (AText == "Warning") return 2;
    if (AText == "OK") return 0;
    return 1;
  };
  static const char* const kByRank[] = {"OK", "Unknown", "Warning", "Error"};
  int worst = -1;
  auto workers = AStatus.find("workers");
  if (workers != AStatus.end() && workers->is_array()) {
    for (const auto& worker : *workers) {
      if (!worker.is_object()) continue;
      auto state = worker.find("status");
      int current = (state != worker.end() && state->is_string()) ? rank(state->get<std::string>()) : 1;
      if (current > worst) worst = current;
    }
  }
  AStatus["status"] = worst < 0 ? "Unknown" : kByRank[worst];
}

void TBaseApiThread::HandleOpenApi(const std::vector<std::string>&, const std::string&,
                                   THttpRequest& ARequest, THttpResponse& AResponse) {
  SendJSON(AResponse, DumpJson(BuildOpenApiDocument(ARequest.Header("Accept-Language"))), 200);
}

void TBaseApiThread::HandleUpgrade(const std::vector<std::string>&, const std::string& AUserRole,
                                   THttpRequest& ARequest, THttpResponse& AResponse) {
  if (!MayUpgrade(AUserRole)) {
    SendJSON(AResponse, R"({"error":"Unauthorized"})", 403);
    return;
  }
  if (HandleUpgradeRequest(ARequest, AResponse)) {
    Log(llInfo, "Upgrade request successful, application will shut down shortly.");
    FUploadState->store(2);  // the claim then keeps its turn: no further upload is taken
    FUpgradeRequested.store(true, std::memory_order_release);
  }
}

void TBaseApiThread::HandleConfig(const std::vector<std::string>&, const std::string& AUserRole,
                                  THttpRequest&, THttpResponse& AResponse) {
  if (AUserRole != kRoleAdministrator) {
    SendJSON(AResponse, R"({"error":"Forbidden"})", 403);
    return;
  }
  if (!ConfigInstance) throw std::runtime_error("Configuration is not loaded");
  // The key and passwords leave the process masked: whoever reads this already holds the key, and a
  // copy in a browser or a proxy log must not give it away.
  SendJSON(AResponse, DumpJson(ConfigInstance->ToMaskedJSON()), 200);
}

// ---- OpenAPI ----

void TBaseApiThread::AddSchemas(ordered_json& ASchemas) { AddCommonSchemas(ASchemas); }

ordered_json TBaseApiThread::BuildOpenApiDocument(const std::string& AAcceptLanguage) {
  return kovira::BuildOpenApiDocument(FRoutes, LanguageFromAcceptHeader(AAcceptLanguage),
                                      ConfigInstance ? ConfigInstance->Port : 0,
                                      [this](ordered_json& ASchemas) { AddSchemas(ASchemas); });
}

}  // namespace kovira
