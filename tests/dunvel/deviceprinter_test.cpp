#include "dunvel/devices/deviceprinter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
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
#include "tests/support/smalldisk.h"

namespace kovira::dunvel {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TPrinterPipe;
using testing::TScratchHome;
using testing::TSmallDisk;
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

// Receipts "Till 00" and on sent to APrinter by ATills threads at the same moment: the refusal of each.
std::vector<std::string> FromTillsAtOnce(TPrinterDevice& APrinter, int ATills) {
  std::vector<std::string> refusals(ATills);
  std::atomic<bool> go{false};
  std::vector<std::thread> tills;
  for (int till = 0; till < ATills; ++till)
    tills.emplace_back([&, till] {
      while (!go.load()) std::this_thread::yield();
      refusals[till] = RefusalOf(APrinter, Receipt(Format("Till %02d", till)));
    });
  go = true;
  for (std::thread& till : tills) till.join();
  return refusals;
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

  bool StatusIs(const std::string& AName, TStatus AStatus, const std::string& AMessagePrefix) {
    return WaitUntil(
        [&] {
          TWorkerStatus status = FContext.GetWorkerStatus(AName);
          return status.Status == AStatus && status.StatusMessage.starts_with(AMessagePrefix);
        },
        30s);
  }
  std::string StatusText(const std::string& AName) {
    TWorkerStatus status = FContext.GetWorkerStatus(AName);
    return std::to_string(status.Status) + " " + status.StatusMessage;
  }
  std::size_t Count(const std::string& AText) const {
    const std::string log = NewLog();
    std::size_t count = 0;
    for (std::size_t at = log.find(AText); at != std::string::npos; at = log.find(AText, at + 1)) ++count;
    return count;
  }
  // The receipts in a folder (the disk's filler left aside), by name.
  static std::vector<std::string> Receipts(const std::string& ADir) {
    std::vector<std::string> names;
    if (std::filesystem::exists(ADir))
      for (const auto& entry : std::filesystem::directory_iterator(ADir))
        if (entry.path().filename().string().starts_with("print_")) names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    return names;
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
        // A receipt being written is a hidden file until it is whole.
        for (const auto& entry : std::filesystem::directory_iterator(target))
          if (!entry.path().filename().string().starts_with("."))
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
    // The file is whole before its name appears, and logged once it is on the disk.
    EXPECT_TRUE(LogShows("[INFO ] Dummy printer Files saved job to " + target + "/" + names[i] + "\r\n"));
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
  // A receipt's texts cannot write a log line of their own: every receipt line is indented.
  const std::string forged = "1999-12-13 08:00:00.000 [ERROR] forged";
  const std::string forging = R"({"header":{"title":")" + forged + R"("},"content":[{"name":"a\n)" + forged +
                              R"(\r\n)" + forged + R"(","value":"v"}],"footer":{"name":"n\u2028)" + forged +
                              R"(","value":"\u0085)" + forged + R"("}})";
  printer->QueueJob(forging);
  EXPECT_TRUE(LogShows("[INFO ] Dummy printer Log (no target_dir):\n" +
                       ReceiptTextForLog(FormatReceiptText(Receipt("Sale"), 20))));
  EXPECT_TRUE(
      LogShows("[INFO ] Dummy printer Log (no target_dir):\n    Error formatting job: [json.exception"));
  EXPECT_TRUE(LogShows("[INFO ] Dummy printer Log (no target_dir):\n\r\n", 60s))
      << "JSON that is no object: no text";
  EXPECT_TRUE(LogShows("[INFO ] Dummy printer Log (no target_dir):\n    1999-12-13 08:00:00.\r\n", 60s));
  EXPECT_EQ(NewLog().find("\n1999"), std::string::npos) << NewLog();
  EXPECT_EQ(NewLog().find("\r1999"), std::string::npos) << NewLog();
  EXPECT_TRUE(LogShows(
      "[INFO ] Dummy printer Log (no target_dir):\n    Error formatting job: JSON nested deeper than 64 levels"));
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

