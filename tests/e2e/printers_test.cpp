// dunvel started with --run as an operator would, with a text-file printer and an ESC/POS printer on a
// named pipe standing for its port; receipt jobs posted over HTTP with a token come out as files and as
// bytes whose QR code an independent reader decodes.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "framework/base64.h"
#include "tests/support/childprocess.h"
#include "tests/support/dunvelservice.h"
#include "tests/support/httpclient.h"
#include "tests/support/printerport.h"
#include "tests/support/scratchhome.h"
#include "tests/support/smalldisk.h"

namespace kovira {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Routes every Base64 body in this file through the framework's own Base64Encode, so the tests
// encode jobs the same way the service decodes them.
std::string Base64(const std::string& AData) { return Base64Encode(AData); }

// Builds the body the print endpoint expects: a JSON object whose content field holds the job as
// Base64. The refusal cases build their malformed bodies by hand instead.
std::string PrintBody(const std::string& AJob) { return json{{"content", Base64(AJob)}}.dump(); }

// The QR text the ESC/POS output must decode back to. It is the same string as footer.qr.value in
// kJob, so the two change together.
const char kQr[] = "https://cabinet.tax.gov.ua/cashregs/check?fn=4000123456&id=777&sm=3.00";
// A one-item receipt. Its title, date and time, item, totals and QR value each reappear in the
// expected outputs of the first test.
const char kJob[] =
    R"({"meta":{"type":"receipt"},"header":{"title":"Продаж","date":"01.05","time":"10:15"},)"
    R"("content":[{"name":"Bread","code":"123","amount":"2","price":1.5,"total":3}],)"
    R"("footer":{"total":"3.00","cash":"5.00","qr":{"value":"https://cabinet.tax.gov.ua/cashregs/check?fn=4000123456&id=777&sm=3.00"}}})";

// Each test runs its own service in a scratch home with three printers. Receipts writes text files
// into FReceipts, Pos writes ESC/POS bytes into the pipe FPipe, and Broken lacks its device
// property.
class PrinterProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is only named here, not created, so the code below checks that it exists before
    // listing it.
    FReceipts = FHome.Root() + "/receipts";
    // The pipe is made before the service starts. An ESC/POS printer whose device is absent
    // reports an error, as the Missing case further down shows.
    FPipe = std::make_unique<testing::TPrinterPipe>(FHome.Root() + "/lp0");
    // INI lines end with CR LF. Broken has no device property, and the refusal test expects the
    // resulting error text in its 503 reply.
    FService = std::make_unique<testing::TDunvelService>(
        FHome, "[device_files]\r\nname=Receipts\r\ntype=printer\r\nsubtype=Dummy\r\ntarget_dir=" + FReceipts +
                   "\r\nwidth=24\r\n" +
                   "[device_pos]\r\nname=Pos\r\ntype=Printer\r\nsubtype=escpos\r\ndevice=" + FPipe->Path() +
                   "\r\ncodepage=17\r\nsoftrender=true\r\n" +
                   "[device_broken]\r\nname=Broken\r\ntype=printer\r\nsubtype=escpos\r\n");
    // The returned API token is needed by every request. An empty token means start-up failed, and
    // Output() shows why.
    FToken = FService->Initialise();
    ASSERT_FALSE(FToken.empty()) << FService->Output();
  }
  void TearDown() override {
    // Preset to -1 so that a stop which reports no code cannot pass the next check as 0.
    int code = -1;
    EXPECT_TRUE(FService->Stop(15s, &code)) << "the service must stop on SIGTERM";
    EXPECT_EQ(code, 0);
  }

  std::string Url(const std::string& APath) const { return FService->Url(APath); }
  // The printer name goes into the path as it is, so the names used here are plain words.
  test::THttpClientResult Print(const std::string& APrinter, const std::string& ABody) {
    return test::Request("POST", Url("/api/printer/" + APrinter + "/print"), ABody,
                         {{"X-API-KEY", FToken}, {"Content-Type", "application/json"}});
  }
  std::string Log() const { return FService->Log(); }

  testing::TScratchHome FHome;
  std::string FReceipts, FToken;
  std::unique_ptr<testing::TPrinterPipe> FPipe;
  std::unique_ptr<testing::TDunvelService> FService;
};

