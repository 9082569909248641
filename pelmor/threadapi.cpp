#include "pelmor/threadapi.h"

#include <set>
#include <utility>

#include "framework/base/strutils.h"
#include "framework/jsontext.h"
#include "pelmor/threadsync.h"

namespace kovira::pelmor {

namespace {

constexpr const char* kInvalidPayload = R"({"error":"Invalid payload"})";

// The id the route's pattern captured (digits only); a number beyond the 32-bit range reads as 0.
int32_t IdParam(const std::vector<std::string>& AParams) {
  return AParams.empty() ? 0 : ParseInt32(AParams[0]).value_or(0);
}

ordered_json ResourceSchema() {
  ordered_json schema = ordered_json::object();
  schema["type"] = "object";
  schema["properties"] = ordered_json::object({{"id", IntegerSchema()}});
  schema["additionalProperties"] = true;
  return schema;
}

}  // namespace

THttpServerThread::THttpServerThread(TDBWorkerThread* ADBWorker, TSharedAppContext* AContext,
                                     std::string AApiKey)
    : TBaseApiThread(AContext), FDBWorker(ADBWorker), FApiKey(std::move(AApiKey)) {}

bool THttpServerThread::Authenticate(const THttpRequest& ARequest, std::string& AUserRole,
                                     std::string& AError) {
  return AuthenticateApiKey(ARequest, FApiKey, AUserRole, AError);
}

void THttpServerThread::AddSchemas(ordered_json& ASchemas) {
  TBaseApiThread::AddSchemas(ASchemas);
  ASchemas["Contragent"] = ResourceSchema();
  ASchemas["ContragentList"] = ArraySchema("Contragent");
  ASchemas["Category"] = ResourceSchema();
  ASchemas["CategoryList"] = ArraySchema("Category");
}

void THttpServerThread::RegisterRoutes() {
  TBaseApiThread::RegisterRoutes();
  struct TResourceRoute {
    const char* Method;
    const char* Path;
    void (THttpServerThread::*Handler)(const TParams&, const std::string&, THttpRequest&, THttpResponse&);
    const char* Description;
    const char* RequestSchema;
    const char* ResponseSchema;
  };
  const TResourceRoute routes[] = {
      {"GET", "/api/contragents", &THttpServerThread::HandleListContragents, "List all contragents", "",
       "ContragentList"},
      {"GET", "/api/contragents/{id}", &THttpServerThread::HandleGetContragent, "Get contragent by ID", "",
       "Contragent"},
      {"POST", "/api/contragents", &THttpServerThread::HandleCreateContragent, "Create a new contragent",
       "Contragent", "Contragent"},
      {"PUT", "/api/contragents/{id}", &THttpServerThread::HandleUpdateContragent,
       "Update an existing contragent", "Contragent", "Contragent"},
      {"DELETE", "/api/contragents/{id}", &THttpServerThread::HandleDeleteContragent, "Delete a contragent",
       "", "OkResponse"},
      {"GET", "/api/categories", &THttpServerThread::HandleListCategories, "List all categories", "",
       "CategoryList"},
      {"GET", "/api/categories/{id}", &THttpServerThread::HandleGetCategory, "Get category by ID", "",
       "Category"},
      {"POST", "/api/categories", &THttpServerThread::HandleCreateCategory, "Create a new category",
       "Category", "Category"},
      {"PUT", "/api/categories/{id}", &THttpServerThread::HandleUpdateCategory, "Update an existing category",
       "Category", "Category"},
      {"DELETE", "/api/categories/{id}", &THttpServerThread::HandleDeleteCategory, "Delete a category", "",
       "OkResponse"},
  };
  for (const TResourceRoute& route : routes)
    AddRoute(route.Method, route.Path, RoutePattern(route.Path), Bind(route.Handler), route.Description,
             route.RequestSchema, route.ResponseSchema);
}

std::optional<ordered_json> THttpServerThread::ParseJSONBody(const THttpRequest& ARequest) {
  if (ARequest.Body.empty()) return std::nullopt;
  // The reader would keep one of two values given for one member and drop the other without a word: a body
  // that says two things of one column is refused instead. Only the body object's own members matter; a
  // value that is itself an object is refused later.
  bool object = false;
  std::set<std::string> members;
  ordered_json body = ParseLimitedJson<ordered_json>(
      ARequest.Body, [&](int ADepth, ordered_json::parse_event_t AEvent, ordered_json& AParsed) {
        if (AEvent == ordered_json::parse_event_t::object_start && ADepth == 0) object = true;
        if (AEvent == ordered_json::parse_event_t::key && ADepth == 1 && object &&
            !members.insert(AParsed.get_ref<const std::string&>()).second)
          throw EInvalidRequest(Format("Member \"%s\" is given more than once",
                                       RequestNameText(AParsed.get_ref<const std::string&>())));
        return true;
      });
  if (!body.is_object()) return std::nullopt;
  return body;
}

void THttpServerThread::HandleListContragents(const TParams&, const std::string&, THttpRequest&,
                                              THttpResponse& AResponse) {
  SendJSON(AResponse, FDBWorker->GetContragentsJSON(), 200);
}

void THttpServerThread::HandleGetContragent(const TParams& Params, const std::string&, THttpRequest&,
                                            THttpResponse& AResponse) {
  SendJSON(AResponse, FDBWorker->GetContragentJSON(IdParam(Params)), 200);
}

void THttpServerThread::HandleCreateContragent(const TParams&, const std::string&, THttpRequest& ARequest,
                                               THttpResponse& AResponse) {
  std::optional<ordered_json> body = ParseJSONBody(ARequest);
  if (!body) return SendJSON(AResponse, kInvalidPayload, 400);
  SendJSON(AResponse, FDBWorker->CreateContragent(*body), 200);
}

void THttpServerThread::HandleUpdateContragent(const TParams& Params, const std::string&,
                                               THttpRequest& ARequest, THttpResponse& AResponse) {
  std::optional<ordered_json> body = ParseJSONBody(ARequest);
  if (!body) return SendJSON(AResponse, kInvalidPayload, 400);
  SendJSON(AResponse, FDBWorker->UpdateContragent(IdParam(Params), *body), 200);
}

void THttpServerThread::HandleDeleteContragent(const TParams& Params, const std::string&, THttpRequest&,
                                               THttpResponse& AResponse) {
  SendJSON(AResponse, FDBWorker->DeleteContragent(IdParam(Params)), 200);
}

void THttpServerThread::HandleListCategories(const TParams&, const std::string&, THttpRequest&,
                                             THttpResponse& AResponse) {
  SendJSON(AResponse, FDBWorker->GetCategoriesJSON(), 200);
}

void THttpServerThread::HandleGetCategory(const TParams& Params, const std::string&, THttpRequest&,
                                          THttpResponse& AResponse) {
  SendJSON(AResponse, FDBWorker->GetCategoryJSON(IdParam(Params)), 200);
}

void THttpServerThread::HandleCreateCategory(const TParams&, const std::string&, THttpRequest& ARequest,
                                             THttpResponse& AResponse) {
  std::optional<ordered_json> body = ParseJSONBody(ARequest);
  if (!body) return SendJSON(AResponse, kInvalidPayload, 400);
  SendJSON(AResponse, FDBWorker->CreateCategory(*body), 200);
}

void THttpServerThread::HandleUpdateCategory(const TParams& Params, const std::string&,
                                             THttpRequest& ARequest, THttpResponse& AResponse) {
  std::optional<ordered_json> body = ParseJSONBody(ARequest);
  if (!body) return SendJSON(AResponse, kInvalidPayload, 400);
  SendJSON(AResponse, FDBWorker->UpdateCategory(IdParam(Params), *body), 200);
}

void THttpServerThread::HandleDeleteCategory(const TParams& Params, const std::string&, THttpRequest&,
                                             THttpResponse& AResponse) {
  SendJSON(AResponse, FDBWorker->DeleteCategory(IdParam(Params)), 200);
}

}  // namespace kovira::pelmor
