// A service started with --run from a folder of its own replaces itself through its API: the refusals
// leave it serving and write nothing; an accepted upload ends the old process in order, and the new
// executable takes its place and runs from the same folder with the same configuration.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "framework/platform/process.h"
#include "tests/support/childprocess.h"
#include "tests/support/httpclient.h"
#include "tests/support/scratchhome.h"

namespace kovira {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using kovira::testing::Md5Sum;
using kovira::testing::UpperCase;

// The same key is written into pelmor.ini as apikey and sent as X-API-KEY by Status and Upload, so
// both the old and the new service accept these requests.
const char kKey[] = "e2e-upgrade-key-42";
const char kNextVersion[] = "9.8.7.6";  // the version pelmor_next is built with

// Processes whose executable is APath, other than AExcept.
std::vector<int> ProcessesRunning(const std::string& APath, int AExcept) {
  std::vector<int> pids;
  std::error_code ec;
  // With an error code, a /proc that cannot be listed ends the loop at once and the result is
  // empty.
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename().string();
    // Only all-digit entries in /proc are processes; others such as self are skipped before stoi
    // could be given them.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    int pid = std::stoi(name);
    std::error_code linkError;
    // A process that exits or cannot be read makes read_symlink fail into linkError and return an
    // empty path, which never equals APath; with AExcept of -1 no pid is excluded.
    if (pid != AExcept && fs::read_symlink(entry.path() / "exe", linkError) == APath && ProcessRunning(pid))
      pids.push_back(pid);
  }
  return pids;
}

class UpgradeEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration goes under the folder set here; the new executable later answers on this
    // same port, which shows it reads the same file.
    std::string local = FHome.SetFolder("LOCALAPPDATA");
    FHome.SetFolder("ProgramData");
    FPort = testing::FreeTcpPort();
    testing::WriteFile(local + "/Kovira/pelmor.ini", "[main]\r\nport=" + std::to_string(FPort) +
                                                         "\r\napikey=" + kKey +
                                                         "\r\nwhitelist=127.0.0.1\r\nlogfile=pelmor.log\r\n");
    // The bin folder holds only the executable, so Listing can be compared with exactly
    // {"pelmor"}.
    FBinDir = FHome.Root() + "/bin";
    fs::create_directories(FBinDir);
    FExe = FBinDir + "/pelmor";
    fs::copy_file(testing::ProgramPath("pelmor"), FExe);
    // owner_all (0700) with group_read (040) and group_exec (010) gives 0750, the mode the
    // accepted upgrade must keep on the replaced file.
    fs::permissions(FExe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // The old service runs with the bin folder as its working directory; the new process's cwd is
    // later required to be the same folder.
    FOld = std::make_unique<testing::TChildProcess>(std::vector<std::string>{FExe, "--run"}, FBinDir);
  }

  void TearDown() override {
    // Whatever the outcome, no service from the scratch folder may outlive the test.
    for (int pid : ProcessesRunning(FExe, -1)) ::kill(pid, SIGKILL);
    FOld.reset();
  }

  std::string Url(const std::string& APath) const {
    return "http://127.0.0.1:" + std::to_string(FPort) + APath;
  }
  test::THttpClientResult Status() { return test::Get(Url("/api/status"), {{"X-API-KEY", kKey}}); }
  test::THttpClientResult Upload(const test::THeaderList& AFields,
                                 const std::vector<test::TMultipartFile>& AFiles) {
    return test::PostMultipart(Url("/api/admin/upgrade"), AFields, AFiles, {{"X-API-KEY", kKey}});
  }
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(FBinDir))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TScratchHome FHome;
  int FPort = 0;
  std::string FBinDir;
  std::string FExe;
  std::unique_ptr<testing::TChildProcess> FOld;
};