TEST_F(PrinterProgramTest, PostedJobsComeOutOfBothPrinters) {
  // The text-file printer: one file per job, lines at most 24 bytes, Cyrillic letters kept whole.
  test::THttpClientResult reply = Print("Receipts", PrintBody(kJob));
  ASSERT_EQ(reply.Status, 200) << reply.Body;
  EXPECT_EQ(reply.Body, R"({"status":"ok", "message":"Job queued"})");
  // Jobs are queued, so the file appears later. The lambda relists the folder on each poll until a
  // print_ file exists or ten seconds pass.
  std::vector<std::filesystem::path> files;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        files.clear();
        if (std::filesystem::exists(FReceipts))
          for (const auto& entry : std::filesystem::directory_iterator(FReceipts))
            if (entry.path().filename().string().starts_with("print_")) files.push_back(entry.path());
        return !files.empty();
      },
      10s))
      << Log();
  const std::string separator(24, '-');
  EXPECT_EQ(testing::ReadFile(files[0].string()),
            "Продаж\r\n01.05 10:15\r\n" + separator + "\r\nBread\r\n2 x 1.50 = 3.00\r\n" + separator +
                "\r\nTOTAL: 3.00\r\nCASH: 5.00\r\nQR: https://cabinet.tax.\r\ngov.ua/cashregs/check?fn\r\n"
                "=4000123456&id=777&sm=3.\r\n00\r\n");

  // The ESC/POS printer: the character table, the job, the cut; the drawn QR code reads back. The
  // Base64 text is read leniently: line breaks and stray characters are skipped.
  std::string encoded = Base64(kJob);
  // Insertions land at 60, 121, 182 and so on. Each step of 61 skips the newline just added, so
  // every line keeps 60 Base64 characters.
  for (std::size_t at = 60; at < encoded.size(); at += 61) encoded.insert(at, "\n");
  // Inserted after the newlines, at position 10, this puts a stray byte inside the first line.
  encoded.insert(10, "*");
  reply = Print("Pos", json{{"content", encoded}}.dump());
  ASSERT_EQ(reply.Status, 200) << reply.Body;
  // Collects one job's bytes from the pipe, waiting up to ten seconds.
  std::string bytes = FPipe->ReadJobs(1, 10s);
  // ESC @ followed by ESC t with 0x11, which is 17, the codepage set in the Pos section.
  ASSERT_EQ(bytes.substr(0, 5), std::string("\x1B\x40\x1B\x74\x11", 5)) << Log();
  // The job must end with GS V carrying 66 and 0, with nothing after it.
  EXPECT_EQ(bytes.substr(bytes.size() - 4), std::string("\x1D\x56\x42\x00", 4));
  // On this printer the item code and the quantity line share one line, with 22 spaces of padding
  // between them.
  EXPECT_NE(bytes.find("123" + std::string(22, ' ') + "2 x 1.50 = 3.00\n"), std::string::npos);
  // softrender=true makes the printer draw the QR as raster bytes. DecodeRasterQr reads them back
  // and is given the scratch home to work in.
  EXPECT_EQ(testing::DecodeRasterQr(bytes, FHome.Root()), kQr);

  // Each of the two printers took exactly one job above, so each worker counts one event and
  // reports OK. Other workers, such as Broken, are not checked.
  test::THttpClientResult status = test::Get(Url("/api/status"), {{"X-API-KEY", FToken}});
  ASSERT_EQ(status.Status, 200);
  const json document = json::parse(status.Body);
  for (const json& worker : document.at("workers")) {
    if (worker.at("workerName") == "Receipts" || worker.at("workerName") == "Pos") {
      EXPECT_EQ(worker.at("totalEvents"), 1) << worker.dump();
      EXPECT_EQ(worker.at("status"), "OK") << worker.dump();
    }
  }
}

