/*
 * Serves the hardware service's HTTP API: token administration plus routes for scanners, PRRO
 * fiscal registers, printers and scales. RegisterRoutes binds each method and path pattern to a
 * handler, and Authenticate sets the role that every handler receives as AUserRole. Device
 * handlers find the named worker in the shared context registry, check its kind with dynamic_cast
 * and reply through SendJSON. PRRO calls also pass a callback that lets the device skip a client
 * that has disconnected. Token handlers work through the TTokenStore, and only the administrator
 * role may list, create or revoke tokens.
 */
#include "dunvel/threadapi.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <typeinfo>

#include "dunvel/devices/deviceworkers.h"
#include "dunvel/devices/receiptjob.h"
#include "dunvel/fiscaldocument.h"
#include "dunvel/jsoninput.h"
#include "framework/base/strutils.h"
#include "framework/base64.h"
#include "framework/jsontext.h"
#include "framework/logger.h"

namespace kovira {

using namespace dunvel;

namespace {

// Roles are compared with ==, so the names must match exactly, case included.
const char kAdministrator[] = "administrator";
const char kProbationer[] = "probationer";
const char kInitialiseUrl[] = "/api/admin/initialise";
// Sent with status 403 whenever the role does not allow the route.
const char kUnauthorized[] = R"({"error":"Unauthorized"})";
const char kNotAnObject[] = R"({"error":"Invalid JSON payload, expected an object."})";

// A path number of the "(\d+)" groups; 0 when it does not fit a signed 64-bit integer.
int64_t PathNumber(const std::string& AText) { return ParseInt64(AText).value_or(0); }

// Demangles the exception's dynamic type for the log and falls back to the mangled name when
// status is nonzero; the buffer from __cxa_demangle is released with std::free.
std::string ClassName(const std::exception& AError) {
  const char* mangled = typeid(AError).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

// The expiry a token creation asks for: 0 (never) when "expires" is missing or "", else the moment its
// date-time text names; nullopt for anything else. A number, null, true or an object is refused, not taken
// as missing: a token meant to lapse must never become one that never does.
std::optional<TTokenTime> RequestedExpiry(const nlohmann::json& ABody) {
  auto it = ABody.find("expires");
  if (it == ABody.end()) return 0;
  if (!it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  // An empty string counts as absent and gives 0, a token that never expires.
  if (text.empty()) return 0;
  return ReadExpiryTime(text);
}

// The device named in a route, if it is of kind T. Otherwise answers the group's 404 or 400 and gives null.
template <class T>
T* FindDevice(TDunvelAppContext& AContext, const std::string& AName, const char* ANotFound,
              const char* AOtherKind, THttpResponse& AResponse) {
  // The name is matched exactly as it appears in the path.
  TDeviceWorkerThread* device = AContext.GetDevice(AName);
  if (device == nullptr) {
    SendJSON(AResponse, ANotFound, 404);
    return nullptr;
  }
  // For example, if "A" is a scanner, a request to /api/prro/A/... gets 400 "Device is not a PRRO
  // worker", while an unknown name gets 404.
  T* ofKind = dynamic_cast<T*>(device);
  if (ofKind == nullptr) SendJSON(AResponse, AOtherKind, 400);
  return ofKind;
}

TPrroDevice* FindPrro(TDunvelAppContext& AContext, const std::string& AName, THttpResponse& AResponse) {
  return FindDevice<TPrroDevice>(AContext, AName, R"({"error":"PRRO device not found"})",
                                 R"({"error":"Device is not a PRRO worker"})", AResponse);
}

// The device's status code and body are passed on unchanged.
void SendPrroResponse(const TPrroResponse& AReply, THttpResponse& AResponse) {
  SendJSON(AResponse, AReply.Body, AReply.StatusCode);
}

// JsonEscape keeps quotes or backslashes in the message from breaking the JSON text that Format
// builds.
void SendInvalidJson(THttpResponse& AResponse, const std::string& AMessage) {
  SendJSON(AResponse, Format(R"({"error":"Invalid JSON", "message":"%s"})", JsonEscape(AMessage)), 400);
}

// Reads a print job as the printers will: a job they would refuse (no JSON, not UTF-8, nothing at all) or
// find nothing to print in (not an object) is answered 400 here, so that a till is never told "queued"
// for a receipt that will not come out.
bool CheckPrintable(const std::string& AJob, THttpResponse& AResponse) {
  try {
    // Only std::runtime_error is turned into a 400 here; any other exception leaves this function.
    if (ReadReceiptJob(AJob).IsObject) return true;
    SendJSON(AResponse, kNotAnObject, 400);
  } catch (const std::runtime_error& e) {
    SendInvalidJson(AResponse, e.what());
  }
  return false;
}

// Asked by the device when the request's turn comes: nothing is sent for a client that has gone.
TPrroDevice::TClientWaiting ClientWaiting(const THttpRequest& ARequest) {
  // The lambda captures the request by reference, so it may be called only while ARequest is
  // alive, that is, during the handler's call into the device.
  return [&ARequest] { return ARequest.ClientConnected(); };
}

}  // namespace

// FDevices is the same context seen as TDunvelAppContext; FTokens is held by reference, so the
// store must outlive this thread.
THttpServerThread::THttpServerThread(TDunvelAppContext* AContext, TTokenStore& ATokens)
    : TBaseApiThread(AContext), FDevices(*AContext), FTokens(ATokens) {}

// ---- authentication ----

bool THttpServerThread::Authenticate(const THttpRequest& ARequest, std::string& AUserRole,
                                     std::string& AError) {
  // Both outputs are cleared first, so a failure never leaves a role or error from an earlier
  // call.
  AUserRole.clear();
  AError.clear();
  // Only the initialise URL, and only while no token database exists, passes without a token; it
  // gets role "Empty", and HandleInitialise checks the database again before acting.
  if (ARequest.Url == kInitialiseUrl && !FTokens.TokenDatabaseExists()) {
    AUserRole = "Empty";
    return true;
  }
  std::string token = ARequest.Header("X-API-KEY");
  // A missing header and an empty one are treated the same.
  if (token.empty()) {
    AError = "API token required";
    return false;
  }
  TTokenInfo info;
  if (!FTokens.ValidateToken(token, info)) {
    AError = "Token not found";
    return false;
  }
  // Any valid token passes here with its role; limits for each route are checked in the handlers.
  AUserRole = info.Role;
  return true;
}

bool THttpServerThread::MayUpgrade(const std::string& AUserRole) const { return AUserRole == kAdministrator; }

std::string THttpServerThread::UrlForLog(const std::string& AUrl) const {
  static const std::string kRevoke = "/api/admin/token/";
  if (!StartsWith(AUrl, kRevoke)) return AUrl;
  return kRevoke + "********";
}

// ---- routes and schemas ----

void THttpServerThread::RegisterRoutes() {
  // The base routes are registered first, then these.
  TBaseApiThread::RegisterRoutes();
  // One row per route: HTTP method, path with {placeholders}, text for the docs, request and
  // response schema names ("" when none), and the member function that handles it.
  struct TRow {
    const char* Method;
    const char* Path;
    const char* Description;
    const char* Request;
    const char* Response;
    void (THttpServerThread::*Handler)(const TParams&, const std::string&, THttpRequest&, THttpResponse&);
  };
  // Placeholder values reach handlers as Params in path order: for ".../Check/{fn}/{docid}",
  // Params.at(0) is the device, at(1) is fn and at(2) is docid.
  const TRow rows[] = {
      {"GET", "/api/admin/initialise", "Initialise the application database (one-time operation)", "",
       "InitResponse", &THttpServerThread::HandleInitialise},
      {"GET", "/api/admin/tokens", "List all active API tokens", "", "TokenList",
       &THttpServerThread::HandleListTokens},
      {"POST", "/api/admin/tokens", "Create a new API token", "TokenRequest", "TokenCreated",
       &THttpServerThread::HandleCreateToken},
      {"DELETE", "/api/admin/token/{token}", "Revoke an existing API token", "", "OkResponse",
       &THttpServerThread::HandleRevokeToken},
      {"GET", "/api/scaner/{DeviceName}/status", "Get the status of a scaner", "", "",
       &THttpServerThread::HandleScannerStatus},
      {"GET", "/api/prro/{DeviceName}/cmd/ServerState", "Get UTO Server State", "", "",
       &THttpServerThread::HandlePrroServerState},
      {"GET", "/api/prro/{DeviceName}/cmd/LastShiftTotals/{fn}", "Get Last Shift Totals", "", "",
       &THttpServerThread::HandlePrroLastShiftTotals},
      {"GET", "/api/prro/{DeviceName}/cmd/TransactionsRegistrarState/{fn}",
       "Get Transactions Registrar State", "", "", &THttpServerThread::HandlePrroTransactionsRegistrarState},
      {"GET", "/api/prro/{DeviceName}/cmd/Check/{fn}/{docid}", "Get a specific fiscal check", "", "",
       &THttpServerThread::HandlePrroCheck},
      {"GET", "/api/prro/{DeviceName}/cmd/Documents/{fn}/{docid}", "Get list of documents in a shift", "", "",
       &THttpServerThread::HandlePrroDocuments},
      {"GET", "/api/prro/{DeviceName}/cmd/ZRep/{fn}/{docid}", "Get a specific Z-Report", "", "",
       &THttpServerThread::HandlePrroZRep},
      {"POST", "/api/prro/{DeviceName}/doc", "Send a signed document to a PRRO device", "PrroDocument", "",
       &THttpServerThread::HandlePrroDocument},
      {"POST", "/api/printer/{DeviceName}/print", "Send a print job to a specified printer device",
       "PrintJob", "OkResponse", &THttpServerThread::HandlePrintJob},
      {"GET", "/api/scales/{DeviceName}/weight", "Get current weight from a scale device", "",
       "WeightResponse", &THttpServerThread::HandleScalesWeight},
  };
  for (const TRow& row : rows)
    AddRoute(row.Method, row.Path, RoutePattern(row.Path), Bind(row.Handler), row.Description, row.Request,
             row.Response);
}

// The names added here are the ones the Request and Response columns of RegisterRoutes refer to.
void THttpServerThread::AddSchemas(ordered_json& ASchemas) {
  TBaseApiThread::AddSchemas(ASchemas);
  // Every property is typed as a string, including "expires" and "weight".
  auto object = [](std::initializer_list<const char*> AProperties,
                   std::initializer_list<const char*> ARequired) {
    ordered_json schema = ordered_json::object();
    schema["type"] = "object";
    ordered_json properties = ordered_json::object();
    for (const char* name : AProperties) properties[name] = StringSchema();
    schema["properties"] = std::move(properties);
    // "required" is left out entirely when the list is empty.
    if (ARequired.size() > 0) schema["required"] = ordered_json(ARequired);
    return schema;
  };
  ASchemas["TokenInfo"] = object({"token", "role", "description", "created", "expires"}, {});
  ASchemas["TokenList"] = ArraySchema("TokenInfo");
  ASchemas["TokenRequest"] = object({"role", "description", "expires"}, {"role", "description"});
  ASchemas["TokenCreated"] = object({"status", "message", "token", "expires"}, {});
  ASchemas["InitResponse"] = object({"status", "message", "admin_token"}, {});
  ASchemas["PrroDocument"] = object({"xmlcontent"}, {"xmlcontent"});
  ASchemas["PrintJob"] = object({"content"}, {"content"});
  ASchemas["WeightResponse"] = object({"status", "weight", "message"}, {});
}

// ---- token administration ----

void THttpServerThread::HandleInitialise(const TParams&, const std::string&, THttpRequest&,
                                         THttpResponse& AResponse) {
  // Used in two cases: the database already exists, or it appeared between the check and the
  // creation.
  auto refuse = [&] {
    Log(llWarn, "Attempt to reinitialise existing token database.");
    SendJSON(AResponse, R"({"error":"Forbidden", "message":"Database is already initialised."})", 403);
  };
  // Checked up front for a quick 403; the store's own result below covers a concurrent request.
  if (FTokens.TokenDatabaseExists()) {
    refuse();
    return;
  }
  std::string token;
  bool created = false;
  // Any exception becomes a 500 that gives the client no detail.
  try {
    created = FTokens.InitialiseTokenDatabase(token);
  } catch (const std::exception&) {
    // The store has logged the reason.
    Log(llError, "Failed to initialise token database.");
    SendJSON(AResponse, R"({"error":"Internal Server Error", "message":"Failed to create database."})", 500);
    return;
  }
  if (!created) {
    // Another request created the file in the meantime; its caller holds the administrator token.
    refuse();
    return;
  }
  ordered_json reply = ordered_json::object();
  reply["status"] = "ok";
  reply["message"] = "Token database initialised.";
  reply["admin_token"] = token;
  // 201 with the administrator token in the body.
  SendJSON(AResponse, DumpJson(reply), 201);
}

void THttpServerThread::HandleListTokens(const TParams&, const std::string& AUserRole, THttpRequest&,
                                         THttpResponse& AResponse) {
  if (AUserRole != kAdministrator) {
    SendJSON(AResponse, kUnauthorized, 403);
    return;
  }
  ordered_json list = ordered_json::array();
  // Each entry starts with the token, and item.update then merges in the stored record's fields.
  for (const auto& [token, info] : FTokens.ListActiveTokens()) {
    ordered_json item = ordered_json::object();
    item["token"] = token;
    item.update(TokenRecordJSON(info));
    list.push_back(std::move(item));
  }
  SendJSON(AResponse, DumpJson(list), 200);
}

void THttpServerThread::HandleCreateToken(const TParams&, const std::string& AUserRole,
                                          THttpRequest& ARequest, THttpResponse& AResponse) {
  if (AUserRole != kAdministrator) {
    SendJSON(AResponse, kUnauthorized, 403);
    return;
  }
  std::optional<nlohmann::json> body = ReadJsonBody(ARequest.Body);  // not JSON: the dispatcher's 500
  // An empty body and a non-object such as an array or a number both get this 400.
  if (!body || !body->is_object()) {
    SendJSON(AResponse, kNotAnObject, 400);
    return;
  }
  std::string role = StringMember(*body, "role");
  std::string description = StringMember(*body, "description");
  // StringMember reads a missing value, a non-string and "" all as "", so they all get the same
  // 400.
  if (role.empty() || description.empty()) {
    SendJSON(AResponse, R"({"error":"Fields 'role' and 'description' are mandatory."})", 400);
    return;
  }
  if (!IsTokenRole(role)) {
    SendJSON(AResponse, R"({"error":"Invalid role specified."})", 400);
    return;
  }
  // Checked after the role: {"role":..,"description":..,"expires":5} gets 400 because a number is
  // refused.
  const std::optional<TTokenTime> expiry = RequestedExpiry(*body);
  if (!expiry) {
    SendJSON(AResponse, R"({"error":"Invalid date format for 'expiry_date'."})", 400);
    return;
  }
  std::string token = FTokens.CreateToken(role, description, *expiry);
  ordered_json reply = ordered_json::object();
  reply["status"] = "ok";
  reply["message"] = "Token created successfully.";
  reply["token"] = token;
  // Echoes back the expiry that was passed to the store.
  reply["expires"] = FormatTokenTime(*expiry);
  SendJSON(AResponse, DumpJson(reply), 201);
}

void THttpServerThread::HandleRevokeToken(const TParams& Params, const std::string& AUserRole, THttpRequest&,
                                          THttpResponse& AResponse) {
  if (AUserRole != kAdministrator) {
    SendJSON(AResponse, kUnauthorized, 403);
    return;
  }
  // Params.at(0) is the token from the path; 404 when the store does not find it.
  if (FTokens.RevokeToken(Params.at(0)))
    SendJSON(AResponse, R"({"status":"ok", "message":"Token revoked."})", 200);
  else
    SendJSON(AResponse, R"({"error":"Token not found."})", 404);
}

// ---- devices ----

void THttpServerThread::HandleScannerStatus(const TParams& Params, const std::string&, THttpRequest&,
                                            THttpResponse& AResponse) {
  TScannerDevice* scanner =
      FindDevice<TScannerDevice>(FDevices, Params.at(0), R"({"error":"Scanner device not found"})",
                                 R"({"error":"Device is not a scanner"})", AResponse);
  if (scanner == nullptr) return;
  SendJSON(AResponse, DumpJson(scanner->GetInfoJSON()), 200);
}

// Shared by every PRRO GET command. The role is not used here: ZRep checks it before calling.
void THttpServerThread::RunPrroCommand(const std::string& ADevice, const std::string& ACommand,
                                       int64_t AFiscalNumber, int64_t ADocumentNumber, const std::string&,
                                       THttpRequest& ARequest, THttpResponse& AResponse) {
  TPrroDevice* prro = FindPrro(FDevices, ADevice, AResponse);
  if (prro == nullptr) return;
  SendPrroResponse(prro->RunFiscalCommand(ACommand, AFiscalNumber, ADocumentNumber, ClientWaiting(ARequest)),
                   AResponse);
}

void THttpServerThread::HandlePrroServerState(const TParams& Params, const std::string& AUserRole,
                                              THttpRequest& ARequest, THttpResponse& AResponse) {
  // ServerState takes no numbers, so both are 0.
  RunPrroCommand(Params.at(0), "ServerState", 0, 0, AUserRole, ARequest, AResponse);
}

void THttpServerThread::HandlePrroLastShiftTotals(const TParams& Params, const std::string& AUserRole,
                                                  THttpRequest& ARequest, THttpResponse& AResponse) {
  // "123" gives 123; a value too large for int64, such as "99999999999999999999", gives 0.
  RunPrroCommand(Params.at(0), "LastShiftTotals", PathNumber(Params.at(1)), 0, AUserRole, ARequest,
                 AResponse);
}

void THttpServerThread::HandlePrroTransactionsRegistrarState(const TParams& Params,
                                                             const std::string& AUserRole,
                                                             THttpRequest& ARequest,
                                                             THttpResponse& AResponse) {
  RunPrroCommand(Params.at(0), "TransactionsRegistrarState", PathNumber(Params.at(1)), 0, AUserRole, ARequest,
                 AResponse);
}

void THttpServerThread::HandlePrroCheck(const TParams& Params, const std::string& AUserRole,
                                        THttpRequest& ARequest, THttpResponse& AResponse) {
  RunPrroCommand(Params.at(0), "Check", PathNumber(Params.at(1)), PathNumber(Params.at(2)), AUserRole,
                 ARequest, AResponse);
}

void THttpServerThread::HandlePrroDocuments(const TParams& Params, const std::string& AUserRole,
                                            THttpRequest& ARequest, THttpResponse& AResponse) {
  RunPrroCommand(Params.at(0), "Documents", PathNumber(Params.at(1)), PathNumber(Params.at(2)), AUserRole,
                 ARequest, AResponse);
}

void THttpServerThread::HandlePrroZRep(const TParams& Params, const std::string& AUserRole,
                                       THttpRequest& ARequest, THttpResponse& AResponse) {
  // Refused before the lookup: a probationer learns nothing about which registers exist.
  if (AUserRole == kProbationer) {
    SendJSON(AResponse, kUnauthorized, 403);
    return;
  }
  RunPrroCommand(Params.at(0), "ZRep", PathNumber(Params.at(1)), PathNumber(Params.at(2)), AUserRole,
                 ARequest, AResponse);
}

void THttpServerThread::HandlePrroDocument(const TParams& Params, const std::string& AUserRole,
                                           THttpRequest& ARequest, THttpResponse& AResponse) {
  // The device is looked up before the body is read, so an unknown device gets 404 even when the
  // body is bad.
  TPrroDevice* prro = FindPrro(FDevices, Params.at(0), AResponse);
  if (prro == nullptr) return;
  std::optional<nlohmann::json> body = ReadJsonBody(ARequest.Body);  // not JSON: the dispatcher's 500
  if (!body || !body->is_object()) {
    SendJSON(AResponse, kNotAnObject, 400);
    return;
  }
  std::string document = StringMember(*body, "xmlcontent");
  if (document.empty()) {
    SendJSON(AResponse, R"({"error":"Missing 'xmlcontent' field in JSON payload."})", 400);
    return;
  }
  // A probationer may only send documents of type 100, as the document itself declares it: text that
  // merely looks like the element (in a comment, a CDATA section, another element) does not count.
  if (AUserRole == kProbationer && FiscalDocumentType(Base64Decode(document)) != "100") {
    // Also reached when FiscalDocumentType gives nullopt, since nullopt never equals "100", so any
    // document the reader cannot settle is refused.
    SendJSON(AResponse, kUnauthorized, 403);
    return;
  }
  // The document goes to the device as the Base64 text it came as; only the probationer check
  // decodes it.
  SendPrroResponse(prro->PostDocument(document, ClientWaiting(ARequest)), AResponse);
}

void THttpServerThread::HandlePrintJob(const TParams& Params, const std::string&, THttpRequest& ARequest,
                                       THttpResponse& AResponse) {
  TPrinterDevice* printer =
      FindDevice<TPrinterDevice>(FDevices, Params.at(0), R"({"error":"Printer device not found"})",
                                 R"({"error":"Device is not a printer"})", AResponse);
  if (printer == nullptr) return;
  // Declared outside the try so that it is still available after the parsing block.
  std::string content;
  // Unlike the token and PRRO handlers, this one answers parse errors itself: reader errors get
  // 400, other failures 500.
  try {
    std::optional<nlohmann::json> body = ReadJsonBody(ARequest.Body);
    if (!body || !body->is_object()) {
      SendJSON(AResponse, kNotAnObject, 400);
      return;
    }
    content = StringMember(*body, "content");
    if (content.empty()) {
      SendJSON(AResponse, R"({"error":"Missing 'content' field in JSON payload."})", 400);
      return;
    }
  } catch (const nlohmann::json::exception& e) {
    // Whatever the reader refuses, a syntax error or a number beyond every range, is the caller's to mend.
    SendInvalidJson(AResponse, e.what());
    return;
  } catch (const std::exception& e) {
    SendJSON(AResponse, R"({"error":"Internal error"})", 500);
    Log(llWarn, "Error while handling request: %s %s", ClassName(e), LogInput(e.what()));
    return;
  }
  // The decoded job is checked before it is queued, so a job the printers would refuse never gets
  // a "queued" reply.
  const std::string job = Base64Decode(content);
  // When this is false, CheckPrintable has already sent the 400.
  if (!CheckPrintable(job, AResponse)) return;
  try {
    printer->QueueJob(job);
  } catch (const TPrintJobRefused& e) {
    // The printer cannot take the job now (full queue, never opened, stopped): the caller must know it was
    // not queued, and may try again or use another printer.
    SendJSON(AResponse, Format(R"({"error":"%s"})", JsonEscape(e.what())), 503);
    return;
  }
  // 200 means the job was queued, not that it was printed.
  SendJSON(AResponse, R"({"status":"ok", "message":"Job queued"})", 200);
}

void THttpServerThread::HandleScalesWeight(const TParams& Params, const std::string&, THttpRequest&,
                                           THttpResponse& AResponse) {
  TScalesDevice* scales =
      FindDevice<TScalesDevice>(FDevices, Params.at(0), R"({"error":"Scales device not found"})",
                                R"({"error":"Device is not a scale"})", AResponse);
  if (scales == nullptr) return;
  std::string weight = scales->GetWeight();
  ordered_json reply = ordered_json::object();
  // The device reports a timeout with the text "timeout"; the reply is still 200, with body
  // {"status":"error","message":"timeout"}.
  if (weight == "timeout") {
    reply["status"] = "error";
    reply["message"] = "timeout";
  } else {
    reply["status"] = "ok";
    // The weight is passed on as the device's text; it is not parsed as a number.
    reply["weight"] = weight;
  }
  SendJSON(AResponse, DumpJson(reply), 200);
}

}  // namespace kovira