TEST_F(UpgradeEndToEndTest, RefusedUploadsLeaveTheServiceServingAndWriteNothing) {
  ASSERT_TRUE(testing::WaitUntil([&] { return Status().Status == 200; }, 10s)) << FOld->Output();
  const std::string data = testing::ReadFile(FExe);
  const std::string digest = Md5Sum(FExe);
  // A 32-character digest lets the case of 32 zeros differ only in value, not in length.
  ASSERT_EQ(digest.size(), 32u);
  const test::TMultipartFile file{"file", "pelmor", "application/octet-stream", data};
  struct TCase {
    const char* Name;
    test::THeaderList Fields;
    std::vector<test::TMultipartFile> Files;
    std::string Body;
  };
  const TCase cases[] = {
      {"no file", {{"md5", digest}}, {}, R"({"error":"No file uploaded"})"},
      {"no digest", {}, {file}, R"({"error":"MD5 hash missing"})"},
      {"empty digest", {{"md5", ""}}, {file}, R"({"error":"MD5 hash missing"})"},
      {"other digest", {{"md5", std::string(32, '0')}}, {file}, R"({"error":"MD5 mismatch"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    test::THttpClientResult reply = Upload(c.Fields, c.Files);
    EXPECT_EQ(reply.Status, 422);
    EXPECT_EQ(reply.Body, c.Body);
    EXPECT_EQ(reply.ContentType, "application/json");
    // After each refusal the folder must still hold nothing but the original executable.
    EXPECT_EQ(Listing(), std::vector<std::string>{"pelmor"});
    EXPECT_EQ(Status().Status, 200) << "a refused upload must leave the service serving";
  }
  EXPECT_TRUE(FOld->Running());
}

TEST_F(UpgradeEndToEndTest, AcceptedUploadReplacesAndRestartsTheService) {
  ASSERT_TRUE(testing::WaitUntil([&] { return Status().Status == 200; }, 10s)) << FOld->Output();
  std::string oldVersion = json::parse(Status().Body)["version"];
  // The versions must differ, or the check on the new service's version could not tell the two
  // executables apart.
  ASSERT_NE(oldVersion, kNextVersion);

  const std::string nextPath = std::string(KOVIRA_BINARY_DIR) + "/tests/e2e/pelmor_next";
  const std::string next = testing::ReadFile(nextPath);
  ASSERT_FALSE(next.empty()) << nextPath;
  // The digest is sent in upper case, the part is named binary and its file name points outside
  // the folder; still the upload is accepted and afterwards the folder holds only pelmor.
  test::THttpClientResult reply = Upload({{"md5", UpperCase(Md5Sum(nextPath))}},
                                         {{"binary", "../whatever", "application/octet-stream", next}});
  ASSERT_EQ(reply.Status, 201) << reply.Body;
  EXPECT_EQ(reply.Body, R"({"status":"ok", "message":"Upgrade initiated"})");

  // The old process stops in order by itself, as on SIGTERM.
  int exitCode = -1;
  ASSERT_TRUE(FOld->Wait(20s, &exitCode)) << FOld->Output();
  EXPECT_EQ(exitCode, 0);

  // The script waits 5 seconds, then replaces the file and starts the new executable.
  bool replaced = testing::WaitUntil(
      [&] { return !fs::exists(FBinDir + "/upgrade.sh") && testing::ReadFile(FExe) == next; }, 30s);
  ASSERT_TRUE(replaced) << ::testing::PrintToString(Listing());
  EXPECT_EQ(Listing(), std::vector<std::string>{"pelmor"});
  struct stat st {};
  ASSERT_EQ(::stat(FExe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  ASSERT_TRUE(testing::WaitUntil([&] { return Status().Status == 200; }, 15s))
      << "the new service answers on the port of the configuration its environment points to";
  EXPECT_EQ(json::parse(Status().Body)["version"], kNextVersion);
  // Exactly one process other than the old one may run the executable, and it is the one sent
  // SIGTERM below.
  std::vector<int> running = ProcessesRunning(FExe, FOld->Pid());
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(running[0]) + "/cwd"), FBinDir);

  ::kill(running[0], SIGTERM);
  EXPECT_TRUE(testing::WaitUntil([&] { return !ProcessRunning(running[0]); }, 15s));
}

}  // namespace
}  // namespace kovira