TEST_F(PrinterTest, DummyPrinterWhoseFolderCannotBeMadeRefusesJobs) {
  testing::WriteFile(FDir + "/file", "");
  const std::string target = FDir + "/file/sub";
  auto printer =
      StartThread<TDummyPrinterThread>(PrinterConfig("Bad", "dummy", {{"target_dir", target}}), FContext);
  ASSERT_TRUE(Running("Bad")) << "a folder that cannot be made does not stop the printer";
  EXPECT_NE(NewLog().find("[WARN ] Dummy printer Bad cannot create its target folder " + target + ": "),
            std::string::npos);
  // Every job is tried against the folder and refused with the reason.
  const std::string reason = "Cannot create folder " + target + ": Not a directory";
  EXPECT_EQ(RefusalOf(*printer, "{}"), "Printer Bad is not working: " + reason);
  EXPECT_TRUE(StatusIs("Bad", stError, reason)) << StatusText("Bad");
  EXPECT_TRUE(LogShows("[ERROR] Printer Bad cannot print: " + reason + "\r\n"));
}

// A printer whose output fails is not "OK": it refuses every job its output cannot take, with the reason,
// and shows the reason in its status; tried anew for each job, so the first job after the output works
// again is taken, printed, and the status is OK again.
TEST_F(PrinterTest, PrintersThatCannotPrintRefuseJobsUntilTheirOutputWorksAgain) {
  TSmallDisk readOnly(FDir + "/ro", 1024 * 1024);
  TSmallDisk full(FDir + "/full", 256 * 1024);
  const std::string missing = FDir + "/usb/lp0";
  std::unique_ptr<TPrinterPipe> plugged;
  TPrinterPipe off(FDir + "/lp1");
  const auto fileArrived = [&](const std::string& ADir) {
    return WaitUntil(
        [&] {
          std::vector<std::string> files = Receipts(ADir);
          return files.size() == 1 && ReadFile(files[0]).starts_with("Back\r\n");
        },
        30s);
  };
  const auto jobArrived = [&](TPrinterPipe& APipe) {
    return APipe.ReadJobs(1, 30s).find("Back\n") != std::string::npos;
  };
  struct TCase {
    const char* Title;
    std::string SubType;
    std::vector<std::pair<std::string, std::string>> Properties;
    std::function<bool()> Break;  // false: this machine cannot do it
    std::string Reason;           // its beginning
    std::function<void()> Mend;
    std::function<bool()> Printed;
  };
  const std::vector<TCase> cases = {
      {"a text-file printer whose folder became read-only",
       "dummy",
       {{"target_dir", readOnly.Path()}},
       [&] { return readOnly.SetReadOnly(true); },
       "Cannot write into folder " + readOnly.Path() + ": " +
           (readOnly.Mounted() ? "Read-only file system" : "Permission denied"),
       [&] { ASSERT_TRUE(readOnly.SetReadOnly(false)); },
       [&] { return fileArrived(readOnly.Path()); }},
      {"a text-file printer whose disk is full",
       "dummy",
       {{"target_dir", full.Path()}},
       [&] { return full.Fill(); },
       "Cannot write into folder " + full.Path() + ": the disk is full (0 bytes free, ",
       [&] { full.Unfill(); },
       [&] { return fileArrived(full.Path()); }},
      {"an ESC/POS printer whose device is not there",
       "escpos",
       {{"device", missing}},
       [] { return true; },
       "Cannot open device " + missing + ": No such file or directory",
       [&] {
         std::filesystem::create_directories(FDir + "/usb");
         plugged = std::make_unique<TPrinterPipe>(missing);
       },
       [&] { return jobArrived(*plugged); }},
      {"an ESC/POS printer switched off (a pipe nobody reads)",
       "escpos",
       {{"device", off.Path()}},
       [&] {
         off.CloseReader();
         return true;
       },
       "Cannot open device " + off.Path() + ": nobody is reading the device",
       [&] { off.OpenReader(); },
       [&] { return jobArrived(off); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Title);
    const std::string name = c.SubType + std::to_string(&c - cases.data());
    TOwnedThread<TPrinterDevice> printer;
    if (c.SubType == "dummy")
      printer = StartThread<TDummyPrinterThread>(PrinterConfig(name, c.SubType, c.Properties), FContext);
    else
      printer = StartThread<TEscposPrinterThread>(PrinterConfig(name, c.SubType, c.Properties), FContext);
    ASSERT_TRUE(Running(name));
    if (!c.Break()) {
      std::cout << "[ SKIPPED  ] " << c.Title << ": no disk of its own here (" << full.Why() << ")\n";
      continue;
    }
    for (int job = 0; job < 3; ++job) {
      std::string refusal = RefusalOf(*printer, Receipt("Lost"));
      EXPECT_TRUE(refusal.starts_with("Printer " + name + " is not working: " + c.Reason)) << refusal;
    }
    EXPECT_TRUE(StatusIs(name, stError, c.Reason)) << StatusText(name);
    EXPECT_TRUE(LogShows("[ERROR] Printer " + name + " cannot print: " + c.Reason));
    EXPECT_EQ(Count("Printer " + name + " cannot print"), 1u) << "one line for the whole spell";
    EXPECT_EQ(FContext.GetWorkerStatus(name).TotalEvents, 0) << "nothing was queued";
    EXPECT_FALSE(std::filesystem::exists(FDir + "/usb") && !plugged) << "nothing is created";

    c.Mend();
    EXPECT_EQ(RefusalOf(*printer, Receipt("Back")), "") << "the first job after the mend is taken";
    EXPECT_TRUE(c.Printed());
    EXPECT_TRUE(StatusIs(name, stOK, "Running")) << StatusText(name);
    EXPECT_TRUE(LogShows("[INFO ] Printer " + name + " prints again\r\n"));
  }
}

TEST_F(PrinterTest, AFolderRemovedAfterTheStartIsMadeAgain) {
  const std::string target = FDir + "/spool/receipts";
  auto printer =
      StartThread<TDummyPrinterThread>(PrinterConfig("Again", "dummy", {{"target_dir", target}}), FContext);
  ASSERT_TRUE(Running("Again"));
  printer->QueueJob(Receipt("First"));
  ASSERT_TRUE(WaitUntil([&] { return Receipts(target).size() == 1; }, 30s));
  // Removed while the printer runs, with jobs still to come and one already waiting.
  std::filesystem::remove_all(FDir + "/spool");
  printer->QueueJob(Receipt("Second"));
  std::filesystem::remove_all(FDir + "/spool");
  printer->QueueJob(Receipt("Third"));
  ASSERT_TRUE(WaitUntil([&] { return Receipts(target).size() == 2; }, 30s)) << NewLog();
  EXPECT_TRUE(ReadFile(Receipts(target)[0]).starts_with("Second\r\n"));
  EXPECT_TRUE(ReadFile(Receipts(target)[1]).starts_with("Third\r\n"));
  EXPECT_TRUE(LogShows("[WARN ] Dummy printer Again made its target folder " + target + " again\r\n"));
  EXPECT_EQ(FContext.GetWorkerStatus("Again").Status, stOK);
  EXPECT_EQ(NewLog().find("[ERROR]"), std::string::npos) << NewLog();
}

// Jobs already waiting when the disk fills up fail one by one, each with its ERROR line: none is reported
// printed, and no half receipt stays in the folder. New jobs are refused until there is room again.
TEST_F(PrinterTest, JobsWaitingWhenTheDiskFillsFailWithoutLeavingHalfReceipts) {
  TSmallDisk disk(FDir + "/disk", 1024 * 1024);
  if (!disk.Mounted()) GTEST_SKIP() << disk.Why();
  auto printer = StartThread<TDummyPrinterThread>(
      PrinterConfig("Full", "dummy", {{"target_dir", disk.Path()}}), FContext);
  ASSERT_TRUE(Running("Full"));
  // Receipts of about 7 KiB: the page left free takes part of one.
  std::string items;
  for (int i = 0; i < 250; ++i)
    items += Format(R"(%s{"name":"Item %d with a long name","value":"1"})", i ? "," : "", i);
  const auto job = [&](const std::string& ATitle) {
    return R"({"header":{"title":")" + ATitle + R"("},"content":[)" + items + "]}";
  };
  const std::string text = printer->FormatJob(job("Sale 00"));
  ASSERT_GT(text.size(), 6000u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(RefusalOf(*printer, job(Format("Sale %02d", i))), "");
  ASSERT_TRUE(disk.Fill(4096));  // while they wait: about 2 s of printing

  ASSERT_TRUE(WaitUntil(
      [&] {
        return Count("Dummy printer Full saved job") + Count("Error in dummy printer loop for Full") == 20;
      },
      20s))
      << NewLog();
  const std::size_t failed =
      Count("[ERROR] Error in dummy printer loop for Full: Cannot write " + disk.Path() + "/print_");
  EXPECT_GE(failed, 1u);
  const std::vector<std::string> files = Receipts(disk.Path());
  EXPECT_EQ(files.size(), 20u - failed);
  for (const std::string& file : files) EXPECT_EQ(ReadFile(file).size(), text.size()) << file << " is whole";
  EXPECT_TRUE(StatusIs("Full", stError, "Cannot write " + disk.Path() + "/print_")) << StatusText("Full");
  EXPECT_TRUE(StatusText("Full").ends_with(": No space left on device")) << StatusText("Full");

  const std::string refusal = RefusalOf(*printer, job("Later"));
  EXPECT_TRUE(refusal.starts_with("Printer Full is not working: Cannot write into folder " + disk.Path() +
                                  ": the disk is full ("))
      << refusal;
  disk.Unfill();
  EXPECT_EQ(RefusalOf(*printer, job("Later")), "");
  EXPECT_TRUE(StatusIs("Full", stOK, "Running")) << StatusText("Full");
  EXPECT_EQ(Receipts(disk.Path()).size(), 21u - failed);
}

// Tills sending receipts at once to a folder with little room: as many are answered "Job queued" as the
// disk can take, each file taking whole blocks, and every one of them is printed; the others are refused.
TEST_F(PrinterTest, ReceiptsFromManyTillsAtOnceAreQueuedOnlyAsFarAsTheDiskTakesThem) {
  TSmallDisk disk(FDir + "/disk", 1024 * 1024);
  if (!disk.Mounted()) GTEST_SKIP() << disk.Why();
  auto printer = StartThread<TDummyPrinterThread>(
      PrinterConfig("Tills", "dummy", {{"target_dir", disk.Path()}}), FContext);
  ASSERT_TRUE(Running("Tills"));
  ASSERT_TRUE(disk.Fill(8 * 4096));  // eight blocks: room for fewer than twelve receipts of one block each

  constexpr int kTills = 12;
  std::vector<std::string> refusals = FromTillsAtOnce(*printer, kTills);

  std::size_t accepted = 0;
  for (const std::string& refusal : refusals) {
    if (refusal.empty()) {
      ++accepted;
      continue;
    }
    EXPECT_TRUE(refusal.starts_with("Printer Tills is not working: Cannot write into folder " + disk.Path() +
                                    ": the disk is full ("))
        << refusal;
  }
  EXPECT_GE(accepted, 1u);
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Count("Dummy printer Tills saved job") + Count("Error in dummy printer loop for Tills") ==
               accepted;
      },
      20s))
      << NewLog();
  EXPECT_EQ(Count("Error in dummy printer loop for Tills"), 0u)
      << "a receipt answered \"Job queued\" was lost";
  EXPECT_EQ(Receipts(disk.Path()).size(), accepted);
}

