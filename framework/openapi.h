// The OpenAPI 3.0.0 document of an API thread's route table, in English or Ukrainian, and the schema
// builders the programs use for their own components.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "framework/apiroute.h"
#include "framework/apitranslation.h"

namespace kovira {

using ordered_json = nlohmann::ordered_json;

// Schema builders of the OpenAPI document, also for the programs' AddSchemas.
ordered_json StringSchema();
ordered_json IntegerSchema();
ordered_json RefSchema(const std::string& AName);
ordered_json ArraySchema(const std::string& AName);
// The OpenAPI tag of a route: the segment after "/api/" in lower case, "system" for the list, status
// and document routes.
std::string TagForPath(const std::string& APath);

// The components every service's document has: ErrorResponse, OkResponse, WorkerStatus, StatusResponse.
void AddCommonSchemas(ordered_json& ASchemas);

// A new document of ARoutes (summaries and descriptions in ALang) for a server on APort; AAddSchemas fills
// components/schemas.
ordered_json BuildOpenApiDocument(const std::vector<TRoute>& ARoutes, TApiLanguage ALang, int APort,
                                  const std::function<void(ordered_json&)>& AAddSchemas);

}  // namespace kovira
