/*
 * Runs the dunvel executable under a scratch home for end-to-end tests. The constructor picks a
 * free port, writes it into dunvel.ini and starts the child, optionally from a bin folder laid out
 * with the executable, a key and the signature library. The service may not be up yet when the
 * constructor returns, so Initialise must run first: it polls /api/status and then fetches the
 * administrator token that NewToken and Worker need. Stop and the destructor share FStopped, so
 * SIGTERM is sent only once.
 */
#include "tests/support/dunvelservice.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <vector>

#include "tests/support/signaturestub.h"

namespace kovira::testing {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

// The port is chosen before the process starts and goes into the ini, so Url and the service agree
// on it.
TDunvelService::TDunvelService(TScratchHome& AHome, const std::string& ADeviceSections,
                               const TOptions& AOptions)
    : FHome(AHome), FPort(FreeTcpPort()) {
  std::string program = ProgramPath("dunvel");
  if (AOptions.OwnCopy) {
    FBin = AHome.Root() + "/bin/";
    std::filesystem::create_directories(FBin + "lib");
    std::filesystem::create_directories(FBin + "keys");
    std::filesystem::create_directories(FBin + "certs");
    std::filesystem::copy_file(program, FBin + "dunvel");
    if (AOptions.WithLibrary)
      std::filesystem::copy_file(SignatureStubDir() + "libEUSignCP.so", FBin + "lib/libEUSignCP.so");
    WriteStubKey(FBin + "keys/Key-6.dat");
    program = FBin + "dunvel";
  } else {
    // Without a copy, FBin is the folder of the built program, with a trailing "/" like the copied
    // layout.
    FBin = std::filesystem::path(program).parent_path().string() + "/";
  }
  // Log expects the log under ProgramData/Kovira/Logs, so ProgramData is set even though only
  // LOCALAPPDATA receives a file here.
  const std::string local = AHome.SetFolder("LOCALAPPDATA");
  AHome.SetFolder("ProgramData");
  // The ini uses CRLF line ends, and the device sections follow [main] after a blank line.
  WriteFile(local + "/Kovira/dunvel.ini", "[main]\r\nport=" + std::to_string(FPort) +
                                              "\r\nwhitelist=127.0.0.1\r\nlogfile=dunvel.log\r\n\r\n" +
                                              ADeviceSections);
  FChild = std::make_unique<TChildProcess>(std::vector<std::string>{program, "--run"});
}

TDunvelService::~TDunvelService() {
  // Stop already ran, so the process is not signalled again.
  if (FStopped) return;
  int code = -1;
  Stop(20s, &code);
}

bool TDunvelService::Stop(std::chrono::milliseconds ATimeout, int* AExitCode) {
  // This is set before signalling, so the destructor skips its own Stop even when Wait times out
  // here.
  FStopped = true;
  FChild->Signal(SIGTERM);
  return FChild->Wait(ATimeout, AExitCode);
}

std::string TDunvelService::Initialise() {
  // Any non-zero status counts as up, so an error reply also ends the wait. The child's output is
  // attached when the wait fails.
  EXPECT_TRUE(WaitUntil([&] { return test::Get(Url("/api/status")).Status != 0; }, 10s)) << Output();
  test::THttpClientResult init = test::Get(Url("/api/admin/initialise"));
  EXPECT_EQ(init.Status, 201) << init.Body;
  // This returns empty when the status is not 201 or the body has no admin_token.
  return init.Status == 201 ? json::parse(init.Body).value("admin_token", "") : std::string();
}

std::string TDunvelService::NewToken(const std::string& AAdmin, const std::string& ARole) {
  test::THttpClientResult created =
      test::Request("POST", Url("/api/admin/tokens"), R"({"role":")" + ARole + R"(","description":"e2e"})",
                    {{"X-API-KEY", AAdmin}, {"Content-Type", "application/json"}});
  EXPECT_EQ(created.Status, 201) << created.Body;
  return created.Status == 201 ? json::parse(created.Body).value("token", "") : std::string();
}

json TDunvelService::Worker(const std::string& AToken, const std::string& AName) {
  test::THttpClientResult status = test::Get(Url("/api/status"), {{"X-API-KEY", AToken}});
  // A non-200 answer, such as a rejected token, gives null, the same as an unknown name.
  if (status.Status != 200) return nullptr;
  json document = json::parse(status.Body);
  // When "workers" is absent, operator[] yields null and the loop runs zero times.
  for (const json& worker : document["workers"])
    if (worker["workerName"] == AName) return worker;
  return nullptr;
}

std::string TDunvelService::Url(const std::string& APath) const {
  return "http://127.0.0.1:" + std::to_string(FPort) + APath;
}

std::string TDunvelService::Log() const {
  const std::string path = FHome.Root() + "/ProgramData/Kovira/Logs/dunvel.log";
  return std::filesystem::exists(path) ? ReadFile(path) : std::string();
}

}  // namespace kovira::testing