// Jobs already waiting when the printer is switched off fail one by one, each with its ERROR line; the
// status says why, and new jobs are refused until it is back.
TEST_F(PrinterTest, JobsWaitingWhenThePrinterIsSwitchedOffFailEachWithItsReason) {
  TPrinterPipe port(FDir + "/lp0");
  auto printer =
      StartThread<TEscposPrinterThread>(PrinterConfig("Off", "escpos", {{"device", port.Path()}}), FContext);
  ASSERT_TRUE(Running("Off"));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(RefusalOf(*printer, Receipt(Format("Sale %02d", i))), "");
  port.CloseReader();  // while they wait: about 2 s of printing
  // Each job is sent, or fails to open the device, or (cut off while it was written) fails in the write.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Count("ESC/POS printer Off sent") + Count("ESC/POS printer Off failed to open device") +
                   Count("ESC/POS printer Off error: ") ==
               20;
      },
      20s))
      << NewLog();
  EXPECT_GE(Count("[ERROR] ESC/POS printer Off failed to open device " + port.Path() + "\r\n"), 1u);
  const std::string reason = "Cannot open device " + port.Path() + ": nobody is reading the device";
  EXPECT_TRUE(StatusIs("Off", stError, reason)) << StatusText("Off");
  EXPECT_EQ(RefusalOf(*printer, Receipt("Later")), "Printer Off is not working: " + reason);
  port.OpenReader();
  EXPECT_EQ(RefusalOf(*printer, Receipt("Later")), "");
  EXPECT_NE(port.ReadJobs(1, 30s).find("Later\n"), std::string::npos);
  EXPECT_TRUE(StatusIs("Off", stOK, "Running")) << StatusText("Off");
}

