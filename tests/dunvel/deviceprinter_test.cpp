#include "dunvel/devices/deviceprinter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "dunvel/devices/receiptjob.h"
#include "framework/logger.h"
#include "framework/platform/sockets.h"
#include "framework/threadowner.h"
#include "tests/dunvel/testdevices.h"
#include "tests/support/childprocess.h"
#include "tests/support/printerport.h"
#include "tests/support/scratchhome.h"

namespace kovira::dunvel {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TPrinterPipe;
using testing::TScratchHome;
using testing::WaitUntil;

TDeviceConfig PrinterConfig(const std::string& AName, const std::string& ASubType,
                            std::vector<std::pair<std::string, std::string>> AProperties) {
  return fixture::MakeDeviceConfig(AName, "printer", ASubType, std::move(AProperties));
}

std::string Receipt(const std::string& ATitle, const std::string& AQr = "") {
  std::string job =
      R"({"meta":{"type":"receipt"},"header":{"title":")" + ATitle +
      R"("},"content":[{"name":"Bread","amount":"2","price":1.5,"total":3}],"footer":{"total":"3.00")";
  if (!AQr.empty()) job += R"(,"qr":{"value":")" + AQr + R"("})";
  return job + "}}";
}

std::string RefusalOf(TPrinterDevice& APrinter, const std::string& AJob) {
  try {
    APrinter.QueueJob(AJob);
  } catch (const TPrintJobRefused& e) {
    return e.what();
  }
  return std::string();
}

class PrinterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    FHome = new TScratchHome();
    InitLogger(FHome->Root() + "/printers.log");
    InitSockets();  // as the service does: a reader that goes is an error, not SIGPIPE
  }
  static void TearDownTestSuite() {
    delete FHome;  // the logger keeps its file open; the folder goes all the same
    FHome = nullptr;
  }
  void SetUp() override {
    FLogStart = ReadFile(FLogger->FilePath()).size();
    FDir = FHome->Root() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(FDir);
  }
  std::string NewLog() const { return ReadFile(FLogger->FilePath()).substr(FLogStart); }
  bool LogShows(const std::string& AText, std::chrono::milliseconds ATimeout = 5s) const {
    return WaitUntil([&] { return NewLog().find(AText) != std::string::npos; }, ATimeout);
  }
  // A worker that is not registered yet reads as an empty record, whose status is also stOK.
  bool Running(const std::string& AName) {
    return WaitUntil(
        [&] {
          TWorkerStatus status = FContext.GetWorkerStatus(AName);
          return status.WorkerName == AName && status.Status == stOK;
        },
        5s);
  }

  static TScratchHome* FHome;
  std::string FDir;
  std::size_t FLogStart = 0;
  TDunvelAppContext FContext;
};
TScratchHome* PrinterTest::FHome = nullptr;

// ---- the text-file printer ----

