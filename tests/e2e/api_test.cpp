// Each program started with --run as an operator would, its API reached over loopback: the common
// endpoints behind the API key, and its OpenAPI document in both languages checked by an independent
// validator.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/childprocess.h"
#include "tests/support/httpclient.h"
#include "tests/support/openapivalidator.h"
#include "tests/support/scratchhome.h"

namespace kovira {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

// The key goes into each INI file as apikey. The key-guarded programs accept it, dunvel answers it
// with "Token not found", and the config check makes sure its text never appears in a response.
const char kKey[] = "e2e-api-key-0123";

// Owns one program started with --run against a scratch home. The constructor writes the INI file
// and then starts the child. The destructor sends SIGTERM and expects exit code 0 within ten
// seconds, so every test also checks that the program shuts down in order when the object leaves
// scope.
class RunningProgram {
 public:
  // ASections follow section main in the program's INI file.
  RunningProgram(testing::TScratchHome& AHome, const std::string& AName, const std::string& ASections = "")
      : FPort(testing::FreeTcpPort()) {
    // LOCALAPPDATA holds the INI file and, as the dunvel test shows, tokens.json. The log is later
    // read from ProgramData/Kovira/Logs. Both folders are set before the child starts.
    std::string local = AHome.SetFolder("LOCALAPPDATA");
    AHome.SetFolder("ProgramData");
    // Lines end in CRLF, and the whitelist admits only loopback, where the test client connects
    // from. ASections is appended right after the logfile line, so it must begin with its own line
    // break, as the dunvel sections do.
    testing::WriteFile(local + "/Kovira/" + AName + ".ini",
                       "[main]\r\nport=" + std::to_string(FPort) + "\r\napikey=" + kKey +
                           "\r\nwhitelist=127.0.0.1\r\nlogfile=" + AName + ".log\r\n" + ASections);
    // Started only after the INI file is complete, so the child reads the full configuration.
    FChild = std::make_unique<testing::TChildProcess>(
        std::vector<std::string>{testing::ProgramPath(AName), "--run"});
  }
  ~RunningProgram() {
    FChild->Signal(SIGTERM);
    int code = -1;
    // If Wait fails, code stays -1, so the exit-code check fails as well.
    EXPECT_TRUE(FChild->Wait(10s, &code)) << "the service must stop on SIGTERM";
    EXPECT_EQ(code, 0);
  }

  // Waits until the API answers at all (any HTTP status).
  bool WaitListening() {
    // A status of 0 means no HTTP answer came. Any real status, even the error a keyless request
    // gets, ends the wait.
    return testing::WaitUntil([&] { return test::Get(Url("/api/status")).Status != 0; }, 10s);
  }
  std::string Url(const std::string& APath) const {
    return "http://127.0.0.1:" + std::to_string(FPort) + APath;
  }
  std::string Output() const { return FChild->Output(); }