TEST_F(PrinterProgramTest, RequestsThatCannotBePrintedAreAnswered) {
  // One refused request: the printer it targets, its raw body, and the status and reply expected.
  struct TCase {
    const char* Title;
    std::string Printer;
    std::string Body;
    long Status;
    std::string Reply;  // the whole body, or its beginning when it ends with "..."
  };
  // The first three cases fail while the body is parsed, the fourth on the printer name, and the
  // last because Broken never opened.
  const std::vector<TCase> cases = {
      {"not JSON", "Receipts", R"({"content": )", 400, R"({"error":"Invalid JSON", "message":"...)"},
      {"no content", "Receipts", R"({"text":"x"})", 400,
       R"({"error":"Missing 'content' field in JSON payload."})"},
      {"not an object", "Receipts", "[1]", 400, R"({"error":"Invalid JSON payload, expected an object."})"},
      {"unknown printer", "Nope", PrintBody("{}"), 404, R"({"error":"Printer device not found"})"},
      {"a printer that never opened refuses instead of queueing", "Broken", PrintBody("{}"), 503,
       R"({"error":"Printer Broken is not working: Required property \"device\" not found in config"})"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Title);
    test::THttpClientResult reply = Print(c.Printer, c.Body);
    EXPECT_EQ(reply.Status, c.Status) << reply.Body;
    // A Reply ending in "..." is compared as a prefix, because the parser's message varies. The
    // size check keeps substr in range, and the whole body must still be valid JSON.
    if (c.Reply.size() > 3 && c.Reply.substr(c.Reply.size() - 3) == "...") {
      EXPECT_EQ(reply.Body.substr(0, c.Reply.size() - 3), c.Reply.substr(0, c.Reply.size() - 3));
      EXPECT_TRUE(json::accept(reply.Body)) << reply.Body;
    } else {
      EXPECT_EQ(reply.Body, c.Reply);
    }
  }
  // Without X-API-KEY the service answers 401, even though the body is a well-formed job for an
  // existing printer.
  EXPECT_EQ(test::Request("POST", Url("/api/printer/Receipts/print"), PrintBody("{}")).Status, 401)
      << "no token, no printing";
  // The folder may never have been created. Either absent or empty shows that none of the requests
  // aimed at Receipts printed.
  EXPECT_FALSE(std::filesystem::exists(FReceipts) && !std::filesystem::is_empty(FReceipts))
      << "nothing refused was printed";
}