TEST_F(PrinterTest, DummyPrinterSavesJobsQueuedAtOnceAsFilesInOrder) {
  const std::string target = FDir + "/spool/receipts";  // parents missing: created at start
  auto printer =
      StartThread<TDummyPrinterThread>(PrinterConfig("Files", "dummy", {{"target_dir", target}}), FContext);
  ASSERT_TRUE(Running("Files"));

  // Several API threads queue at once; each one's jobs keep their order.
  std::vector<std::thread> callers;
  for (int caller = 0; caller < 4; ++caller)
    callers.emplace_back([&, caller] {
      for (int seq = 1; seq <= 2; ++seq) printer->QueueJob(Receipt(Format("T%d-%d", caller, seq)));
    });
  for (auto& caller : callers) caller.join();

  std::vector<std::string> names;
  ASSERT_TRUE(WaitUntil(
      [&] {
        names.clear();
        for (const auto& entry : std::filesystem::directory_iterator(target))
          names.push_back(entry.path().filename().string());
        return names.size() >= 8;
      },
      10s));
  std::sort(names.begin(), names.end());  // the names are times: sorted is the order of printing
  ASSERT_EQ(names.size(), 8u);
  const std::regex form(R"(print_\d{8}_\d{6}_\d{3}\.txt)");
  std::map<std::string, std::size_t> position;  // title -> index in printing order
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_TRUE(std::regex_match(names[i], form));
    std::string text = ReadFile(target + "/" + names[i]);
    std::string title = text.substr(0, text.find("\r\n"));
    position[title] = i;
    EXPECT_EQ(text, FormatReceiptText(Receipt(title), 40));
    EXPECT_NE(NewLog().find("[INFO ] Dummy printer Files saved job to " + target + "/" + names[i] + "\r\n"),
              std::string::npos);
  }
  for (int caller = 0; caller < 4; ++caller) {
    ASSERT_EQ(position.count(Format("T%d-1", caller)) + position.count(Format("T%d-2", caller)), 2u);
    EXPECT_LT(position[Format("T%d-1", caller)], position[Format("T%d-2", caller)]);
  }
  EXPECT_EQ(FContext.GetWorkerStatus("Files").TotalEvents, 8);
  EXPECT_EQ(FContext.GetWorkerStatus("Files").Status, stOK) << "printing leaves the status alone";
}

TEST_F(PrinterTest, DummyPrinterWithoutTargetDirWritesEachJobToTheLog) {
  auto printer = StartThread<TDummyPrinterThread>(PrinterConfig("Log", "dummy", {{"width", "20"}}), FContext);
  printer->QueueJob(Receipt("Sale"));
  printer->QueueJob("{\"header\": ");
  printer->QueueJob("[1,2]");
  // Deep nesting is refused before anything of it is built.
  printer->QueueJob(std::string(1000000, '[') + std::string(1000000, ']'));
  EXPECT_TRUE(
      LogShows("[INFO ] Dummy printer Log (no target_dir):\n" + FormatReceiptText(Receipt("Sale"), 20)));
  EXPECT_TRUE(LogShows("[INFO ] Dummy printer Log (no target_dir):\nError formatting job: [json.exception"));
  EXPECT_TRUE(LogShows("[INFO ] Dummy printer Log (no target_dir):\n\r\n"))
      << "JSON that is no object: no text";
  EXPECT_TRUE(LogShows(
      "[INFO ] Dummy printer Log (no target_dir):\nError formatting job: JSON nested deeper than 64 levels"));
  EXPECT_NE(NewLog().find("[DEBUG] Initializing dummy printer Log. Target dir: , Width: 20\r\n"),
            std::string::npos);
}

TEST_F(PrinterTest, WidthsThatCannotBePrintedBecomeForty) {
  struct TCase {
    std::string Width;
    int Used;
    bool Warned;
  };
  for (const TCase& c : {TCase{"12", 12, false}, TCase{"abc", 40, false}, TCase{"0", 40, true},
                         TCase{"-3", 40, true}, TCase{"100000000", 40, true}}) {
    SCOPED_TRACE(c.Width);
    const std::string name = "W" + c.Width;
    auto printer =
        StartThread<TDummyPrinterThread>(PrinterConfig(name, "dummy", {{"width", c.Width}}), FContext);
    ASSERT_TRUE(Running(name));
    const std::string separator(static_cast<std::size_t>(c.Used), '-');
    EXPECT_EQ(printer->FormatJob("{}"), separator + "\r\n" + separator + "\r\n");
    const std::string warning =
        "[WARN ] Printer " + name + ": width " + c.Width + " cannot be printed (1 to 1024); using 40\r\n";
    EXPECT_EQ(NewLog().find(c.Warned ? warning : "[WARN ] Printer " + name) != std::string::npos, c.Warned);
  }
}

