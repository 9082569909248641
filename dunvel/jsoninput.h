// JSON that comes from outside (request bodies, the token file, receipt jobs), read so that neither its
// size nor its shape costs more than its length: objects are looked up by key, not searched member by
// member, so a body of a million members is read in a moment instead of holding a thread for hours, and
// a body is refused before its tree is built when that tree would be too deep or too large.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kovira::dunvel {

// The first JSON value of a request body; nothing after it is looked at. No value for an empty (or blank)
// body. Throws nlohmann::json::exception when the body is no JSON (a syntax error, a number out of range)
// or breaks the limits of CheckJsonLimits (EJsonTooComplex).
std::optional<nlohmann::json> ReadJsonBody(const std::string& ABody);

// A member that holds a JSON string; "" when it is missing or of another kind.
std::string StringMember(const nlohmann::json& AObject, const char* AName);

}  // namespace kovira::dunvel