// A forwarder behind a named pipe takes each job up to the end of its input, passes it on and opens the
// pipe again. Trying whether the pipe opens must show it neither an empty job nor an end of input that
// leaves the pipe without reader while tills send receipts at once, and a job sent while it passes one on
// is no job refused.
TEST_F(PrinterTest, TriesOfANamedPipeDoNotEndItsReadersInput) {
  const std::string path = FDir + "/forwarded";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::atomic<bool> stop{false}, ended{false};
  std::mutex lock;
  std::vector<std::string> jobs;  // what the forwarder took, one entry per end of input
  std::thread forwarder([&] {
    struct TEnded {
      std::atomic<bool>& Flag;
      ~TEnded() { Flag = true; }
    } end{ended};
    while (!stop) {
      const int handle = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);  // waits for a writer
      if (handle < 0) return;
      std::string job;
      char buffer[4096];
      for (ssize_t count; (count = ::read(handle, buffer, sizeof buffer)) > 0;) job.append(buffer, count);
      ::close(handle);
      if (stop) break;
      {
        std::lock_guard<std::mutex> guard(lock);
        jobs.push_back(std::move(job));
      }
      std::this_thread::sleep_for(30ms);  // passing the job on
    }
  });
  auto printer =
      StartThread<TEscposPrinterThread>(PrinterConfig("Pipe", "escpos", {{"device", path}}), FContext);
  ASSERT_TRUE(Running("Pipe"));

  constexpr int kTills = 12;
  std::vector<std::string> refusals = FromTillsAtOnce(*printer, kTills);
  // Then one receipt every 10 ms, so that many come while the forwarder passes the one before on.
  for (int till = 0; till < kTills; ++till) {
    refusals.push_back(RefusalOf(*printer, Receipt(Format("Till %02d", kTills + till))));
    std::this_thread::sleep_for(10ms);
  }
  for (const std::string& refusal : refusals) EXPECT_EQ(refusal, "");

  const auto titles = [&] {
    std::lock_guard<std::mutex> guard(lock);
    int count = 0;
    for (const std::string& job : jobs)
      for (std::size_t at = job.find("Till "); at != std::string::npos; at = job.find("Till ", at + 1))
        ++count;
    return count;
  };
  EXPECT_TRUE(WaitUntil([&] { return titles() == 2 * kTills; }, 20s)) << titles() << "\n" << NewLog();
  {
    std::lock_guard<std::mutex> guard(lock);
    for (const std::string& job : jobs) EXPECT_FALSE(job.empty()) << "an end of input without a job";
  }
  printer.reset();
  stop = true;
  // A forwarder waiting for a writer to open the pipe is let go by one that opens and closes it.
  while (!ended) {
    const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
    std::this_thread::sleep_for(10ms);
  }
  forwarder.join();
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
  ASSERT_TRUE(WaitUntil([&] { return port.Pending() > 0; }, 60s));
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
    std::string bytes = port.ReadJobs(1, 30s);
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
  std::string bytes = port2.ReadJobs(1, 30s);
  EXPECT_NE(bytes.find(std::string("\x1D\x28\x6B\x04\x00\x31\x50\x30Q", 9)), std::string::npos);
  EXPECT_EQ(bytes.find(std::string("\x1D\x76\x30", 3)), std::string::npos);
}

