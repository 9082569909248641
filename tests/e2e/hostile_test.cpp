// The built programs, started as an operator would, against clients and conditions that used to take
// them down: addresses outside the whitelist, keyless uploads, a log that can no longer grow, JSON posted
// with curl's default content type, token holders whose requests would cost the service its memory or its
// log, who try what their role does not allow or send jobs no printer can print, a token file edited by
// hand, and a token file that can no longer be written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "framework/base/strutils.h"
#include "framework/base64.h"
#include "tests/pelmor/pelmordb.h"
#include "tests/support/childprocess.h"
#include "tests/support/dunvelservice.h"
#include "tests/support/fiscalserver.h"
#include "tests/support/httpclient.h"
#include "tests/support/sanitized.h"
#include "tests/support/scratchhome.h"

namespace kovira {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

// One whole log line, without its CR LF: a time stamp, a level, and no line end inside.
bool IsLogLine(const std::string& ALine) {
  static const std::regex line(
      R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[(DEBUG|INFO |WARN |ERROR)\] [^\r\n]*$)");
  return std::regex_match(ALine, line);
}

const char kKey[] = "e2e-hostile-key";

// One program with its own home; AWrapper (such as prlimit and its options) goes before the program.
class TProgram {
 public:
  TProgram(testing::TScratchHome& AHome, const std::string& AName, const std::string& AExtraIni = "",
           const std::vector<std::string>& AWrapper = {})
      : FPort(testing::FreeTcpPort()) {
    const std::string local = AHome.SetFolder("LOCALAPPDATA");
    FLogDir = AHome.SetFolder("ProgramData") + "/Kovira/Logs/";
    FLog = FLogDir + AName + ".log";
    testing::WriteFile(local + "/Kovira/" + AName + ".ini",
                       "[main]\r\nport=" + std::to_string(FPort) + "\r\napikey=" + kKey +
                           "\r\nwhitelist=127.0.0.1\r\nlogfile=" + AName + ".log\r\n" + AExtraIni);
    std::vector<std::string> args = AWrapper;
    args.push_back(testing::ProgramPath(AName));
    args.push_back("--run");
    FChild = std::make_unique<testing::TChildProcess>(args);
  }

  bool WaitListening() {
    return testing::WaitUntil([&] { return test::Get(Url("/api/status")).Status != 0; }, 15s);
  }
  // SIGTERM, and the exit code of the orderly stop; -1 when it did not end in time.
  int Stop() {
    FChild->Signal(SIGTERM);
    int code = -1;
    return FChild->Wait(15s, &code) ? code : -1;
  }
  std::string Url(const std::string& APath) const {
    return "http://127.0.0.1:" + std::to_string(FPort) + APath;
  }
  uint16_t Port() const { return static_cast<uint16_t>(FPort); }
  const std::string& LogPath() const { return FLog; }
  testing::TChildProcess& Child() { return *FChild; }