TEST_F(PrinterTest, DummyPrinterWhoseFolderCannotBeMadeLogsEachJob) {
  testing::WriteFile(FDir + "/file", "");
  const std::string target = FDir + "/file/sub";
  auto printer =
      StartThread<TDummyPrinterThread>(PrinterConfig("Bad", "dummy", {{"target_dir", target}}), FContext);
  ASSERT_TRUE(Running("Bad")) << "a folder that cannot be made does not stop the printer";
  EXPECT_NE(NewLog().find("[WARN ] Dummy printer Bad cannot create its target folder " + target + ": "),
            std::string::npos);
  printer->QueueJob("{}");
  EXPECT_TRUE(LogShows("[ERROR] Error in dummy printer loop for Bad: Cannot write " + target + "/print_"));
}

// Every job answered "Job queued" is printed, also when the service stops right after: the queue is
// printed out at the stop, and only later jobs are refused.
TEST_F(PrinterTest, QueuedJobsArePrintedAtTheStopAndLaterOnesRefused) {
  const std::string folder = FDir + "/receipts";
  auto printer =
      StartThread<TDummyPrinterThread>(PrinterConfig("Gone", "dummy", {{"target_dir", folder}}), FContext);
  ASSERT_TRUE(Running("Gone"));
  for (int i = 0; i < 30; ++i) printer->QueueJob(Receipt("Sale " + std::to_string(i)));
  printer->Terminate();
  printer->WaitFor();
  std::vector<std::string> texts;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    texts.push_back(ReadFile(entry.path()));
  EXPECT_EQ(texts.size(), 30u) << NewLog();
  for (int i = 0; i < 30; ++i)
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [&](const std::string& ATest) {
                              return ATest.find("Sale " + std::to_string(i) + "\r\n") != std::string::npos;
                            }),
              1)
        << i;
  EXPECT_EQ(NewLog().find("Printer Gone stopped before"), std::string::npos);
  // The object, and its queue, live on until the service frees it; a late job is answered, not lost.
  EXPECT_EQ(RefusalOf(*printer, "{}"), "Printer Gone has stopped");
}

