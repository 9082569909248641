// A scales' answer read by both protocols' parsers: the weight is decimal digits only, or "timeout"
// when the answer is no weight. A VTA16 weight is read from exactly six bytes of the values 0 to 9, one
// digit each; a DigiDS reading with a minus sign beside a digit, or with line noise, is no weight.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dunvel/devices/devicescales.h"
#include "framework/base/strutils.h"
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
  const std::string digi = TScalesWorkerThread::ParseDigiDS(answer);
  RequireWeight(digi, answer, "a DigiDS weight that is not digits");
  if (digi != "timeout") {
    const std::string field = answer.substr(3, 8);
    if (field.find('-') != std::string::npos && field.find_first_of("0123456789") != std::string::npos)
      Fail("a negative DigiDS reading taken as a weight", Visible(answer));
    for (char c : kovira::Trim(field))
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
        Fail("a DigiDS reading with line noise taken as a weight", Visible(answer));
  }
  const std::string vta = TScalesWorkerThread::ParseVTA16(answer);
  RequireWeight(vta, answer, "a VTA16 weight that is not digits");
  bool digits = answer.size() == 6;
  for (char c : answer) digits = digits && static_cast<unsigned char>(c) <= 9;
  if ((vta != "timeout") != digits) Fail("a VTA16 answer of six digit values is not read, or another is");
  if (vta != "timeout" && vta.size() != 6) Fail("a VTA16 weight that is not six digits", vta);
  return 0;
}
