/*
 * Builds the OpenAPI document of a route table as ordered_json, so keys come out in the order they
 * are set. BuildOpenApiDocument makes one pass over the routes. For each route it derives a tag,
 * path parameters from the {placeholders}, an optional request body, and a 200 response plus the
 * error responses. It then adds the API key scheme and hands components/schemas to the caller's
 * AAddSchemas. RefSchema only writes a "#/components/schemas/" pointer, and nothing here checks
 * that AAddSchemas adds a schema of that name.
 */
#include "framework/openapi.h"

#include <re2/re2.h>

#include "framework/appversion.h"
#include "framework/base/strutils.h"

namespace kovira {

ordered_json StringSchema() { return ordered_json{{"type", "string"}}; }

ordered_json IntegerSchema() { return ordered_json{{"type", "integer"}}; }

ordered_json RefSchema(const std::string& AName) {
  return ordered_json{{"$ref", "#/components/schemas/" + AName}};
}

ordered_json ArraySchema(const std::string& AName) {
  ordered_json schema = ordered_json::object();
  schema["type"] = "array";
  schema["items"] = RefSchema(AName);
  return schema;
}

// Takes the third piece of the split path. For "/api/Users/{id}" the pieces are "", "api", "Users"
// and "{id}", so the tag is "users". A shorter path, the list and status routes, and any segment
// holding a dot (a document file name) all fall to "system".
std::string TagForPath(const std::string& APath) {
  std::vector<std::string> parts = Split(APath, '/');
  std::string segment = parts.size() >= 3 ? LowerCase(parts[2]) : std::string();
  if (segment.empty() || segment == "list" || segment == "status" || segment.find('.') != std::string::npos)
    return "system";
  return segment;
}

namespace {

ordered_json BuildErrorResponse(const std::string& ADescription) {
  ordered_json response = ordered_json::object();
  response["description"] = ADescription;
  response["content"]["application/json"]["schema"] = RefSchema("ErrorResponse");
  return response;
}

// Only methods that carry a body get 400, and only routes with a path parameter get 404. Every
// route gets 401, 403 and 500, since each one sits behind the document-wide API key.
void AddErrorResponses(ordered_json& AResponses, const std::string& AMethod, bool AHasPathParameter,
                       TApiLanguage ALang) {
  if (AMethod == "POST" || AMethod == "PUT" || AMethod == "PATCH")
    AResponses["400"] = BuildErrorResponse(TranslateApiText("Bad request - invalid input", ALang));
  AResponses["401"] =
      BuildErrorResponse(TranslateApiText("Unauthorized - missing or invalid API key", ALang));
  AResponses["403"] = BuildErrorResponse(TranslateApiText("Forbidden - insufficient permissions", ALang));
  if (AHasPathParameter)
    AResponses["404"] = BuildErrorResponse(TranslateApiText("Resource not found", ALang));
  AResponses["500"] = BuildErrorResponse(TranslateApiText("Internal server error", ALang));
}

}  // namespace

void AddCommonSchemas(ordered_json& ASchemas) {
  // Properties appear in the order they are listed. "required" is left out entirely when ARequired
  // is empty, as for WorkerStatus and StatusResponse, because an empty list is not written.
  auto object = [](std::initializer_list<std::pair<const char*, ordered_json>> AProperties,
                   std::initializer_list<const char*> ARequired) {
    ordered_json schema = ordered_json::object();
    schema["type"] = "object";
    ordered_json properties = ordered_json::object();
    for (const auto& [name, type] : AProperties) properties[name] = type;
    schema["properties"] = std::move(properties);
    if (ARequired.size() > 0) {
      ordered_json required = ordered_json::array();
      for (const char* name : ARequired) required.push_back(name);
      schema["required"] = std::move(required);
    }
    return schema;
  };
  // Only "error" is required, so a reply may carry an error code without a message.
  ASchemas["ErrorResponse"] = object({{"error", StringSchema()}, {"message", StringSchema()}}, {"error"});
  ASchemas["OkResponse"] = object({{"status", StringSchema()}, {"message", StringSchema()}}, {"status"});
  ASchemas["WorkerStatus"] = object({{"workerName", StringSchema()},
                                     {"status", StringSchema()},
                                     {"statusMessage", StringSchema()},
                                     {"device", StringSchema()},
                                     {"deviceType", StringSchema()},
                                     {"deviceSubtype", StringSchema()},
                                     {"lastActivity", StringSchema()},
                                     {"totalEvents", IntegerSchema()},
                                     {"lastEventTimestamp", StringSchema()}},
                                    {});
  ASchemas["StatusResponse"] = object({{"status", StringSchema()},
                                       {"version", StringSchema()},
                                       {"startupTimestamp", StringSchema()},
                                       {"currentTimestamp", StringSchema()},
                                       {"workers", ArraySchema("WorkerStatus")}},
                                      {});
}

ordered_json BuildOpenApiDocument(const std::vector<TRoute>& ARoutes, TApiLanguage ALang, int APort,
                                  const std::function<void(ordered_json&)>& AAddSchemas) {
  const TApiLanguage lang = ALang;
  ordered_json doc = ordered_json::object();
  doc["openapi"] = "3.0.0";
  doc["x-api-version"] = "1";
  doc["info"]["title"] = "Kovira API";
  doc["info"]["version"] = AppVersion;

  ordered_json server = ordered_json::object();
  server["url"] = "http://{host}:{port}";
  server["variables"]["host"]["default"] = "localhost";
  // Server variable defaults are strings in OpenAPI, so the port is written as text, for example
  // "8080".
  server["variables"]["port"]["default"] = std::to_string(APort);
  doc["servers"] = ordered_json::array({server});
  // One document-wide requirement with an empty scope list, the form an apiKey scheme takes; it
  // names the scheme added under components below.
  doc["security"] = ordered_json::array({ordered_json{{"ApiKeyAuth", ordered_json::array()}}});
  doc["paths"] = ordered_json::object();

  // Compiled once and shared by every call. The group captures what lies between the braces,
  // without them.
  static const RE2 kPlaceholder("\\{([^}]+)\\}");
  ordered_json& paths = doc["paths"];
  for (const TRoute& route : ARoutes) {
    ordered_json operation = ordered_json::object();
    operation["tags"] = ordered_json::array({TagForPath(route.Path)});
    operation["summary"] = TranslateApiText(route.Description, lang);

    ordered_json parameters = ordered_json::array();
    re2::StringPiece rest(route.Path);
    std::string name;
    // Each match moves rest past itself. "/api/users/{id}/items/{itemId}" yields "id", then
    // "itemId", in path order, each a required string.
    while (RE2::FindAndConsume(&rest, kPlaceholder, &name)) {
      ordered_json parameter = ordered_json::object();
      parameter["name"] = name;
      parameter["in"] = "path";
      parameter["required"] = true;
      parameter["schema"] = StringSchema();
      parameters.push_back(std::move(parameter));
    }
    // An operation without placeholders gets no "parameters" key at all, rather than an empty
    // array.
    if (!parameters.empty()) operation["parameters"] = std::move(parameters);

    if (!route.RequestSchema.empty()) {
      operation["requestBody"]["required"] = true;
      operation["requestBody"]["content"]["application/json"]["schema"] = RefSchema(route.RequestSchema);
    }

    ordered_json responses = ordered_json::object();
    responses["200"]["description"] = TranslateApiText("Successful operation", lang);
    if (!route.ResponseSchema.empty())
      responses["200"]["content"]["application/json"]["schema"] = RefSchema(route.ResponseSchema);
    // A '{' anywhere in the path counts as a path parameter, matching what the loop above found.
    AddErrorResponses(responses, route.Method, route.Path.find('{') != std::string::npos, lang);
    operation["responses"] = std::move(responses);

    // Routes sharing a path become methods under one path item. A second route with the same path
    // and method replaces the first.
    paths[route.Path][LowerCase(route.Method)] = std::move(operation);
  }

  // Set after "paths", so components come last in the ordered output; AAddSchemas fills the
  // schemas object in place.
  ordered_json& components = doc["components"];
  components["securitySchemes"]["ApiKeyAuth"]["type"] = "apiKey";
  components["securitySchemes"]["ApiKeyAuth"]["in"] = "header";
  components["securitySchemes"]["ApiKeyAuth"]["name"] = "X-API-KEY";
  components["schemas"] = ordered_json::object();
  AAddSchemas(components["schemas"]);
  return doc;
}

}  // namespace kovira