 private:
  int FPort;
  std::string FLogDir;
  std::string FLog;
  std::unique_ptr<testing::TChildProcess> FChild;
};

TEST(HostileProgramTest, StrangersAndKeylessUploadsAreTurnedAwayCheaply) {
  testing::TScratchHome home;
  TProgram dunvel(home, "dunvel");
  ASSERT_TRUE(dunvel.WaitListening()) << dunvel.Child().Output();

  // Outside the whitelist: the connection is closed before anything is read, with no answer.
  test::TRawConnection stranger(dunvel.Port(), "127.0.0.2");
  stranger.Send("GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(stranger.ClosedByServer(5000));
  EXPECT_EQ(stranger.Received(), "");

  // A keyless upload of an announced 16 MiB is answered at once, its body never read.
  test::TRawConnection uploader(dunvel.Port(), "127.0.0.1");
  uploader.Send("POST /api/admin/upgrade HTTP/1.1\r\nHost: x\r\nContent-Length: 16777215\r\n\r\n");
  EXPECT_TRUE(uploader.ClosedByServer(5000));
  EXPECT_EQ(test::RawStatus(uploader.Received()), 401) << uploader.Received();

  EXPECT_EQ(dunvel.Stop(), 0) << dunvel.Child().Output();
  const std::string log = testing::ReadFile(dunvel.LogPath());
  EXPECT_NE(
      log.find("HTTP server: refused 1 connection(s) from addresses that are not allowed, the last from "
               "127.0.0.2"),
      std::string::npos)
      << log;
}

// The log reaches the file-size limit the service runs under (as on a full disk): requests go on being
// answered, the failure is reported once on standard error, and the service still stops in order.
TEST(HostileProgramTest, AFullLogNeverEndsTheService) {
  testing::TScratchHome home;
  constexpr int kLimit = 16 * 1024;
  TProgram dunvel(home, "dunvel", "", {"/usr/bin/prlimit", "--fsize=" + std::to_string(kLimit)});
  ASSERT_TRUE(dunvel.WaitListening()) << dunvel.Child().Output();
  // Refused requests with 1 KB queries: the share of their lines that the log takes still needs several
  // times the room.
  for (int i = 0; i < 300; ++i) {
    const test::THttpClientResult reply = test::Get(dunvel.Url("/api/status?" + std::string(1000, 'q')));
    ASSERT_EQ(reply.Status, 401) << i << " " << reply.Error << "\n" << dunvel.Child().Output();
  }
  EXPECT_TRUE(dunvel.Child().Running());
  EXPECT_EQ(dunvel.Stop(), 0) << dunvel.Child().Output();
  // Filled up to the limit with whole lines only: what of a line did not fit was taken out again.
  const std::string log = testing::ReadFile(dunvel.LogPath());
  EXPECT_LE(log.size(), static_cast<std::size_t>(kLimit));
  EXPECT_GT(log.size(), static_cast<std::size_t>(kLimit) / 2);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
  for (std::size_t start = 0, end; (end = log.find("\r\n", start)) != std::string::npos; start = end + 2)
    EXPECT_TRUE(IsLogLine(log.substr(start, end - start))) << log.substr(start, end - start);

  const std::string output = dunvel.Child().Output();
  std::size_t reports = 0;
  for (std::size_t at = output.find("cannot write to the log file"); at != std::string::npos;
       at = output.find("cannot write to the log file", at + 1))
    ++reports;
  EXPECT_EQ(reports, 1u) << output;
  EXPECT_NE(output.find("File too large"), std::string::npos) << output;
}

// curl -d sends JSON as application/x-www-form-urlencoded; pelmor takes it as the JSON it is.
TEST(HostileProgramTest, JsonPostedWithCurlsDefaultTypeReachesPelmor) {
  testing::TPelmorTestDb db;
  testing::TScratchHome home;
  TProgram pelmor(home, "pelmor",
                  "\r\n[database]\r\ndsn=" + db.Dsn() + "\r\nuser=SYSDBA\r\npassword=" +
                      test::TFbServerSettings::FromEnvironment().Password + "\r\nretryinterval=1\r\n");
  const test::THeaderList key = {{"X-API-KEY", kKey}};
  ASSERT_TRUE(
      testing::WaitUntil([&] { return test::Get(pelmor.Url("/api/categories"), key).Status == 200; }, 15s))
      << pelmor.Child().Output();

  std::string output;
  const int code =
      testing::RunToEnd({"/usr/bin/curl", "-s", "-S", "-H", std::string("X-API-KEY: ") + kKey, "-d",
                         R"({"NAME":"Овочі","PARENT_ID":1})", pelmor.Url("/api/categories")},
                        &output);
  EXPECT_EQ(code, 0) << output;
  EXPECT_EQ(output, R"({"status":"ok"})");
  const json created = json::parse(test::Get(pelmor.Url("/api/categories/4"), key).Body);
  EXPECT_EQ(created["NAME"], "Овочі") << created.dump();
  EXPECT_EQ(created["PARENT_ID"], 1) << created.dump();
  EXPECT_EQ(pelmor.Stop(), 0) << pelmor.Child().Output();
}

// ---- dunvel: token holders, the token file ----

// The peak and the present resident size of a process, in MiB.
struct TResident {
  long Peak = 0;
  long Now = 0;
};

TResident ResidentOf(pid_t APid) {
  std::istringstream status(testing::ReadFile("/proc/" + std::to_string(APid) + "/status"));
  TResident resident;
  std::string name;
  long kib = 0;
  while (status >> name) {
    if (name == "VmHWM:" && status >> kib) resident.Peak = kib / 1024;
    if (name == "VmRSS:" && status >> kib) resident.Now = kib / 1024;
  }
  return resident;
}

// A till's request, which must be answered within a second whatever else is going on.
long TillStatus(const testing::TDunvelService& AService, const std::string& AToken) {
  test::THttpClientTimeouts patience;
  patience.TotalMs = 1000;
  return test::Get(AService.Url("/api/status"), {{"X-API-KEY", AToken}}, patience).Status;
}

std::string DocumentBody(const std::string& AXml) { return json{{"xmlcontent", Base64Encode(AXml)}}.dump(); }

std::string PrintBody(const std::string& ABase64) { return json{{"content", ABase64}}.dump(); }

// Every line of ALog holding APart.
std::vector<std::string> LinesWith(const std::string& ALog, const std::string& APart) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < ALog.size();) {
    std::size_t end = ALog.find('\n', start);
    if (end == std::string::npos) end = ALog.size();
    const std::string line = ALog.substr(start, end - start);
    if (line.find(APart) != std::string::npos) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The device sections of a PRRO register "Till" posting to the fiscal server on AFiscalPort, and of a
// text-file printer "Receipts" writing into AReceipts (made here).
std::string TillAndReceipts(uint16_t AFiscalPort, const std::string& AReceipts) {
  std::filesystem::create_directories(AReceipts);
  return "[device_till]\r\nname=Till\r\ntype=prro\r\nsubtype=eusign\r\nkey_path=keys/Key-6.dat\r\n"
         "key_password=secret\r\ncerts_path=certs\r\nfiscal_host=127.0.0.1\r\nfiscal_port=" +
         std::to_string(AFiscalPort) +
         "\r\nhttp_retries=0\r\n\r\n[device_receipts]\r\nname=Receipts\r\ntype=printer\r\nsubtype=dummy\r\n"
         "target_dir=" +
         AReceipts + "\r\n";
}

// A copy of dunvel with the stand-in signature library and a key beside it, as a PRRO register needs.
testing::TDunvelService::TOptions OwnCopy() {
  testing::TDunvelService::TOptions options;
  options.OwnCopy = true;
  return options;
}

TEST(HostileDunvelTest, AProbationersTricksAreRefusedWhileTheTillsGoOn) {
  testing::TFiscalServer fiscal([](const testing::TFiscalRequest&) {
    return testing::TFiscalReply::Xml("<?xml version=\"1.0\"?><TICKET><ORDERTAXNUM>9</ORDERTAXNUM></TICKET>");
  });
  testing::TScratchHome home;
  const std::string receipts = home.Root() + "/receipts";
  testing::TDunvelService service(home, TillAndReceipts(fiscal.Port(), receipts), OwnCopy());
  const std::string admin = service.Initialise();
  const std::string probationer = service.NewToken(admin, "probationer");
  const std::string till = service.NewToken(admin, "worker");
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return service.Worker(admin, "Till").value("statusMessage", "") == "Running"; }, 10s))
      << service.Log();
  const long rssBefore = ResidentOf(service.Pid()).Now;
  const std::size_t logBefore = service.Log().size();

  const std::string kRefused = R"({"error":"Unauthorized"})";
  const std::string kInvalidJson = R"({"error":"Invalid JSON", "message":"[json.exception.parse_error.101] )";
  const std::string head = "<?xml version=\"1.0\" encoding=\"windows-1251\"?><CHECK><CHECKHEAD>";
  const std::string tail = "<ORDERNUM>7</ORDERNUM></CHECKHEAD></CHECK>";
  struct TRow {
    const char* Title;
    std::string Path;
    std::string Body;
    long Status;
    std::string Reply;  // the reply body, or its start
  };
  const TRow rows[] = {
      {"a sale with the shift opening's type in a comment", "/api/prro/Till/doc",
       DocumentBody(head + "<DOCTYPE>0</DOCTYPE><!-- <DOCTYPE>100</DOCTYPE> -->" + tail), 403, kRefused},
      {"a sale with it in a CDATA section", "/api/prro/Till/doc",
       DocumentBody(head + "<DOCTYPE>0</DOCTYPE><NOTE><![CDATA[<DOCTYPE>100</DOCTYPE>]]></NOTE>" + tail), 403,
       kRefused},
      {"a sale with it in another element", "/api/prro/Till/doc",
       DocumentBody(head + "<DOCTYPE>0</DOCTYPE><NOTE><DOCTYPE>100</DOCTYPE></NOTE>" + tail), 403, kRefused},
      {"a document with two types", "/api/prro/Till/doc",
       DocumentBody(head + "<DOCTYPE>100</DOCTYPE><DOCTYPE>0</DOCTYPE>" + tail), 403, kRefused},
      {"a type spelt by an entity of a DTD", "/api/prro/Till/doc",
       DocumentBody("<!DOCTYPE CHECK [<!ENTITY open \"100\">]><CHECK><CHECKHEAD><DOCTYPE>&open;</DOCTYPE>" +
                    tail),
       403, kRefused},
      {"a comment the fiscal server would see end early", "/api/prro/Till/doc",
       DocumentBody(head + "<!-- -\xF0\x9F\x98\x80-> <DOCTYPE>0</DOCTYPE> --><DOCTYPE>100</DOCTYPE>" + tail),
       403, kRefused},
      {"the shift opening itself", "/api/prro/Till/doc", DocumentBody(head + "<DOCTYPE>100</DOCTYPE>" + tail),
       200, R"({ "ordertaxnum" : "9", "result" : "OK", )"},
      {"a print job of Base64 that decodes to nothing", "/api/printer/Receipts/print", PrintBody("===="), 400,
       kInvalidJson},
      {"a print job that is not UTF-8", "/api/printer/Receipts/print",
       PrintBody(Base64Encode("{\"header\":{\"title\":\"Caf\xE9\"}}")), 400, kInvalidJson},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Title);
    const test::THttpClientResult reply =
        test::Request("POST", service.Url(row.Path), row.Body,
                      {{"X-API-KEY", probationer}, {"Content-Type", "application/json"}});
    EXPECT_EQ(reply.Status, row.Status) << reply.Body;
    EXPECT_EQ(reply.Body.substr(0, row.Reply.size()), row.Reply);
    EXPECT_EQ(TillStatus(service, till), 200);
  }
  EXPECT_EQ(fiscal.Requests().size(), 1u) << "only the shift opening reached the fiscal server";
  EXPECT_TRUE(std::filesystem::is_empty(receipts)) << "no receipt came out of a refused job";
  EXPECT_LT(ResidentOf(service.Pid()).Now - rssBefore, 64) << "MiB";
  EXPECT_LT(service.Log().size() - logBefore, 64u * 1024u);
}

