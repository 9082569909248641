#include "pelmor/threadapi.h"

#include <cstddef>
#include <set>
#include <string>
#include <utility>
#include <vector>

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

// Builds the body's tree as nlohmann's own reader would, members in the order they were sent, but finds a
// member's name among those before it in its object through an index of them: ordered_json's own insertion
// compares the name with every member before it, so an object of n members cost n*n/2 comparisons, seconds
// for a body under 1 MB and tens of minutes for one of 16 MiB. The index is a tree, not a hash table, so
// that no choice of names can make it slow.
//
// The reader would keep one of two values given for one member and drop the other without a word: a body
// that says two things of one column is refused instead. Only the body object's own members matter; a
// value that is itself an object is refused later, and keeps, as the reader keeps it, a member given twice
// where it was first given, with the last value.
class TBodyReader {
 public:
  using number_integer_t = ordered_json::number_integer_t;
  using number_unsigned_t = ordered_json::number_unsigned_t;
  using number_float_t = ordered_json::number_float_t;
  using string_t = ordered_json::string_t;
  using binary_t = ordered_json::binary_t;

  bool null() { return Add(nullptr); }
  bool boolean(bool AValue) { return Add(AValue); }
  bool number_integer(number_integer_t AValue) { return Add(AValue); }
  bool number_unsigned(number_unsigned_t AValue) { return Add(AValue); }
  bool number_float(number_float_t AValue, const string_t&) { return Add(AValue); }
  bool string(string_t& AValue) { return Add(std::move(AValue)); }
  bool binary(binary_t& AValue) { return Add(ordered_json::binary(std::move(AValue))); }
  bool start_object(std::size_t) { return Open(ordered_json::object()); }
  bool start_array(std::size_t) { return Open(ordered_json::array()); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(string_t& AName) {
    TOpen& open = FOpen.back();
    TMembers& members = Members(*open.Value);
    members.emplace_back(std::move(AName), nullptr);
    const auto [at, added] = open.Names.insert(members.size() - 1);
    if (added) {
      open.Slot = members.size() - 1;
      return true;
    }
    members.pop_back();
    if (FOpen.size() == 1)
      throw EInvalidRequest(
          Format("Member \"%s\" is given more than once", RequestNameText(members[*at].first)));
    open.Slot = *at;
    return true;
  }

  // The body's text has passed CheckJsonLimits, which reports its syntax errors; one met here is thrown
  // as the reader throws it.
  template <class TError>
  bool parse_error(std::size_t, const std::string&, const TError& AError) {
    throw AError;
  }

  ordered_json Take() { return std::move(FRoot); }

 private:
  // The members of an object as ordered_json keeps them: a list in the order they came.
  using TMembers = ordered_json::object_t::Container;

  static TMembers& Members(ordered_json& AObject) { return AObject.get_ref<ordered_json::object_t&>(); }

  // Orders the indices of an object's members by their names.
  struct TByName {
    const TMembers* Members;
    bool operator()(std::size_t ALeft, std::size_t ARight) const {
      return (*Members)[ALeft].first < (*Members)[ARight].first;
    }
  };

  // An array or object being read. Value stays where it is until it is closed: only the innermost open
  // value grows.
  struct TOpen {
    ordered_json* Value;
    std::set<std::size_t, TByName> Names;  // of an object's members
    std::size_t Slot = 0;                  // of an object: the member whose value comes next
  };

  ordered_json* Place(ordered_json AValue) {
    if (FOpen.empty()) {
      FRoot = std::move(AValue);
      return &FRoot;
    }
    TOpen& open = FOpen.back();
    if (open.Value->is_array()) {
      ordered_json::array_t& items = open.Value->get_ref<ordered_json::array_t&>();
      items.push_back(std::move(AValue));
      return &items.back();
    }
    ordered_json& slot = Members(*open.Value)[open.Slot].second;
    slot = std::move(AValue);
    return &slot;
  }

  bool Add(ordered_json AValue) {
    Place(std::move(AValue));
    return true;
  }

  bool Open(ordered_json AValue) {
    ordered_json* value = Place(std::move(AValue));
    const TMembers* members = value->is_object() ? &Members(*value) : nullptr;
    FOpen.push_back(TOpen{value, std::set<std::size_t, TByName>(TByName{members}), 0});
    return true;
  }

  bool Close() {
    FOpen.pop_back();
    return true;
  }

  ordered_json FRoot;
  std::vector<TOpen> FOpen;  // innermost last
};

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
  CheckJsonLimits(ARequest.Body, false);
  TBodyReader reader;
  ordered_json::sax_parse(ARequest.Body, &reader);
  ordered_json body = reader.Take();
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
