// JSON from outside as the services read it: the check of its shape before a tree is built, and the tree.
// Whatever the check lets through must be read by the JSON reader into a tree at most kJsonMaxDepth deep,
// and a syntax error the check finds must be the reader's own, word for word, but for what it quotes of a
// long text: that is cut to kJsonQuotedBytes, and the count of bytes left out said in its place.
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

// Whether AChecked is ARead with one quote cut: its first bytes, then "...(+N bytes)" in place of the N
// bytes left out.
bool SameButCut(const std::string& AChecked, const std::string& ARead) {
  const std::size_t marker = AChecked.rfind("...(+");
  if (marker == std::string::npos) return false;
  const std::size_t end = AChecked.find(" bytes)", marker);
  if (end == std::string::npos) return false;
  const std::size_t leftOut = std::stoul(AChecked.substr(marker + 5, end - marker - 5));
  const std::string after = AChecked.substr(end + 7);
  return leftOut > 0 && ARead.size() == marker + leftOut + after.size() &&
         ARead.compare(0, marker, AChecked, 0, marker) == 0 &&
         ARead.compare(ARead.size() - after.size(), after.size(), after) == 0;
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
  if (checked != read && !SameButCut(checked, read))
    Fail("the check and the reader disagree", Visible(checked + " / " + read + " / " + text));
  if (!read.empty()) return 0;
  if (Depth(value) > kJsonMaxDepth) Fail("a tree deeper than the limit was let through", Visible(text));
  return 0;
}