// A probationer opens a dozen print requests that announce bodies whose lengths, counted as a JSON body
// counts once it is in (17 times), would leave the memory budget less than a till's document needs, and
// send a byte every 2 s, or nothing at all. A till with another token gets its print job and its fiscal
// document through meanwhile; each slow body is answered 408 after about 30 s, and the log says so within
// the refusals' budget.
TEST(HostileDunvelTest, SlowBodiesHoldNeitherTheBudgetNorTheirConnectionsForLong) {
  testing::TFiscalServer fiscal([](const testing::TFiscalRequest&) {
    return testing::TFiscalReply::Xml(
        "<?xml version=\"1.0\"?><TICKET><ORDERTAXNUM>12</ORDERTAXNUM></TICKET>");
  });
  testing::TScratchHome home;
  const std::string receipts = home.Root() + "/receipts";
  testing::TDunvelService service(home, TillAndReceipts(fiscal.Port(), receipts), OwnCopy());
  const std::string admin = service.Initialise();
  const std::string probationer = service.NewToken(admin, "probationer");
  const test::THeaderList till = {{"X-API-KEY", service.NewToken(admin, "worker")},
                                  {"Content-Type", "application/json"}};
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return service.Worker(admin, "Till").value("statusMessage", "") == "Running"; }, 10s))
      << service.Log();

  constexpr int kSlow = 12;
  std::vector<std::unique_ptr<test::TRawConnection>> slow;
  for (int i = 0; i < kSlow; ++i) {
    const std::size_t announced = i == 0 ? 16u << 20 : i == 1 ? 14u << 20 : i == 2 ? 123300 : 1u << 20;
    slow.push_back(std::make_unique<test::TRawConnection>(static_cast<uint16_t>(service.Port())));
    slow.back()->Send("POST /api/printer/Receipts/print HTTP/1.1\r\nHost: x\r\nX-API-KEY: " + probationer +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(announced) +
                      "\r\n\r\n{");
  }
  const auto start = std::chrono::steady_clock::now();
  const std::string job = R"({"header":{"title":")" + std::string(1800, 'T') + R"("},"content":[]})";
  const test::THttpClientResult printed =
      test::Request("POST", service.Url("/api/printer/Receipts/print"), PrintBody(Base64Encode(job)), till);
  EXPECT_EQ(printed.Status, 200) << printed.Body;
  EXPECT_EQ(printed.Body, R"({"status":"ok", "message":"Job queued"})");
  const std::string document =
      "<?xml version=\"1.0\" encoding=\"windows-1251\"?><CHECK><CHECKHEAD><DOCTYPE>0"
      "</DOCTYPE><ORDERNUM>12</ORDERNUM></CHECKHEAD></CHECK>";
  const test::THttpClientResult registered =
      test::Request("POST", service.Url("/api/prro/Till/doc"), DocumentBody(document), till);
  EXPECT_EQ(registered.Status, 200) << registered.Body;
  EXPECT_EQ(registered.Body.substr(0, 39), R"({ "ordertaxnum" : "12", "result" : "OK")") << registered.Body;
  for (auto& connection : slow) EXPECT_FALSE(connection->ClosedByServer(0)) << "still under way";

  // Half of them go on sending a byte every 2 s; the others have stopped.
  std::vector<double> answeredAfter(kSlow, -1);
  for (auto next = start; std::chrono::steady_clock::now() - start < 90s; next += 2s) {
    bool open = false;
    for (int i = 0; i < kSlow; ++i) {
      if (answeredAfter[i] >= 0) continue;
      if (slow[i]->ClosedByServer(0)) {
        answeredAfter[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        continue;
      }
      open = true;
      if (i % 2 == 0) slow[i]->Send(" ", 100);
    }
    if (!open) break;
    std::this_thread::sleep_until(next + 2s);
  }
  for (int i = 0; i < kSlow; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(test::RawStatus(slow[i]->Received()), 408) << slow[i]->Received();
    EXPECT_TRUE(slow[i]->Received().ends_with("\r\n\r\n{\"error\":\"Request body too slow\"}"))
        << slow[i]->Received();
    EXPECT_GE(answeredAfter[i], 29.0);
    EXPECT_LE(answeredAfter[i], 60.0);
  }
  EXPECT_EQ(fiscal.Requests().size(), 1u);
  int code = -1;
  EXPECT_TRUE(service.Stop(20s, &code));
  EXPECT_EQ(code, 0);
  const std::vector<std::string> lines =
      LinesWith(service.Log(), "[WARN ] HTTP request body from 127.0.0.1 came too slowly (");
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kSlow)) << service.Log();
}

