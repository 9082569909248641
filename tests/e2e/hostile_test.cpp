// The built programs, started as an operator would, against clients and conditions that used to take
// them down: addresses outside the whitelist, keyless uploads, a log that can no longer grow, and JSON
// posted with curl's default content type.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/pelmor/pelmordb.h"
#include "tests/support/childprocess.h"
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

}  // namespace
}  // namespace kovira
