// One request through dunvel's dispatcher, as the HTTP server hands it over but without a socket: the
// admission (token, whitelist, route) and then the handler, with tokens of every role in the store and a
// device of every kind registered (the PRRO worker is a real one whose set-up never ran).
//
// Input: the client address on the first line, "METHOD URL" on the second, header lines "Name: value" up
// to an empty line, then the body. Lines end with LF (a CR before it is dropped).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "dunvel/devices/deviceprro.h"
#include "dunvel/dunvelconfig.h"
#include "dunvel/threadapi.h"
#include "fuzz/fuzzcheck.h"
#include "tests/dunvel/testdevices.h"

using namespace kovira;
using namespace kovira::dunvel;
using kovira::dunvel::fixture::MakeDeviceConfig;
using kovira::fuzz::Fail;
using kovira::fuzz::Visible;

namespace {

// The token file every input starts from: one token of each role, and one that expired.
const char kTokens[] =
    R"({"tokens":{)"
    R"("A0000000-0000-4000-8000-000000000001":{"role":"administrator","description":"admin","created":"2024-01-01","expires":0},)"
    R"("A0000000-0000-4000-8000-000000000002":{"role":"worker","description":"till","created":"2024-01-01","expires":"2999-12-31 23:59:59"},)"
    R"("A0000000-0000-4000-8000-000000000003":{"role":"probationer","description":"new","created":"2024-01-01","expires":0},)"
    R"("A0000000-0000-4000-8000-000000000004":{"role":"worker","description":"gone","created":"2024-01-01","expires":"2001-01-01"}}})"
    "\r\n";

// A printer that takes every job and keeps none: the jobs' own reading has targets of its own.
class TDiscardingPrinter : public fixture::TIdleDevice<TPrinterDevice> {
 public:
  using TIdleDevice::TIdleDevice;
  void QueueJob(const std::string&) override {}
};

struct TFixture {
  TFixture() {
    fuzz::StartLogCapture();
    ConfigInstance = std::make_unique<TDunvelConfig>("dunvel.ini");
    ConfigInstance->Whitelist = "127.0.0.1; 10.0.0.0/8; 192.168.1.1-10";
    for (TDeviceWorkerThread* device :
         std::initializer_list<TDeviceWorkerThread*>{&Scanner, &Printer, &Prro, &Scales})
      Context.RegisterDevice(device->Name, device);
  }

  // A store and dispatcher of their own for each input that finds the token file changed (a token made,
  // revoked or expired), so every input meets the same tokens.
  THttpServerThread& Api() {
    if (!FApi || fuzz::ReadFile(FTokenPath) != kTokens) {
      FApi.reset();
      fuzz::WriteFile(FTokenPath, kTokens);
      FTokens = std::make_unique<TTokenStore>(FTokenPath);
      FApi = std::make_unique<THttpServerThread>(&Context, *FTokens);
      FApi->Initialize();
    }
    return *FApi;
  }

  TDunvelAppContext Context;
  fixture::TTestScanner Scanner{MakeDeviceConfig("Scan1", "scaner", "serial", {{"port", "9100"}}), Context};
  TDiscardingPrinter Printer{MakeDeviceConfig("Front", "printer", "dummy"), Context};
  TPrroWorkerThread Prro{MakeDeviceConfig("Till", "prro", "", {{"key_path", "/nonexistent/Key-6.dat"}}),
                         Context};
  fixture::TTestScales Scales{MakeDeviceConfig("Scales", "scales", ""), Context};

 private:
  const std::string FTokenPath = fuzz::ScratchDir() + "/tokens.json";
  std::unique_ptr<TTokenStore> FTokens;
  std::unique_ptr<THttpServerThread> FApi;
};

// The next line of AText from APos, without its LF and a CR before it; APos moves past it.
std::string NextLine(const std::string& AText, std::size_t& APos) {
  if (APos >= AText.size()) return std::string();
  std::size_t end = AText.find('\n', APos);
  if (end == std::string::npos) end = AText.size();
  std::string line = AText.substr(APos, end - APos);
  APos = end + 1;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

THttpRequest ReadRequest(const std::string& AInput) {
  THttpRequest request;
  std::size_t pos = 0;
  request.ClientIP = NextLine(AInput, pos);
  const std::string requestLine = NextLine(AInput, pos);
  const std::size_t blank = requestLine.find(' ');
  request.Method = requestLine.substr(0, blank);
  request.Url = blank == std::string::npos ? std::string() : requestLine.substr(blank + 1);
  while (pos < AInput.size()) {
    const std::string line = NextLine(AInput, pos);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t") == std::string::npos ? value.size()
                                                                       : value.find_first_not_of(" \t"));
    request.Headers.emplace_back(line.substr(0, colon), value);
  }
  if (pos < AInput.size()) request.Body = AInput.substr(pos);
  return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  static TFixture* fixture = new TFixture();  // lives as long as the process: the devices' threads never run
  THttpServerThread& api = fixture->Api();
  THttpRequest request = ReadRequest(std::string(reinterpret_cast<const char*>(AData), ASize));

  // As the HTTP server does: the admission once the headers are in, the handler once the body is.
  THttpResponse response;
  THttpAdmission admission;
  const std::string body = std::move(request.Body);
  request.Body.clear();
  api.Admit(request, admission);
  if (admission.Refused) {
    response = admission.Reply;
  } else {
    request.Body = body;
    request.Context = std::move(admission.Context);
    api.HandleRequest(request, response);
  }

  if (response.StatusCode < 100 || response.StatusCode > 599) Fail("a reply with an impossible status");
  if (response.ContentType != "application/json") Fail("a reply that is not JSON", response.ContentType);
  if (!fuzz::IsUtf8Json(response.Body))
    Fail("a JSON reply body that is not valid UTF-8 JSON", Visible(response.Body));
  fuzz::CheckLogLines();
  return 0;
}