// tokens.json edited by hand: a role that is not exactly one of the three, or an expiry that cannot be
// read, makes a token that authenticates nothing; the log says which, by its description, at the start.
TEST(HostileDunvelTest, HandEditedTokensFailClosed) {
  struct TRow {
    const char* Role;
    const char* Expires;  // JSON text; null: no such member
    bool Works;
  };
  const TRow rows[] = {
      {R"("worker")", "0", true},
      {R"("probationer")", R"("")", true},
      {R"("worker")", nullptr, true},
      {R"("worker")", R"("2999-12-31T23:59:59")", true},
      {R"("Probationer")", "0", false},
      {R"("probationer ")", "0", false},
      {"2", "0", false},
      {R"("worker")", R"("2020-01-01T00:00:00Z")", false},
      {R"("worker")", R"("2999-12-31T23:59:59+02:00")", false},
      {R"("worker")", "1", false},
      {R"("worker")", R"("Friday")", false},
  };
  auto tokenOf = [](std::size_t AIndex) {
    return Format("0DD0DD00-0000-4000-8000-%012d", static_cast<int>(AIndex));
  };
  const std::string admin = "ADADADAD-0000-4000-8000-000000000000";
  std::string file =
      R"({"tokens":{")" + admin + R"(":{"role":"administrator","description":"admin","expires":0})";
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    file += Format(R"(,"%s":{"role":%s,"description":"hand-made %d")", tokenOf(i), rows[i].Role,
                   static_cast<int>(i));
    if (rows[i].Expires != nullptr) file += Format(R"(,"expires":%s)", rows[i].Expires);
    file += "}";
  }
  testing::TScratchHome home;
  testing::WriteFile(home.Root() + "/LOCALAPPDATA/Kovira/tokens.json", file + "}}\r\n");
  testing::TDunvelService service(home, "");
  ASSERT_TRUE(testing::WaitUntil([&] { return test::Get(service.Url("/api/status")).Status != 0; }, 10s));

  const json listed = json::parse(test::Get(service.Url("/api/admin/tokens"), {{"X-API-KEY", admin}}).Body);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const TRow& row = rows[i];
    SCOPED_TRACE(Format("%s %s", row.Role, row.Expires ? row.Expires : "-"));
    const test::THttpClientResult reply = test::Get(service.Url("/api/status"), {{"X-API-KEY", tokenOf(i)}});
    EXPECT_EQ(reply.Status, row.Works ? 200 : 401);
    if (!row.Works) {
      EXPECT_EQ(reply.Body, R"({"error":"Token not found"})");
    }
    bool seen = false;
    for (const json& item : listed) seen = seen || item["token"] == tokenOf(i);
    EXPECT_TRUE(seen) << "an administrator sees it";
    const std::string described =
        Format("The token described as \"hand-made %d\" authenticates nothing", static_cast<int>(i));
    const std::vector<std::string> warnings = LinesWith(service.Log(), described);
    EXPECT_EQ(warnings.size(), row.Works ? 0u : 1u) << service.Log();
    for (const std::string& line : warnings) EXPECT_NE(line.find(" [WARN ] "), std::string::npos) << line;
  }
  for (std::size_t i = 0; i < std::size(rows); ++i)
    EXPECT_EQ(service.Log().find(tokenOf(i)), std::string::npos) << "a token is never logged";
  const test::THttpClientResult revoked =
      test::Request("DELETE", service.Url("/api/admin/token/" + tokenOf(4)), "", {{"X-API-KEY", admin}});
  EXPECT_EQ(revoked.Status, 200) << revoked.Body;
}

