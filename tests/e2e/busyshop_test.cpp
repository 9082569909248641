// dunvel stopped with SIGTERM in the middle of a busy shop's work, run as an operator runs it: receipts
// queued on both printers, a fiscal document on its way to a fiscal server that answers slowly and a second
// one waiting behind it, a third on its way to a server that never answers, tills weighing on silent scales,
// a client flooding the scanner's forwarding port and another that claimed the scanner and stopped reading.
// The stop ends within seconds with exit code 0, and every request that was accepted gets its answer or its
// receipt.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "framework/base64.h"
#include "tests/support/dunvelservice.h"
#include "tests/support/fiscalserver.h"
#include "tests/support/httpclient.h"
#include "tests/support/lineclient.h"
#include "tests/support/printerport.h"
#include "tests/support/pseudoterminal.h"
#include "tests/support/scalessimulator.h"
#include "tests/support/scratchhome.h"

namespace kovira {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using testing::TFiscalReply;
using testing::TFiscalRequest;

int CountOf(const std::string& AText, const std::string& APart) {
  int count = 0;
  for (auto at = AText.find(APart); at != std::string::npos; at = AText.find(APart, at + 1)) ++count;
  return count;
}

TEST(BusyShopStopTest, SigtermEndsWithinSecondsAndEveryAcceptedRequestIsServed) {
  testing::TScratchHome home;
  testing::TPseudoTerminal scannerLine, scalesLine;
  scannerLine.LinkAt(home.Root() + "/ttyScanner");
  scalesLine.LinkAt(home.Root() + "/ttyScales");
  testing::TPrinterPipe port(home.Root() + "/lp0");
  const std::string receipts = home.Root() + "/receipts";
  testing::TFiscalServer fiscal([](const TFiscalRequest&) {
    TFiscalReply reply =
        TFiscalReply::Xml("<?xml version=\"1.0\"?><TICKET><ORDERTAXNUM>4001</ORDERTAXNUM></TICKET>");
    reply.DelayMs = 1500;
    return reply;
  });
  // A second register whose fiscal server never answers: its attempt is cut off by the stop.
  testing::TFiscalServer hanging([](const TFiscalRequest&) {
    TFiscalReply reply;
    reply.DelayMs = 120000;
    return reply;
  });
  const int scannerPort = testing::FreeTcpPort();
  testing::TDunvelService::TOptions options;
  options.OwnCopy = true;
  testing::TDunvelService service(
      home,
      "[device_scanner]\r\nname=Scanner\r\ntype=scaner\r\nsubtype=serial\r\nport=" +
          std::to_string(scannerPort) + "\r\ndevice=" + home.Root() + "/ttyScanner\r\n" +
          "[device_scales]\r\nname=Scales\r\ntype=scales\r\nmodel=DigiDS\r\ntimeout=60000\r\ndevice=" +
          home.Root() + "/ttyScales\r\n" +
          "[device_files]\r\nname=Files\r\ntype=printer\r\nsubtype=dummy\r\ntarget_dir=" + receipts + "\r\n" +
          "[device_pos]\r\nname=Pos\r\ntype=printer\r\nsubtype=escpos\r\ndevice=" + port.Path() + "\r\n" +
          "[device_till]\r\nname=Till\r\ntype=prro\r\nkey_path=keys/Key-6.dat\r\nkey_password=secret\r\n"
          "certs_path=certs\r\nfiscal_host=127.0.0.1\r\nhttp_retries=0\r\ntimeout_ms=60000\r\nfiscal_port=" +
          std::to_string(fiscal.Port()) + "\r\n" +
          "[device_back]\r\nname=Back\r\ntype=prro\r\nkey_path=keys/Key-6.dat\r\nkey_password=secret\r\n"
          "certs_path=certs\r\nfiscal_host=127.0.0.1\r\nhttp_retries=0\r\ntimeout_ms=60000\r\nfiscal_port=" +
          std::to_string(hanging.Port()) + "\r\n",
      options);
  const std::string admin = service.Initialise();
  ASSERT_FALSE(admin.empty()) << service.Output();
  const test::THeaderList token = {{"X-API-KEY", admin}, {"Content-Type", "application/json"}};
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        for (const char* name : {"Scanner", "Scales", "Files", "Pos", "Till", "Back"}) {
          json worker = service.Worker(admin, name);
          if (!worker.is_object() || worker["status"] != "OK") return false;
        }
        return true;
      },
      10s))
      << service.Log();

  // The scanner's port: one client claims the scanner and stops reading, another floods it with lines.
  testing::TLineClient stuck(scannerPort);
  stuck.Send("act\r\n");
  ASSERT_EQ(stuck.ReadLine(), "ack");
  testing::TLineClient flooder(scannerPort);
  std::string lines;
  for (int i = 0; i < 2000; ++i) lines += "noise " + std::to_string(i) + "\r\n";
  for (int i = 0; i < 5; ++i) flooder.Send(lines);
  scannerLine.Write(std::string(200, '4') + "\r\n");

  // Receipts: far more than a printer prints before the stop.
  const int kFiles = 40, kPos = 5;
  for (int i = 0; i < kFiles + kPos; ++i) {
    const std::string job = R"({"header":{"title":"Sale )" + std::to_string(i) + R"("},"content":[]})";
    test::THttpClientResult queued =
        test::Request("POST", service.Url(i < kFiles ? "/api/printer/Files/print" : "/api/printer/Pos/print"),
                      json{{"content", Base64Encode(job)}}.dump(), token);
    ASSERT_EQ(queued.Status, 200) << queued.Body;
  }

  // A fiscal document under way, and a second one waiting for the device behind it.
  auto post = [&](const std::string& ADevice, const std::string& AOrder) {
    return std::async(std::launch::async, [&, ADevice, AOrder] {
      const std::string xml = "<?xml version=\"1.0\"?><CHECK><ORDERNUM>" + AOrder + "</ORDERNUM></CHECK>";
      return test::Request("POST", service.Url("/api/prro/" + ADevice + "/doc"),
                           json{{"xmlcontent", Base64Encode(xml)}}.dump(), token);
    });
  };
  auto underWay = post("Till", "1");
  ASSERT_TRUE(fiscal.WaitForRequests(1, 10s));
  auto waiting = post("Till", "2");
  auto unanswered = post("Back", "3");
  ASSERT_TRUE(hanging.WaitForRequests(1, 10s));
  // Each request counts as an event of the device before it waits for the one under way.
  ASSERT_TRUE(testing::WaitUntil([&] { return service.Worker(admin, "Till")["totalEvents"] == 2; }, 10s));

  // Tills weighing on scales that do not answer.
  testing::TScalesSimulator silent(scalesLine, testing::TScalesSimulator::TProtocol::spDigiDS,
                                   [](int) { return std::string(); });
  std::vector<std::future<test::THttpClientResult>> weighings;
  for (int i = 0; i < 6; ++i)
    weighings.push_back(std::async(std::launch::async, [&] {
      return test::Get(service.Url("/api/scales/Scales/weight"), {{"X-API-KEY", admin}});
    }));
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        return silent.Requests() >= 1 &&
               CountOf(service.Log(), "Incoming request /api/scales/Scales/weight") == 6;
      },
      10s));

  const auto start = std::chrono::steady_clock::now();
  int code = -1;
  ASSERT_TRUE(service.Stop(30s, &code)) << "the service must stop on SIGTERM";
  EXPECT_EQ(code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);

  // The document under way was registered, and its till learns so; the one behind it was never sent.
  test::THttpClientResult ticket = underWay.get();
  EXPECT_EQ(ticket.Status, 200) << ticket.Body;
  EXPECT_NE(ticket.Body.find(R"("ordertaxnum" : "4001")"), std::string::npos) << ticket.Body;
  test::THttpClientResult cancelled = waiting.get();
  EXPECT_EQ(cancelled.Status, 503) << cancelled.Body;
  EXPECT_EQ(fiscal.Requests().size(), 1u);
  test::THttpClientResult cutOff = unanswered.get();
  EXPECT_EQ(cutOff.Status, 503) << cutOff.Body;
  for (auto& weighing : weighings) {
    test::THttpClientResult reply = weighing.get();
    EXPECT_EQ(reply.Status, 200);
    EXPECT_EQ(reply.Body, R"({"status":"error","message":"timeout"})");
  }

  // Every receipt answered "Job queued" was printed.
  std::string files;
  int fileCount = 0;
  for (const auto& entry : std::filesystem::directory_iterator(receipts)) {
    files += testing::ReadFile(entry.path().string());
    ++fileCount;
  }
  EXPECT_EQ(fileCount, kFiles);
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(CountOf(files, "Sale " + std::to_string(i) + "\r\n"), 1) << i;
  const std::string printed = port.ReadJobs(kPos, 5s);
  EXPECT_EQ(CountOf(printed, std::string("\x1D\x56\x42\x00", 4)), kPos);

  EXPECT_TRUE(stuck.WaitClosed(1000));
  EXPECT_TRUE(flooder.WaitClosed(1000));
  const std::string log = service.Log();
  EXPECT_EQ(log.find("stopped before it could print"), std::string::npos);
  EXPECT_LT(CountOf(log, "Received message from"), 1000) << "a flood of 10,000 lines stays out of the log";
  EXPECT_NE(log.find("[INFO ] Main worker thread terminated cleanly.\r\n"), std::string::npos);
}

}  // namespace
}  // namespace kovira
