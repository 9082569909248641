// Rendering cost of one receipt against reading its JSON alone.
//
// Baseline: parsing the job text with the JSON library (what any printer must do first). Measured: the
// text-file printer's lines, the ESC/POS bytes with the printer's QR commands, and with the QR code drawn
// here (libqrencode at level M). A printer prints one job about every 110 ms, so anything far below a
// millisecond leaves the pause, not the rendering, as what limits a printer.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "dunvel/devices/escpos.h"
#include "dunvel/devices/receiptjob.h"
#include "framework/base/strutils.h"

using namespace kovira;
using namespace kovira::dunvel;

namespace {

// A receipt as a till sends it: header, 20 items with codes, totals, a fiscal QR link.
std::string TypicalJob() {
  std::string job =
      R"({"meta":{"type":"receipt"},"header":{"rro_orgname":"ТОВ Ковіра","rro_pointaddr":"м. Київ, вул. Хрещатик, 1",)"
      R"("title":"Фіскальний чек","date":"01.05.2026","time":"10:15:00","barcode":{"value":"{B4000123456777"}},"content":[)";
  for (int i = 0; i < 20; ++i)
    job += Format(
        R"(%s{"name":"Товар номер %d з довгою назвою","code":"48200%05d","amount":"1.000","price":%d.5,"total":%d.5})",
        i ? "," : "", i, i, i, i);
  job +=
      R"(],"footer":{"total":"210.00","cash":"300.00",)"
      R"("qr":{"value":"https://cabinet.tax.gov.ua/cashregs/check?fn=4000123456&id=777&sm=210.00&time=101500&date=20260501"}}})";
  return job;
}

const std::string kJob = TypicalJob();

void BM_ParseOnly(benchmark::State& AState) {
  for (auto _ : AState) benchmark::DoNotOptimize(nlohmann::json::parse(kJob));
}
void BM_TextPrinter(benchmark::State& AState) {
  for (auto _ : AState) benchmark::DoNotOptimize(FormatReceiptText(kJob, 40));
}
void BM_EscposPrinterQr(benchmark::State& AState) {
  for (auto _ : AState) benchmark::DoNotOptimize(RenderEscPos(kJob, TEscposSettings{40, "17", false}));
}
void BM_EscposSoftQr(benchmark::State& AState) {
  for (auto _ : AState) benchmark::DoNotOptimize(RenderEscPos(kJob, TEscposSettings{40, "17", true}));
}

}  // namespace

BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TextPrinter)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EscposPrinterQr)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EscposSoftQr)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
