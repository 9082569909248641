/*
 * Builds a route's anchored match pattern by scanning the path left to right, swapping each known
 * placeholder for its capture group and copying every other character unchanged.
 */
#include "framework/apiroute.h"

namespace kovira {

std::string RoutePattern(const std::string& APath) {
  static const std::pair<const char*, const char*> kGroups[] = {
      {"{id}", "(\\d+)"},
      {"{fn}", "(\\d+)"},
      {"{docid}", "(\\d+)"},
      {"{DeviceName}", "([^/]+)"},
      {"{token}", "([a-fA-F0-9\\-]+)"},
  };
  std::string pattern = "^";
  std::size_t i = 0;
  while (i < APath.size()) {
    bool replaced = false;
    for (const auto& [placeholder, group] : kGroups) {
      // A placeholder cut short at the end of the path fails to compare and is copied literally.
      // Example: "/check/{id}" becomes "^/check/(\d+)$".
      if (APath.compare(i, std::char_traits<char>::length(placeholder), placeholder) == 0) {
        pattern += group;
        i += std::char_traits<char>::length(placeholder);
        replaced = true;
        break;
      }
    }
    if (!replaced) pattern += APath[i++];
  }
  return pattern + "$";
}

}  // namespace kovira