// Printers whose output fails as real ones do: a folder made read-only, removed or filled under the
// running service, a printer port that is not there or whose printer is switched off. Each tells the till
// (503 with the reason) and /api/status (Error with the reason) instead of "Job queued" and "OK", and takes
// the first job once it can print again.
class FailingPrintersTest : public ::testing::Test {
 protected:
  // Gone's folder and Missing's device path lie under folders that do not exist yet. Off's pipe
  // exists from the start.
  void SetUp() override {
    const std::string root = FHome.Root();
    FService = std::make_unique<testing::TDunvelService>(
        FHome,
        "[device_ro]\r\nname=ReadOnly\r\ntype=printer\r\nsubtype=dummy\r\ntarget_dir=" + FReadOnly.Path() +
            "\r\n[device_gone]\r\nname=Gone\r\ntype=printer\r\nsubtype=dummy\r\ntarget_dir=" + root +
            "/gone/receipts\r\n[device_full]\r\nname=Full\r\ntype=printer\r\nsubtype=dummy\r\ntarget_dir=" +
            FFull.Path() +
            "\r\n[device_missing]\r\nname=Missing\r\ntype=printer\r\nsubtype=escpos\r\ndevice=" + root +
            "/usb/lp0\r\n[device_off]\r\nname=Off\r\ntype=printer\r\nsubtype=escpos\r\ndevice=" +
            FOff.Path() + "\r\n");
    FToken = FService->Initialise();
    ASSERT_FALSE(FToken.empty()) << FService->Output();
  }
  void TearDown() override {
    int code = -1;
    EXPECT_TRUE(FService->Stop(15s, &code));
    EXPECT_EQ(code, 0);
  }
  // The title is spliced into the JSON text as it is, so titles must hold no quotes. Each job is
  // told apart by its title line.
  test::THttpClientResult Print(const std::string& APrinter, const std::string& ATitle) {
    const std::string job =
        R"({"meta":{"type":"receipt"},"header":{"title":")" + ATitle +
        R"("},"content":[{"name":"Bread","amount":"1","price":1,"total":1}],"footer":{"total":"1"}})";
    return test::Request("POST", FService->Url("/api/printer/" + APrinter + "/print"), PrintBody(job),
                         {{"X-API-KEY", FToken}, {"Content-Type", "application/json"}});
  }
  // Polls the worker's entry in /api/status for up to 30 s. is_object guards against a worker that
  // is not listed yet.
  bool WorkerIs(const std::string& AName, const std::string& AStatus, const std::string& AMessagePrefix) {
    return testing::WaitUntil(
        [&] {
          nlohmann::ordered_json worker = FService->Worker(FToken, AName);
          return worker.is_object() && worker["status"] == AStatus &&
                 worker["statusMessage"].get<std::string>().starts_with(AMessagePrefix);
        },
        30s);
  }
  // Text-printer lines end with CR LF, so appending it matches the title as a whole line:
  // "Broken\r\n" does not match "Broken2\r\n".
  static bool FileHolds(const std::string& ADir, const std::string& AText) {
    return testing::WaitUntil(
        [&] {
          // The folder may be gone or not yet recreated; returning false keeps the wait going.
          if (!std::filesystem::is_directory(ADir)) return false;
          for (const auto& entry : std::filesystem::directory_iterator(ADir))
            if (entry.path().filename().string().starts_with("print_") &&
                testing::ReadFile(entry.path().string()).find(AText + "\r\n") != std::string::npos)
              return true;
          return false;
        },
        30s);
  }

  // Members are built in declaration order, so FHome must come before the disks and FOff that use
  // its root. FService, being later, is destroyed before the disks and pipes it writes to.
  testing::TScratchHome FHome;
  // Whether this is a mounted disk of its own changes the read-only error text, as the ReadOnly
  // case shows.
  testing::TSmallDisk FReadOnly{FHome.Root() + "/ro", 1024 * 1024};
  testing::TSmallDisk FFull{FHome.Root() + "/full", 256 * 1024};
  // A pipe whose reader the Off case closes and reopens.
  testing::TPrinterPipe FOff{FHome.Root() + "/lp1"};
  // Made only when the Missing case is mended.
  std::unique_ptr<testing::TPrinterPipe> FPlugged;
  std::unique_ptr<testing::TDunvelService> FService;
  std::string FToken;
};