// A device that takes nothing cannot hold the stop: each job is given up after a second without progress,
// the stop's budget ends the printing, and the log says how many jobs were not printed.
TEST_F(PrinterTest, AStoppingPrinterGivesUpADeviceThatTakesNothing) {
  TPrinterPipe port(FDir + "/lp0");
  auto printer = StartThread<TEscposPrinterThread>(
      PrinterConfig("Jammed", "escpos", {{"device", port.Path()}}), FContext);
  ASSERT_TRUE(Running("Jammed"));
  std::string big = R"({"content":[)";
  for (int i = 0; i < 20000; ++i) big += Format(R"(%s{"name":"line %d","value":"x"})", i ? "," : "", i);
  big += "]}";
  for (int i = 0; i < 10; ++i) printer->QueueJob(big);
  ASSERT_TRUE(WaitUntil([&] { return port.Pending() > 0; }, 5s));
  auto start = std::chrono::steady_clock::now();
  printer->Terminate();
  ASSERT_TRUE(WaitUntil([&] { return printer->Finished(); },
                        std::chrono::milliseconds(TReceiptPrinterThread::kStopBudgetMs) + 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(TReceiptPrinterThread::kStopBudgetMs) + 2s);
  EXPECT_TRUE(std::regex_search(
      NewLog(), std::regex(R"(\[ERROR\] Printer Jammed stopped before it could print \d queued jobs)")))
      << NewLog();
}

TEST(PrintJobQueueTest, BoundedInJobsAndBytes) {
  TPrintJobQueue queue("Q");
  for (std::size_t i = 0; i < TPrintJobQueue::kMaxJobs; ++i) queue.Push("{}");
  EXPECT_THROW(queue.Push("{}"), TPrintJobRefused);
  EXPECT_EQ(queue.Pop(), "{}");
  queue.Push("{}");  // room again
  EXPECT_EQ(queue.Close("closed for the night").size(), TPrintJobQueue::kMaxJobs);
  EXPECT_EQ(queue.Pop(), std::nullopt);
  try {
    queue.Push("{}");
    ADD_FAILURE() << "a closed queue takes nothing";
  } catch (const TPrintJobRefused& e) {
    EXPECT_STREQ(e.what(), "closed for the night");
  }

  TPrintJobQueue big("Big");
  const std::string job(40u * 1024u * 1024u, ' ');
  big.Push(job);
  try {
    big.Push(job);
    ADD_FAILURE() << "more than 64 MiB waiting";
  } catch (const TPrintJobRefused& e) {
    EXPECT_STREQ(e.what(), "Printer Big has too many jobs waiting (1 jobs, 41943040 bytes); try again later");
  }
  EXPECT_EQ(big.Pop()->size(), job.size());
  big.Push(job);
}

// ---- the ESC/POS printer ----

TEST_F(PrinterTest, SoftRenderedQrCodesReachThePortAndReadBack) {
  TPrinterPipe port(FDir + "/lp0");
  auto printer = StartThread<TEscposPrinterThread>(
      PrinterConfig("Pos", "escpos", {{"device", port.Path()}, {"softrender", "true"}}), FContext);
  ASSERT_TRUE(Running("Pos"));
  const std::vector<std::string> values = {
      "https://cabinet.tax.gov.ua/cashregs/check?fn=4000123456&id=98765&sm=123.45&time=101500&date=20260501",
      std::string(600, 'Z') + "0123456789"};
  for (const std::string& value : values) {
    SCOPED_TRACE(value.size());
    const std::string job = Receipt("Sale", value);
    printer->QueueJob(job);
    std::string bytes = port.ReadJobs(1, 10s);
    EXPECT_EQ(bytes, printer->RenderEscPos(job).Bytes);
    EXPECT_EQ(testing::DecodeRasterQr(bytes, FDir), value);
    EXPECT_TRUE(LogShows(Format("[DEBUG] ESC/POS printer Pos sent %d bytes to %s\r\n",
                                static_cast<int>(bytes.size()), port.Path())));
  }
  EXPECT_NE(NewLog().find("Initializing ESC/POS printer Pos. Device: " + port.Path() +
                          ", Width: 40, Codepage: , Softrender: on"),
            std::string::npos);

  // "True" is not "true": the printer draws the symbol itself.
  TPrinterPipe port2(FDir + "/lp1");
  auto printer2 = StartThread<TEscposPrinterThread>(
      PrinterConfig("Pos2", "escpos", {{"device", port2.Path()}, {"softrender", "True"}}), FContext);
  printer2->QueueJob(Receipt("Sale", "Q"));
  std::string bytes = port2.ReadJobs(1, 10s);
  EXPECT_NE(bytes.find(std::string("\x1D\x28\x6B\x04\x00\x31\x50\x30Q", 9)), std::string::npos);
  EXPECT_EQ(bytes.find(std::string("\x1D\x76\x30", 3)), std::string::npos);
}

TEST_F(PrinterTest, ALongQrValueIsLeftOutButTheReceiptPrinted) {
  TPrinterPipe port(FDir + "/lp0");
  auto printer = StartThread<TEscposPrinterThread>(
      PrinterConfig("Long", "escpos", {{"device", port.Path()}, {"softrender", "true"}}), FContext);
  printer->QueueJob(Receipt("Sale", std::string(2400, '9') + std::string(1000, 'x')));
  std::string bytes = port.ReadJobs(1, 10s);
  EXPECT_NE(bytes.find("TOTAL: 3.00\n"), std::string::npos);
  EXPECT_EQ(bytes.substr(bytes.size() - 4), std::string("\x1D\x56\x42\x00", 4));
  EXPECT_NE(
      NewLog().find("[ERROR] ESC/POS printer Long left out the QR code: its value of 3400 bytes does not fit "
                    "any QR symbol at level M\r\n"),
      std::string::npos);
}

TEST_F(PrinterTest, DeviceProblemsAreLoggedAndNothingIsCreated) {
  // No device at all: the printer never works, and says so to whoever sends it a job.
  auto unset =
      StartThread<TEscposPrinterThread>(PrinterConfig("NoDev", "escpos", {{"width", "32"}}), FContext);
  ASSERT_TRUE(WaitUntil([&] { return FContext.GetWorkerStatus("NoDev").Status == stError; }, 5s));
  EXPECT_EQ(FContext.GetWorkerStatus("NoDev").StatusMessage,
            "Required property \"device\" not found in config");
  EXPECT_EQ(RefusalOf(*unset, "{}"),
            "Printer NoDev is not working: Required property \"device\" not found in config");

  // A device that is not there, and a pipe that nobody reads: the job is dropped, the printer goes on.
  const std::string missing = FDir + "/usb/lp9";
  TPrinterPipe port(FDir + "/lp0");
  port.CloseReader();
  for (const std::string& device : {missing, port.Path()}) {
    SCOPED_TRACE(device);
    const std::string name = device == missing ? "Missing" : "Unread";
    auto printer =
        StartThread<TEscposPrinterThread>(PrinterConfig(name, "escpos", {{"device", device}}), FContext);
    printer->QueueJob("{}");
    printer->QueueJob("not json");
    EXPECT_TRUE(LogShows("[ERROR] ESC/POS printer " + name + " failed to open device " + device + "\r\n"));
    EXPECT_TRUE(
        LogShows("[ERROR] Error in ESC/POS printer loop for " + name + ": [json.exception.parse_error"));
    EXPECT_EQ(FContext.GetWorkerStatus(name).Status, stOK);
  }
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(PrinterTest, ABigJobReachesASlowPrinterWhole) {
  TPrinterPipe port(FDir + "/lp0");
  auto printer =
      StartThread<TEscposPrinterThread>(PrinterConfig("Slow", "escpos", {{"device", port.Path()}}), FContext);
  std::string job = R"({"meta":{"type":"receipt"},"content":[)";
  for (int i = 0; i < 3000; ++i)
    job += Format(
        R"(%s{"name":"Item %d with a name that runs on","code":"%d","amount":"1","price":%d,"total":%d})",
        i ? "," : "", i, i, i, i);
  job += R"(],"footer":{"total":"1"}})";
  printer->QueueJob(job);
  // Read in small pieces with pauses: the printer's writes come back short, again and again.
  std::string bytes = port.ReadJobs(1, 30s, 4096, 1ms);
  std::string expected = printer->RenderEscPos(job).Bytes;
  EXPECT_GT(expected.size(), 200000u);
  EXPECT_EQ(bytes.size(), expected.size());
  EXPECT_TRUE(bytes == expected);
}

TEST_F(PrinterTest, AStopEndsAWriteToAPrinterThatTakesNothing) {
  TPrinterPipe port(FDir + "/lp0");
  auto printer = StartThread<TEscposPrinterThread>(
      PrinterConfig("Stuck", "escpos", {{"device", port.Path()}}), FContext);
  std::string job = R"({"content":[)";
  for (int i = 0; i < 20000; ++i) job += Format(R"(%s{"name":"line %d","value":"x"})", i ? "," : "", i);
  job += "]}";
  printer->QueueJob(job);
  // The pipe fills up and nobody reads: the printer waits in its write.
  ASSERT_TRUE(WaitUntil([&] { return port.Pending() > 0; }, 5s));
  std::this_thread::sleep_for(100ms);
  auto start = std::chrono::steady_clock::now();
  printer->Terminate();
  ASSERT_TRUE(WaitUntil([&] { return printer->Finished(); }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(std::regex_search(
      NewLog(), std::regex(R"(\[ERROR\] ESC/POS printer Stuck error: stopped \(\d+ of \d+ bytes written\))")))
      << NewLog();
}

}  // namespace
}  // namespace kovira::dunvel
