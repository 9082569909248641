// A fiscal server's reply as the PRRO exchange reads it once it ends the exchange, for a query and for a
// document: the status line, the header lines up to an empty line, then the body as it came (gzip or
// plain). The answer must be one JSON value in valid UTF-8: a text made by the exchange, or, only for a 200
// that says it is JSON, the server's own text, ended by CR LF; an answer to any other code is bounded.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dunvel/devices/deviceprro.h"
#include "framework/base/strutils.h"
#include "fuzz/fuzzcheck.h"
#include "tests/dunvel/testdevices.h"

using namespace kovira;
using namespace kovira::dunvel;
using kovira::fuzz::Fail;
using kovira::fuzz::Visible;

namespace {

struct TFixture {
  TFixture() { fuzz::StartLogCapture(); }
  TDunvelAppContext Context;
  TPrroWorkerThread Device{
      fixture::MakeDeviceConfig("Till", "prro", "", {{"key_path", "/nonexistent/Key.dat"}}), Context};
};

std::string NextLine(const std::string& AText, std::size_t& APos) {
  if (APos >= AText.size()) return std::string();
  std::size_t end = AText.find('\n', APos);
  if (end == std::string::npos) end = AText.size();
  std::string line = AText.substr(APos, end - APos);
  APos = end + 1;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  static TFixture* fixture = new TFixture();
  const std::string input(reinterpret_cast<const char*>(AData), ASize);
  std::size_t pos = 0;
  const std::string status = NextLine(input, pos);
  const std::size_t blank = status.find(' ');
  THttpClientReply reply;
  reply.Replied = true;
  reply.StatusCode = ParseInt32(status.substr(0, blank)).value_or(200);
  reply.ReasonText = blank == std::string::npos ? std::string() : status.substr(blank + 1);
  // A 5xx never ends an exchange: it is retried, and the last one answered without reading it.
  if (reply.StatusCode >= 500 && reply.StatusCode <= 599) return 0;
  while (pos < input.size()) {
    const std::string line = NextLine(input, pos);
    if (line.empty()) break;
    reply.HeaderLines.push_back(line);
  }
  if (pos < input.size()) reply.Body = input.substr(pos);

  for (const auto kind :
       {TPrroWorkerThread::TRequestKind::Query, TPrroWorkerThread::TRequestKind::Document}) {
    const TPrroResponse answer = fixture->Device.DecodeReply(reply, kind);
    if (answer.StatusCode != reply.StatusCode && answer.StatusCode != 500)
      Fail("the answer's code is neither the reply's nor 500");
    // The server's own text included: whatever the till gets is one JSON value in valid UTF-8.
    if (!fuzz::IsUtf8Json(answer.Body)) Fail("an answer is not valid UTF-8 JSON", Visible(answer.Body));
    // An error answer quotes a bounded part of the reply, whatever the body inflates to: each byte quoted
    // takes six at most once escaped ("\u0001"), and the message's own words are short.
    if (reply.StatusCode != 200 && answer.Body.size() > 6 * TPrroWorkerThread::kQuotedReplyBytes + 512)
      Fail("an error answer is longer than its quote allows", Visible(answer.Body));
    const bool passedOn =
        answer.Body.size() >= 2 && answer.Body.compare(answer.Body.size() - 2, 2, "\r\n") == 0;
    if (passedOn && (answer.StatusCode != 200 ||
                     reply.Header("Content-Type").find("application/json") == std::string::npos))
      Fail("only a 200 that says it is JSON is passed on as the server's text", Visible(answer.Body));
  }
  fuzz::CheckLogLines();
  return 0;
}
