// The built programs, started as an operator would, against clients and conditions that used to take
// them down: addresses outside the whitelist, keyless uploads, a log that can no longer grow, JSON
// posted with curl's default content type, and token holders whose requests cost the service its memory
// or its disk.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "framework/base/strutils.h"
#include "tests/pelmor/pelmordb.h"
#include "tests/support/childprocess.h"
#include "tests/support/dunvelservice.h"
#include "tests/support/httpclient.h"
#include "tests/support/scratchhome.h"

namespace kovira {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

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
  EXPECT_EQ(testing::ReadFile(dunvel.LogPath()).size(), static_cast<std::size_t>(kLimit));
  EXPECT_EQ(dunvel.Stop(), 0) << dunvel.Child().Output();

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

// ---- dunvel against hostile requests ----

// A sanitizer's allocator keeps freed memory for itself; the figures of what a process gives back then
// say nothing.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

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
    if (!kSanitized) {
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