TEST_F(PrinterTest, ALongQrValueIsLeftOutButTheReceiptPrinted) {
  TPrinterPipe port(FDir + "/lp0");
  auto printer = StartThread<TEscposPrinterThread>(
      PrinterConfig("Long", "escpos", {{"device", port.Path()}, {"softrender", "true"}}), FContext);
  printer->QueueJob(Receipt("Sale", std::string(2400, '9') + std::string(1000, 'x')));
  std::string bytes = port.ReadJobs(1, 30s);
  EXPECT_NE(bytes.find("TOTAL: 3.00\n"), std::string::npos);
  EXPECT_EQ(bytes.substr(bytes.size() - 4), std::string("\x1D\x56\x42\x00", 4));
  EXPECT_NE(
      NewLog().find("[ERROR] ESC/POS printer Long left out the QR code: its value of 3400 bytes does not fit "
                    "any QR symbol at level M\r\n"),
      std::string::npos);
}

TEST_F(PrinterTest, APrinterWithoutDeviceRefusesEveryJob) {
  // No device at all: the printer never works, and says so to whoever sends it a job.
  auto unset =
      StartThread<TEscposPrinterThread>(PrinterConfig("NoDev", "escpos", {{"width", "32"}}), FContext);
  ASSERT_TRUE(WaitUntil([&] { return FContext.GetWorkerStatus("NoDev").Status == stError; }, 5s));
  EXPECT_EQ(FContext.GetWorkerStatus("NoDev").StatusMessage,
            "Required property \"device\" not found in config");
  EXPECT_EQ(RefusalOf(*unset, "{}"),
            "Printer NoDev is not working: Required property \"device\" not found in config");
}