// A token file edited into something the store cannot read fails every token check, and every request
// tries the file again: a flood of them is answered 500 while the log says why once and the refusals
// within their budget.
TEST(HostileDunvelTest, AnUnreadableTokenFileAndAFloodOfRequestsLeaveTheLogBounded) {
  testing::TScratchHome home;
  testing::WriteFile(home.Root() + "/LOCALAPPDATA/Kovira/tokens.json",
                     R"({"tokens":{"ADADADAD-0000-4000-8000-000000000000":"administrator"}})");
  testing::TDunvelService service(home, "");
  ASSERT_TRUE(testing::WaitUntil([&] { return test::Get(service.Url("/api/status")).Status != 0; }, 10s));
  const std::size_t logBefore = service.Log().size();
  for (int i = 0; i < 2000; ++i) {
    const test::THttpClientResult reply =
        test::Get(service.Url("/api/status?" + std::string(1000, 'q')), {{"X-API-KEY", "0000-wrong"}});
    ASSERT_EQ(reply.Status, 500) << i << " " << reply.Error;
    ASSERT_EQ(reply.Body, R"({"error":"Internal server error", "message":"The token file holds a token )"
                          R"(whose value is not an object"})");
  }
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        return service.Log().find("lines about refused requests from 127.0.0.1 were left out of the log") !=
               std::string::npos;
      },
      10s));
  const std::string log = service.Log();
  EXPECT_LE(log.size() - logBefore, 256u * 1024u);
  EXPECT_EQ(LinesWith(log, "tokens.json\" holds a token whose value is not an object").size(), 1u)
      << "the reason, with the file's path, once";
  EXPECT_EQ(log.find("ADADADAD"), std::string::npos) << "a token is never logged";
}

