// One PRRO exchange (sign through the stand-in library, compress, post, read the reply) against the bare
// HTTP post of a body of the same size to the same fiscal server, in the same run.
//
// Both sides talk to the tests' fiscal server on 127.0.0.1, which answers every request on a fresh
// connection; what the exchange adds on top of the bare post is the code page conversion, the signing
// call under the library lock, the compression, the status updates, the log lines and the reply decoding.
// Run: build/bench/bench/bench_prro_exchange (configure with -DKOVIRA_BUILD_BENCH=ON).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "dunvel/devices/deviceprro.h"
#include "framework/base64.h"
#include "framework/logger.h"
#include "framework/platform/httpclient.h"
#include "framework/threadowner.h"
#include "tests/support/fiscalserver.h"
#include "tests/support/signaturestub.h"

using namespace kovira;
using namespace kovira::dunvel;

namespace {

struct TBench {
  TBench() {
    dir = std::filesystem::temp_directory_path() / ("prro_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "certs");
    InitLogger((dir / "bench.log").string());
    testing::WriteStubKey((dir / "key.dat").string());
    auto properties = std::make_shared<TDeviceProperties>();
    properties->Add("key_path", (dir / "key.dat").string());
    properties->Add("key_password", "secret");
    properties->Add("certs_path", (dir / "certs").string());
    properties->Add("lib_path", testing::SignatureStubDir());
    properties->Add("fiscal_host", "127.0.0.1");
    properties->Add("fiscal_port", std::to_string(server.Port()));
    device =
        StartThread<TPrroWorkerThread>(TDeviceConfig{"Till", "prro", "", "device_till", properties}, context);
    while (context.GetWorkerStatus("Till").StatusMessage != "Running") usleep(1000);
    // Bodies the size of what the exchange sends, for the bare posts.
    device->RunFiscalCommand("ServerState", 0, 0);
    device->PostDocument(Base64Encode(Document()));
    auto requests = server.Requests();
    commandBody = requests[0].Body;
    documentBody = requests[1].Body;
  }
  ~TBench() {
    device.reset();
    FinalizePrroUnit();
    std::filesystem::remove_all(dir);
  }
  static std::string Document() {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"windows-1251\"?><CHECK><CHECKHEAD><ORDERNUM>17</ORDERNUM>";
    for (int i = 0; i < 40; ++i)
      xml += "<ROW><NAME>Хліб житній " + std::to_string(i) +
             "</NAME><PRICE>23.50</PRICE><AMOUNT>1</AMOUNT></ROW>";
    return xml + "</CHECKHEAD></CHECK>";
  }

  std::filesystem::path dir;
  testing::TFiscalServer server{[](const testing::TFiscalRequest&) {
    return testing::TFiscalReply::Json("{\"Timestamp\":\"2024-01-01T10:00:00\",\"Status\":\"OK\"}");
  }};
  TDunvelAppContext context;
  TOwnedThread<TPrroWorkerThread> device;
  std::string commandBody;
  std::string documentBody;
};

TBench& Bench() {
  static TBench bench;
  return bench;
}

void BM_BarePost(benchmark::State& AState, bool ADocument) {
  THttpClient client;
  const std::string& body = ADocument ? Bench().documentBody : Bench().commandBody;
  std::string url = "http://127.0.0.1:" + std::to_string(Bench().server.Port()) + "/fs/cmd";
  for (auto _ : AState) {
    THttpClientReply reply = client.Post(url, {"Content-Encoding: gzip"}, "application/octet-stream", body);
    if (reply.StatusCode != 200) AState.SkipWithError("bare post failed");
  }
}

void BM_Command(benchmark::State& AState) {
  for (auto _ : AState)
    if (Bench().device->RunFiscalCommand("ServerState", 0, 0).StatusCode != 200)
      AState.SkipWithError("failed");
}

void BM_Document(benchmark::State& AState) {
  std::string document = Base64Encode(TBench::Document());
  for (auto _ : AState)
    if (Bench().device->PostDocument(document).StatusCode != 200) AState.SkipWithError("failed");
}

BENCHMARK_CAPTURE(BM_BarePost, command_size, false)->UseRealTime();
BENCHMARK(BM_Command)->UseRealTime();
BENCHMARK_CAPTURE(BM_BarePost, document_size, true)->UseRealTime();
BENCHMARK(BM_Document)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