TEST_F(FailingPrintersTest, APrinterThatCannotPrintSaysWhyUntilItCan) {
  const std::string root = FHome.Root();
  struct TCase {
    std::string Printer;
    std::function<bool()> Break;  // false: this machine cannot do it
    std::string Reason;           // its beginning; empty: the job is printed all the same
    // Undoes Break so that the next job can print.
    std::function<void()> Mend;
    // Waits for a job with the given title to reach the printer's output.
    std::function<bool(const std::string& ATitle)> Printed;
  };
  const std::vector<TCase> cases = {
      {"ReadOnly", [&] { return FReadOnly.SetReadOnly(true); },
       "Cannot write into folder " + FReadOnly.Path() + ": " +
           (FReadOnly.Mounted() ? "Read-only file system" : "Permission denied"),
       [&] { ASSERT_TRUE(FReadOnly.SetReadOnly(false)); },
       [&](const std::string& ATitle) { return FileHolds(FReadOnly.Path(), ATitle); }},
      {"Gone", [&] { return std::filesystem::remove_all(root + "/gone") > 0; }, "", [] {},
       [&](const std::string& ATitle) { return FileHolds(root + "/gone/receipts", ATitle); }},
      {"Full", [&] { return FFull.Fill(); },
       "Cannot write into folder " + FFull.Path() + ": the disk is full (0 bytes free, ",
       [&] { FFull.Unfill(); }, [&](const std::string& ATitle) { return FileHolds(FFull.Path(), ATitle); }},
      {"Missing", [] { return true; }, "Cannot open device " + root + "/usb/lp0: No such file or directory",
       [&] {
         // The parent folder must exist before the pipe can be made inside it.
         std::filesystem::create_directories(root + "/usb");
         FPlugged = std::make_unique<testing::TPrinterPipe>(root + "/usb/lp0");
       },
       [&](const std::string& ATitle) {
         // ESC/POS lines end with a bare LF, unlike the text files.
         return FPlugged->ReadJobs(1, 30s).find(ATitle + "\n") != std::string::npos;
       }},
      {"Off",
       [&] {
         // With no reader on the pipe, opening it fails, which the service reports as "nobody is
         // reading the device".
         FOff.CloseReader();
         return true;
       },
       "Cannot open device " + FOff.Path() + ": nobody is reading the device", [&] { FOff.OpenReader(); },
       [&](const std::string& ATitle) {
         return FOff.ReadJobs(1, 30s).find(ATitle + "\n") != std::string::npos;
       }},
  };
  // All five must first report OK with "Running", including Missing, whose device does not exist
  // yet. The Error seen later is thus caused by the posted job.
  for (const TCase& c : cases) ASSERT_TRUE(WorkerIs(c.Printer, "OK", "Running")) << c.Printer;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Printer);
    // A case whose Break returns false is reported as skipped and left out. The message always
    // quotes FFull.Why().
    if (!c.Break()) {
      std::cout << "[ SKIPPED  ] " << c.Printer << ": no disk of its own here (" << FFull.Why() << ")\n";
      continue;
    }
    test::THttpClientResult reply = Print(c.Printer, "Broken");
    // Only the Gone case gets here: the job is accepted and printed, and the worker stays OK.
    if (c.Reason.empty()) {
      EXPECT_EQ(reply.Status, 200) << reply.Body;
      EXPECT_TRUE(c.Printed("Broken"));
      EXPECT_TRUE(WorkerIs(c.Printer, "OK", "Running"));
      continue;
    }
    EXPECT_EQ(reply.Status, 503);
    // The reply may run on past the reason, as Full's does, so only its start is compared.
    const std::string start = R"({"error":"Printer )" + c.Printer + " is not working: " + c.Reason;
    EXPECT_EQ(reply.Body.substr(0, start.size()), start);
    EXPECT_TRUE(json::accept(reply.Body)) << reply.Body;
    EXPECT_TRUE(WorkerIs(c.Printer, "Error", c.Reason)) << FService->Worker(FToken, c.Printer).dump();

    // The first job after the mend must be accepted with 200 and printed, not rejected by a stale
    // error state.
    c.Mend();
    reply = Print(c.Printer, "Mended");
    EXPECT_EQ(reply.Status, 200) << reply.Body;
    EXPECT_TRUE(c.Printed("Mended")) << FService->Log();
    EXPECT_TRUE(WorkerIs(c.Printer, "OK", "Running")) << FService->Worker(FToken, c.Printer).dump();
    // The log must hold both the failure, with the same reason, and the recovery line ending in CR
    // LF.
    EXPECT_NE(FService->Log().find("[ERROR] Printer " + c.Printer + " cannot print: " + c.Reason),
              std::string::npos);
    EXPECT_NE(FService->Log().find("[INFO ] Printer " + c.Printer + " prints again\r\n"), std::string::npos);
  }
  // Confirms how Gone recovered: the dummy printer remade its target folder.
  EXPECT_NE(FService->Log().find("[WARN ] Dummy printer Gone made its target folder " + root +
                                 "/gone/receipts again"),
            std::string::npos);
}

}  // namespace
}  // namespace kovira