// The token file's file system is full (here: the service may not write files beyond a few bytes): a
// revocation answers that it failed, and the token goes on working, also after a restart, until a retry
// with room revokes it for good.
TEST(HostileDunvelTest, ARevocationOnAFullFileSystemIsNeverHalfDone) {
  testing::TScratchHome home;
  std::string admin, till;
  const auto revoke = [&](const testing::TDunvelService& AService) {
    return test::Request("DELETE", AService.Url("/api/admin/token/" + till), "", {{"X-API-KEY", admin}});
  };
  {
    testing::TDunvelService service(home, "");
    admin = service.Initialise();
    till = service.NewToken(admin, "worker");
    const rlimit full{64, RLIM_INFINITY};
    ASSERT_EQ(prlimit(service.Pid(), RLIMIT_FSIZE, &full, nullptr), 0);
    for (int attempt = 0; attempt < 2; ++attempt) {
      const test::THttpClientResult failed = revoke(service);
      EXPECT_EQ(failed.Status, 500);
      EXPECT_NE(failed.Body.find("The token was not revoked and stays valid"), std::string::npos)
          << failed.Body;
      EXPECT_EQ(TillStatus(service, till), 200);
    }
    int code = -1;
    EXPECT_TRUE(service.Stop(20s, &code));
    EXPECT_EQ(code, 0) << service.Output();
  }
  {
    testing::TDunvelService service(home, "");
    ASSERT_TRUE(testing::WaitUntil([&] { return test::Get(service.Url("/api/status")).Status != 0; }, 10s));
    EXPECT_EQ(TillStatus(service, till), 200) << "never revoked, so still valid";
    const test::THttpClientResult revoked = revoke(service);
    EXPECT_EQ(revoked.Status, 200) << revoked.Body;
    EXPECT_EQ(TillStatus(service, till), 401);
  }
  testing::TDunvelService service(home, "");
  ASSERT_TRUE(testing::WaitUntil([&] { return test::Get(service.Url("/api/status")).Status != 0; }, 10s));
  EXPECT_EQ(TillStatus(service, till), 401) << "revoked for good";
  EXPECT_EQ(revoke(service).Body, R"({"error":"Token not found."})");
}

