// JSON from outside as the services read it: the check of its shape before a tree is built, and the tree.
// Whatever the check lets through must be read by the JSON reader into a tree at most kJsonMaxDepth deep,
// and a syntax error the check finds must be the reader's own, word for word.
//
// Input: a first byte saying how the text is read (odd: only its first value, as a request body), then
// the text.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "framework/jsontext.h"
#include "fuzz/fuzzcheck.h"

using namespace kovira;
using kovira::fuzz::Fail;
using kovira::fuzz::Visible;
using nlohmann::json;

namespace {

int Depth(const json& AValue) {
  int deepest = 0;
  if (AValue.is_structured())
    for (const json& item : AValue) deepest = std::max(deepest, Depth(item));
  return AValue.is_structured() ? deepest + 1 : 0;
}

// The outcome of a reading: "" when it gave a value, else the error's kind and text.
template <class TRead>
std::string Outcome(TRead ARead) {
  try {
    ARead();
  } catch (const EJsonTooComplex& e) {
    return std::string("refused: ") + e.what();
  } catch (const json::exception& e) {
    return std::string(typeid(e).name()) + ": " + e.what();
  }
  return std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  if (ASize == 0) return 0;
  const bool firstValueOnly = (AData[0] & 1) != 0;
  const std::string text(reinterpret_cast<const char*>(AData) + 1, ASize - 1);

  const std::string checked = Outcome([&] { CheckJsonLimits(text, firstValueOnly); });
  if (checked.rfind("refused: ", 0) == 0) return 0;

  json value;
  const std::string read = Outcome([&] {
    if (firstValueOnly) {
      std::istringstream in(text);
      in >> value;
    } else {
      value = json::parse(text);
    }
  });
  if (checked != read)
    Fail("the check and the reader disagree", Visible(checked + " / " + read + " / " + text));
  if (!read.empty()) return 0;
  if (Depth(value) > kJsonMaxDepth) Fail("a tree deeper than the limit was let through", Visible(text));
  return 0;
}
