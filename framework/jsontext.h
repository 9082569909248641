// JSON documents turned into reply and log text.
#pragma once

#include <string>

namespace kovira {

// Compact text of ADoc (nlohmann::json or ordered_json). Texts from outside (configuration, a database's
// rows, a device's or worker's message) may hold bytes that are not UTF-8: they show as U+FFFD instead of
// failing the whole reply.
template <class TJson>
std::string DumpJson(const TJson& ADoc) {
  return ADoc.dump(-1, ' ', false, TJson::error_handler_t::replace);
}

}  // namespace kovira