// dunvel with a text-file printer and a PRRO register, and one row per hostile request: sent once, six at
// once, or 2000 times one after another. Each answer is checked, a till with a token is answered within
// 1 s meanwhile, the process's memory stays bounded and goes back once the request is answered, and the
// log grows by a bounded amount.
TEST(HostileDunvelTest, HostileRequestsAreAnsweredWhileMemoryAndLogStayBounded) {
  testing::TScratchHome home;
  testing::TDunvelService service(
      home, "[device_files]\r\nname=Receipts\r\ntype=printer\r\nsubtype=Dummy\r\ntarget_dir=" + home.Root() +
                "/receipts\r\n[device_till]\r\nname=Till\r\ntype=prro\r\nsubtype=eusign\r\nkey_path=" +
                home.Root() + "/keys/Key-6.dat\r\nkey_password=secret\r\n");
  const std::string admin = service.Initialise();
  ASSERT_FALSE(admin.empty()) << service.Output();
  const std::string probationer = service.NewToken(admin, "probationer");

  const std::string opening(16u << 20, '[');
  std::string wide = "[";
  while (wide.size() < (16u << 20) - 3) wide += "{},";
  wide += "{}]";
  // A string never closed: the reader's error quotes what it last read, here all but 12 bytes of the body.
  const std::string unclosed = "{\"content\":\"" + std::string((16u << 20) - 12, 'A');
  const std::string query = "?" + std::string(1000, 'q');
  const char kTooDeep[] = "JSON nested deeper than 64 levels";
  const char kTooCostly[] = "JSON too complex: its values would take more than 16 times the size of its text";

  enum TSending { sOnce, sSixAtOnce, sFlood };
  struct TRow {
    const char* Name;
    std::string Token;
    const char* Method;
    std::string Path;
    const std::string& Body;
    TSending Sending;
    int Status;
    std::string Reply;
    std::size_t MaxLogGrowth;
    std::string LogSays;  // a text the log comes to hold
  };
  const std::string none;
  const std::vector<TRow> rows = {
      {"nested JSON to a printer", probationer, "POST", "/api/printer/Receipts/print", opening, sOnce, 400,
       Format(R"({"error":"Invalid JSON", "message":"%s"})", kTooDeep), 4096, ""},
      {"nested JSON to a printer, six at once", probationer, "POST", "/api/printer/Receipts/print", opening,
       sSixAtOnce, 400, Format(R"({"error":"Invalid JSON", "message":"%s"})", kTooDeep), 4096, ""},
      {"nested JSON to the PRRO register", probationer, "POST", "/api/prro/Till/doc", opening, sOnce, 500,
       Format(R"({"error":"Internal server error", "message":"%s"})", kTooDeep), 4096, ""},
      {"nested JSON to the token store", admin, "POST", "/api/admin/tokens", opening, sOnce, 500,
       Format(R"({"error":"Internal server error", "message":"%s"})", kTooDeep), 4096, ""},
      {"a wide flat body to a printer", probationer, "POST", "/api/printer/Receipts/print", wide, sOnce, 400,
       Format(R"({"error":"Invalid JSON", "message":"%s"})", kTooCostly), 4096, ""},
      {"a wide flat body to the PRRO register, six at once", probationer, "POST", "/api/prro/Till/doc", wide,
       sSixAtOnce, 500, Format(R"({"error":"Internal server error", "message":"%s"})", kTooCostly), 4096, ""},
      {"a string never closed to a printer", probationer, "POST", "/api/printer/Receipts/print", unclosed,
       sOnce, 400,
       Format(
           R"({"error":"Invalid JSON", "message":"[json.exception.parse_error.101] parse error at line 1, )"
           R"(column %d: syntax error while parsing value - invalid string: missing closing quote; last )"
           R"(read: '\"%s...(+%d bytes)'"})",
           static_cast<int>(unclosed.size() + 1), std::string(63, 'A'), static_cast<int>((16u << 20) - 75)),
       4096, ""},
      {"wrong tokens with 1 KB queries", "0000-wrong", "GET", "/api/status" + query, none, sFlood, 401,
       R"({"error":"Token not found"})", 256 * 1024,
       "lines about refused requests from 127.0.0.1 were left out of the log (too many at once)"},
  };

  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    const std::size_t logBefore = service.Log().size();
    auto send = [&] {
      return test::Request(row.Method, service.Url(row.Path), row.Body,
                           {{"X-API-KEY", row.Token}, {"Content-Type", "application/json"}});
    };
    const int copies = row.Sending == sSixAtOnce ? 6 : 1;
    std::vector<std::future<std::vector<test::THttpClientResult>>> sent;
    for (int i = 0; i < copies; ++i)
      sent.push_back(std::async(std::launch::async, [&] {
        std::vector<test::THttpClientResult> replies;
        for (int n = 0; n < (row.Sending == sFlood ? 2000 : 1); ++n) replies.push_back(send());
        return replies;
      }));
    const test::THttpClientResult till =
        test::Get(service.Url("/api/status"), {{"X-API-KEY", probationer}}, {1000, 1000});
    EXPECT_EQ(till.Status, 200) << "a till must be answered within 1 s: " << till.Error;

    int answered = 0;
    for (auto& replies : sent)
      for (const test::THttpClientResult& reply : replies.get()) {
        // Bodies beyond what the service holds at once wait for their turn.
        if (copies > 1 && reply.Status == 503 && reply.Body == R"({"error":"Server is busy"})") continue;
        EXPECT_EQ(reply.Status, row.Status) << reply.Error;
        EXPECT_EQ(reply.Body, row.Reply);
        ++answered;
      }
    EXPECT_GE(answered, 1);

    const TResident resident = ResidentOf(service.Pid());
    EXPECT_LT(resident.Peak, 512) << "MiB at the most";
    // A sanitizer's allocator keeps freed memory for itself: what the process gives back says nothing then.
    if (!testing::kSanitized) {
      EXPECT_TRUE(testing::WaitUntil([&] { return ResidentOf(service.Pid()).Now < 64; }, 10s))
          << ResidentOf(service.Pid()).Now << " MiB kept after the request";
    }
    if (!row.LogSays.empty()) {
      EXPECT_TRUE(
          testing::WaitUntil([&] { return service.Log().find(row.LogSays) != std::string::npos; }, 10s));
    }
    EXPECT_LE(service.Log().size() - logBefore, row.MaxLogGrowth);
  }
  int code = -1;
  EXPECT_TRUE(service.Stop(20s, &code));
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace kovira