// Commands hidden in a job's barcode never reach the printer; the barcode is left out with the reason
// and the rest of the receipt printed. A barcode that is no text costs only its line on both printers.
TEST_F(PrinterTest, ABarcodeCarriesNoCommandsToThePrinter) {
  TPrinterPipe port(FDir + "/lp0");
  auto pos =
      StartThread<TEscposPrinterThread>(PrinterConfig("Pos", "escpos", {{"device", port.Path()}}), FContext);
  auto files = StartThread<TDummyPrinterThread>(
      PrinterConfig("Files", "dummy", {{"target_dir", FDir + "/files"}}), FContext);
  const auto job = [](const std::string& AValue) {
    return R"({"meta":{"type":"receipt"},"header":{"title":"Sale","barcode":{"value":)" + AValue +
           R"(}},"footer":{"total":"3.00"}})";
  };
  pos->QueueJob(job(R"("{B1\u001bp\u0000\u0019\u00fa\u001dVB\u0000")"));  // a drawer kick and a cut
  std::string bytes = port.ReadJobs(1, 30s);
  EXPECT_TRUE(bytes.ends_with("TOTAL: 3.00\n" + std::string("\x1D\x56\x42\x00", 4)));
  EXPECT_EQ(bytes.find("\x1Bp"), std::string::npos);
  EXPECT_EQ(bytes.find('\x1D'), bytes.size() - 4) << "the cut at the end is the only GS command";
  EXPECT_TRUE(
      LogShows("[ERROR] ESC/POS printer Pos left out the barcode: its value of 13 bytes holds the byte 1B;"));

  pos->QueueJob(job("null"));
  bytes = port.ReadJobs(1, 30s);
  EXPECT_NE(bytes.find("TOTAL: 3.00\n"), std::string::npos);
  EXPECT_TRUE(
      LogShows(R"([ERROR] ESC/POS printer Pos left out the barcode: "header.barcode.value" holds null;)"));

  ASSERT_TRUE(Running("Files"));
  files->QueueJob(job(R"({"code":"482"})"));
  ASSERT_TRUE(WaitUntil([&] { return Receipts(FDir + "/files").size() == 1; }, 30s));
  EXPECT_EQ(ReadFile(Receipts(FDir + "/files")[0]),
            FormatReceiptText(job("1"), 40).substr(0, FormatReceiptText(job("1"), 40).find("Barcode: ")));
  EXPECT_TRUE(
      LogShows(R"([ERROR] Dummy printer Files left out the barcode: "header.barcode.value" holds object;)"));
  EXPECT_EQ(FContext.GetWorkerStatus("Pos").Status, stOK);
  EXPECT_EQ(FContext.GetWorkerStatus("Files").Status, stOK);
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
  ASSERT_TRUE(WaitUntil([&] { return port.Pending() > 0; }, 60s));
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
