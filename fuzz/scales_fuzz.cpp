// A scales' answer read by both protocols' parsers: the weight is decimal digits only, or "timeout"
// when the answer is not one of the protocol.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dunvel/devices/devicescales.h"
#include "fuzz/fuzzcheck.h"

using kovira::dunvel::TScalesWorkerThread;
using kovira::fuzz::Fail;
using kovira::fuzz::Visible;

namespace {

void RequireWeight(const std::string& AWeight, const std::string& AAnswer, const char* AProtocol) {
  if (AWeight == "timeout") return;
  for (char c : AWeight)
    if (c < '0' || c > '9') Fail(AProtocol, Visible(AAnswer) + " gave " + Visible(AWeight));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  const std::string answer(reinterpret_cast<const char*>(AData), ASize);
  RequireWeight(TScalesWorkerThread::ParseDigiDS(answer), answer, "a DigiDS weight that is not digits");
  const std::string vta = TScalesWorkerThread::ParseVTA16(answer);
  RequireWeight(vta, answer, "a VTA16 weight that is not digits");
  if ((vta != "timeout") != (answer.size() == 6))
    Fail("a VTA16 answer of six bytes is not read, or another is");
  return 0;
}
