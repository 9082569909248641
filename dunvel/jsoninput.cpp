#include "dunvel/jsoninput.h"

#include <sstream>

#include "framework/base/strutils.h"
#include "framework/jsontext.h"

namespace kovira::dunvel {

std::optional<nlohmann::json> ReadJsonBody(const std::string& ABody) {
  if (Trim(ABody).empty()) return std::nullopt;
  CheckJsonLimits(ABody, /*AFirstValueOnly=*/true);
  // A stream is read up to the end of its first complete value; whatever follows is left unread.
  std::istringstream in(ABody);
  nlohmann::json value;
  in >> value;
  return value;
}

std::string StringMember(const nlohmann::json& AObject, const char* AName) {
  auto it = AObject.find(AName);
  return it != AObject.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace kovira::dunvel
