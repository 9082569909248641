// JSON text in and out: documents turned into reply and log text, and JSON from outside (request bodies,
// receipt jobs) read so that its shape cannot cost the process more memory than a small multiple of its
// length.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

namespace kovira {

// Compact text of ADoc (nlohmann::json or ordered_json). Texts from outside (configuration, a database's
// rows, a device's or worker's message) may hold bytes that are not UTF-8: they show as U+FFFD instead of
// failing the whole reply.
template <class TJson>
std::string DumpJson(const TJson& ADoc) {
  return ADoc.dump(-1, ' ', false, TJson::error_handler_t::replace);
}

// Limits on JSON that comes from outside. A parsed document costs far more than its text: an empty
// array or object, or a number, takes tens of bytes in the tree for one to three bytes of text, and each
// level of nesting takes stack in the reader. No real job, document or row comes near these limits.
//
// Arrays and objects nest at most this deep ("[]" is one level).
constexpr int kJsonMaxDepth = 64;
// The tree, as estimated value by value before it is built (an upper bound of what it allocates, growth
// of its arrays included), may take at most this many times the text's length, plus kJsonTreeAllowance.
constexpr std::size_t kJsonTreeFactor = 16;
// What any text may take besides, so that a short body of any shape is read.
constexpr std::size_t kJsonTreeAllowance = 64u * 1024u;

// A syntax error quotes the text the reader last read: a string never closed, a number too long for
// any range. Quoted in full, a body of megabytes would come back in the error's message, its reply and
// every copy made of them; CheckJsonLimits quotes at most this many bytes of it and says how many it
// left out.
constexpr std::size_t kJsonQuotedBytes = 64;

// A JSON text refused for its shape (too deeply nested, too costly a tree) rather than its syntax. It is a
// nlohmann::json::exception, so a caller that answers the reader's errors answers it the same way.
class EJsonTooComplex : public nlohmann::json::exception {
 public:
  explicit EJsonTooComplex(const std::string& AMessage);
};

// Reads AText once without building anything and throws when a tree of it would break the limits above:
// EJsonTooComplex for its shape, the reader's own nlohmann::json::parse_error (or out_of_range) for a
// syntax error met before that, with what it quotes of the text cut to kJsonQuotedBytes. With
// AFirstValueOnly, what follows the first complete value is not looked at; otherwise the whole text must be
// one value. Uses no memory that grows with the text.
void CheckJsonLimits(const std::string& AText, bool AFirstValueOnly);

// TJson::parse of the whole of AText (nlohmann::json or ordered_json, with an optional parser callback),
// after CheckJsonLimits. Throws what either throws.
template <class TJson>
TJson ParseLimitedJson(const std::string& AText, typename TJson::parser_callback_t ACallback = nullptr) {
  CheckJsonLimits(AText, false);
  return TJson::parse(AText, std::move(ACallback));
}

}  // namespace kovira