 private:
  // Chosen once in the initialiser list, so the INI file and every Url use the same port.
  int FPort;
  std::unique_ptr<testing::TChildProcess> FChild;
};

// The parameter is the program name. Each instance gets a fresh scratch home through FHome.
class KeyGuardedProgramTest : public ::testing::TestWithParam<std::string> {
 protected:
  testing::TScratchHome FHome;
};

TEST_P(KeyGuardedProgramTest, ServesCommonEndpointsBehindItsKeyAndAValidDocument) {
  RunningProgram program(FHome, GetParam());
  ASSERT_TRUE(program.WaitListening()) << program.Output();

  // Without a key the body is exactly this JSON object. A wrong key gives status 401.
  EXPECT_EQ(test::Get(program.Url("/api/status")).Body, R"({"error":"API token required"})");
  EXPECT_EQ(test::Get(program.Url("/api/status"), {{"X-API-KEY", "nope"}}).Status, 401);

  const test::THeaderList key = {{"X-API-KEY", kKey}};
  test::THttpClientResult status = test::Get(program.Url("/api/status"), key);
  ASSERT_EQ(status.Status, 200) << status.Body;
  json body = json::parse(status.Body);
  EXPECT_TRUE(body.contains("version") && body.contains("status") && body["workers"].is_array())
      << status.Body;

  test::THttpClientResult list = test::Get(program.Url("/api/list"), key);
  ASSERT_EQ(list.Status, 200);
  // The first entry of the endpoint list describes /api/list itself.
  EXPECT_EQ(json::parse(list.Body)[0]["endpoint"], "/api/list");

  test::THttpClientResult config = test::Get(program.Url("/api/admin/config"), key);
  ASSERT_EQ(config.Status, 200);
  EXPECT_EQ(config.Body.find(kKey), std::string::npos) << "the API key must not be shown: " << config.Body;

  std::vector<std::string> files;
  // Each language's document is saved under the scratch root by program and language, e.g.
  // tervik-openapi-uk.json. files[1] is the uk copy, and finding a Ukrainian summary in it shows
  // that Accept-Language switches the text.
  for (const char* language : {"en", "uk"}) {
    test::THttpClientResult doc =
        test::Get(program.Url("/api/openapi.json"), {{"X-API-KEY", kKey}, {"Accept-Language", language}});
    ASSERT_EQ(doc.Status, 200);
    EXPECT_EQ(doc.ContentType, "application/json");
    files.push_back(FHome.Root() + "/" + GetParam() + "-openapi-" + language + ".json");
    testing::WriteFile(files.back(), doc.Body);
  }
  EXPECT_NE(testing::ReadFile(files[1]).find("Отримати статус застосунку"), std::string::npos);
  std::string report = testing::ValidateOpenApiFiles(files);
  // An empty report means the validator accepted both files.
  EXPECT_EQ(report, "");
}

// The name generator makes each test name end in its program name, e.g. .../tervik.
INSTANTIATE_TEST_SUITE_P(Programs, KeyGuardedProgramTest, ::testing::Values("tervik", "pelmor"),
                         [](const auto& info) { return info.param; });

TEST(TokenProgramTest, DunvelIsInitialisedOnceAndThenServesTokenHolders) {
  testing::TScratchHome home;
  // The three example sections of a new file, and a device whose type is misspelt.
  const std::string sections =
      "\r\n[device_example_scaner]\r\n; name=MyScanner\r\n; type=scanner\r\n"
      "\r\n[device_example_prro]\r\n; name=MyPRRO\r\n; type=prro\r\n"
      "\r\n[device_example_scales]\r\n; name=MyScales\r\n; type=scales\r\n"
      "\r\n[device_front]\r\nname=Front\r\ntype=scanner\r\nsubtype=serial\r\nport=9100\r\n";
  // Three example sections have every key behind ';', and device_front's scanner/serial pair is
  // not a known kind. As the log check below shows, all four are counted and then skipped.
  RunningProgram program(home, "dunvel", sections);
  ASSERT_TRUE(program.WaitListening()) << program.Output();

  EXPECT_EQ(test::Get(program.Url("/api/status")).Body, R"({"error":"API token required"})");
  EXPECT_EQ(test::Get(program.Url("/api/status"), {{"X-API-KEY", kKey}}).Body,
            R"({"error":"Token not found"})")
      << "the configured API key is no token";

  // No key is needed while no token database exists. The call answers 201 with the first admin
  // token. Repeating it, even with that admin token, gives 403.
  test::THttpClientResult init = test::Get(program.Url("/api/admin/initialise"));
  ASSERT_EQ(init.Status, 201) << init.Body;
  const std::string admin = json::parse(init.Body)["admin_token"];
  const std::string tokenFile = home.Root() + "/LOCALAPPDATA/Kovira/tokens.json";
  struct stat st {};
  ASSERT_EQ(stat(tokenFile.c_str(), &st), 0);
  // Only the permission bits are compared, and the token file must be owner read/write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(test::Get(program.Url("/api/admin/initialise"), {{"X-API-KEY", admin}}).Status, 403);

  test::THttpClientResult created =
      test::Request("POST", program.Url("/api/admin/tokens"), R"({"role":"worker","description":"Till 1"})",
                    {{"X-API-KEY", admin}, {"Content-Type", "application/json"}});
  ASSERT_EQ(created.Status, 201) << created.Body;
  const test::THeaderList worker = {{"X-API-KEY", json::parse(created.Body)["token"]}};
  EXPECT_EQ(test::Get(program.Url("/api/admin/tokens"), worker).Status, 403);
  // Two tokens exist: the admin token from initialisation and the worker token just created.
  EXPECT_EQ(json::parse(test::Get(program.Url("/api/admin/tokens"), {{"X-API-KEY", admin}}).Body).size(), 2u);
  test::THttpClientResult status = test::Get(program.Url("/api/status"), worker);
  ASSERT_EQ(status.Status, 200);
  // Every configured device was skipped, so the workers array is empty.
  EXPECT_EQ(json::parse(status.Body)["workers"], json::array()) << "no device of a known kind is configured";
  EXPECT_EQ(test::Get(program.Url("/api/admin/config"), worker).Status, 403);
  EXPECT_EQ(test::Get(program.Url("/api/admin/config"), {{"X-API-KEY", admin}}).Status, 200);

  std::vector<std::string> files;
  for (const char* language : {"en", "uk"}) {
    test::THttpClientResult doc =
        test::Get(program.Url("/api/openapi.json"), {worker[0], {"Accept-Language", language}});
    ASSERT_EQ(doc.Status, 200);
    files.push_back(home.Root() + "/dunvel-openapi-" + language + ".json");
    testing::WriteFile(files.back(), doc.Body);
  }
  EXPECT_NE(testing::ReadFile(files[1]).find("Ініціалізувати базу даних застосунку"), std::string::npos);
  EXPECT_EQ(testing::ValidateOpenApiFiles(files), "");

  std::string log = testing::ReadFile(home.Root() + "/ProgramData/Kovira/Logs/dunvel.log");
  // Each search starts where the previous line was found, so lines logged in another order fail.
  // The example sections show an empty type and subtype as "/".
  std::size_t pos = 0;
  for (const std::string& line :
       {std::string("[INFO ] Found 4 devices in configuration to create.\r\n"),
        std::string(
            "[WARN ] Unknown device type/subtype combination for device_example_scaner: /. Skipping.\r\n"),
        std::string(
            "[WARN ] Unknown device type/subtype combination for device_example_prro: /. Skipping.\r\n"),
        std::string(
            "[WARN ] Unknown device type/subtype combination for device_example_scales: /. Skipping.\r\n"),
        std::string(
            "[WARN ] Unknown device type/subtype combination for Front: scanner/serial. Skipping.\r\n"),
        "[INFO ] Initialised token DB in \"" + tokenFile + "\"\r\n"}) {
    std::size_t found = log.find(line, pos);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    pos = found;
  }
  // The admin token text must not appear anywhere in the log.
  EXPECT_EQ(log.find(admin), std::string::npos) << "tokens are never logged";
}

}  // namespace
}  // namespace kovira
