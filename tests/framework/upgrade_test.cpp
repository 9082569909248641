#include "framework/upgrade.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "framework/logger.h"
#include "tests/support/scratchhome.h"
#include "tests/support/waituntil.h"

namespace kovira {
namespace {

namespace fs = std::filesystem;
using kovira::testing::UpperCase;
using kovira::testing::WaitUntil;

// A file that cannot be opened reads as an empty string, which the polling on started.txt below
// relies on while that file does not yet exist.
std::string ReadFile(const fs::path& APath) {
  std::ifstream in(APath, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary ofstream closes before the mode is set, and setting it explicitly keeps the result
// independent of the umask.
void WriteFile(const fs::path& APath, const std::string& AText, fs::perms AMode) {
  std::ofstream(APath, std::ios::binary) << AText;
  fs::permissions(APath, AMode);
}

// Names are sorted so comparisons with expected vectors do not depend on directory order.
std::vector<std::string> Listing(const fs::path& ADir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(ADir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class UpgradeTest : public ::testing::Test {
 protected:
  // The logger is initialised once per suite into a per-process temp file; tests then read only
  // the bytes after LogStart.
  static void SetUpTestSuite() {
    LogPath = fs::temp_directory_path() / ("kovira_upgrade_test_" + std::to_string(::getpid()) + ".log");
    InitLogger(LogPath.string());
  }
  static void TearDownTestSuite() { fs::remove(LogPath); }

  void SetUp() override {
    // A blank and a quote in the folder name: the script must quote every path it uses.
    Dir = fs::temp_directory_path() / ("kovira upgrade 'it' " + std::to_string(::getpid()));
    // Removing first clears what an earlier run with the same pid may have left.
    fs::remove_all(Dir);
    fs::create_directories(Dir);
    Exe = Dir / "svc";
    // owner_all plus group read and exec is mode 0750, which the replacement test later expects
    // the new svc to keep.
    WriteFile(Exe, "#!/bin/sh\necho old\n",
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // LogStart marks the log's size before the test, so NewLog returns only this test's lines.
    LogStart = fs::exists(LogPath) ? fs::file_size(LogPath) : 0;
  }

  void TearDown() override { fs::remove_all(Dir); }

  // Log lines written since the test began.
  std::string NewLog() const { return ReadFile(LogPath).substr(LogStart); }
  // Rebuilds the level, message and CRLF ending of a log line, so a search matches the whole line
  // rather than part of a longer message.
  static std::string LogLine(TLogLevel ALevel, const std::string& AMessage) {
    return "[" + TThreadSafeLogger::LevelText(ALevel) + "] " + AMessage + "\r\n";
  }

  static inline fs::path LogPath;
  fs::path Dir;
  fs::path Exe;
  std::uintmax_t LogStart = 0;
};

const std::string kUpload = "#!/bin/sh\necho new\n";
// The lowercase hex MD5 of kUpload; the accepted-upload test sends one in upper case.
const std::string kUploadDigest = "cc01b6380f7989792846d54c6d058e71";

// Every refusal must answer 422 with a JSON error. It must log the start line plus the row's
// warning or error, and leave only the untouched old svc in the folder.
TEST_F(UpgradeTest, RefusedUploadsAnswerTheirErrorAndWriteNothing) {
  struct TCase {
    const char* Name;
    bool WithFile;
    std::optional<std::string> Md5;
    std::string Content;
    int StatusCode;
    std::string Body;
    std::string LogLine;  // empty: nothing beyond the start line
  };
  const std::string wrong = "00000000000000000000000000000000";
  // The last row shows that a trailing blank is not trimmed: it is a mismatch, and the log quotes
  // the digest exactly as received.
  const TCase cases[] = {
      {"no file", false, kUploadDigest, kUpload, 422, R"({"error":"No file uploaded"})", ""},
      // The digest of no bytes at all: it matches, and would still leave nothing to start.
      {"empty file", true, "d41d8cd98f00b204e9800998ecf8427e", "", 422, R"({"error":"No file uploaded"})",
       LogLine(llWarn, "Upgrade request: uploaded file is empty")},
      {"no md5 field", true, std::nullopt, kUpload, 422, R"({"error":"MD5 hash missing"})",
       LogLine(llWarn, "Upgrade request: MD5 hash missing")},
      {"empty md5 field", true, "", kUpload, 422, R"({"error":"MD5 hash missing"})",
       LogLine(llWarn, "Upgrade request: MD5 hash missing")},
      {"other digest", true, wrong, kUpload, 422, R"({"error":"MD5 mismatch"})",
       LogLine(llError, "MD5 mismatch. Expected: " + wrong + ", Got: " + kUploadDigest)},
      {"digest with a blank", true, kUploadDigest + " ", kUpload, 422, R"({"error":"MD5 mismatch"})",
       LogLine(llError, "MD5 mismatch. Expected: " + kUploadDigest + " , Got: " + kUploadDigest)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Reset per row, so a row's search cannot match a line logged by an earlier row.
    LogStart = fs::file_size(LogPath);
    THttpRequest request;
    if (c.WithFile) request.Files.push_back({"file", "svc", "application/octet-stream", c.Content});
    if (c.Md5) request.FormFields.emplace_back("md5", *c.Md5);
    THttpResponse response;
    // false means the upload was refused; the response must still carry the status and error body.
    EXPECT_FALSE(HandleUpgradeRequest(request, response, MakeUpgradePlan(Exe.string(), false), ::getpid()));
    EXPECT_EQ(response.StatusCode, c.StatusCode);
    EXPECT_EQ(response.Body, c.Body);
    EXPECT_EQ(response.ContentType, "application/json");
    std::string log = NewLog();
    EXPECT_NE(log.find(LogLine(llInfo, "Starting upgrade process")), std::string::npos) << log;
    if (!c.LogLine.empty()) {
      EXPECT_NE(log.find(c.LogLine), std::string::npos) << log;
    }
    // A refused upload leaves no svc_new or script behind.
    EXPECT_EQ(Listing(Dir), std::vector<std::string>{"svc"});
    EXPECT_EQ(ReadFile(Exe), "#!/bin/sh\necho old\n");
  }
}

TEST_F(UpgradeTest, FileThatCannotBeSavedAnswers500AndLeavesNoPartialFile) {
  // The plan's folder does not exist, so nothing can be created there.
  auto plan = MakeUpgradePlan((Dir / "missing" / "svc").string(), false);
  THttpRequest request;
  request.Files.push_back({"file", "svc", "application/octet-stream", kUpload});
  request.FormFields.emplace_back("md5", kUploadDigest);
  THttpResponse response;
  // Creating the file fails, so the answer is 500, a "cannot create" error is logged and nothing
  // new appears in Dir.
  EXPECT_FALSE(HandleUpgradeRequest(request, response, plan, ::getpid()));
  EXPECT_EQ(response.StatusCode, 500);
  EXPECT_EQ(response.Body, R"({"error":"Failed to save binary"})");
  EXPECT_NE(NewLog().find("[" + TThreadSafeLogger::LevelText(llError) +
                          "] Failed to save new binary: cannot create"),
            std::string::npos)
      << NewLog();
  EXPECT_EQ(Listing(Dir), std::vector<std::string>{"svc"});
}

// The service's script pauses 5 s and then looks every 2 s; shorter pauses are written with their fraction.
TEST(UpgradeScriptTest, PausesAreWrittenAsSleepTakesThem) {
  // Each row gives a first pause and a poll interval in milliseconds with the sleep lines
  // expected: whole seconds are written bare and others as decimals, e.g. 250 becomes 0.25, 1005
  // becomes 1.005 and 0 stays 0.
  struct TCase {
    int FirstPause, Poll;
    const char* FirstLine;
    const char* PollLine;
  } cases[] = {
      {5000, 2000, "\nsleep 5\n", "\n    sleep 2\n"},  // the defaults, as the service uses them
      {250, 100, "\nsleep 0.25\n", "\n    sleep 0.1\n"},
      {1005, 0, "\nsleep 1.005\n", "\n    sleep 0\n"},
  };
  // The plan's defaults are checked first, so each row differs from them only in the two pauses.
  TUpgradePlan defaults = MakeUpgradePlan("/opt/kovira/svc", false);
  EXPECT_EQ(defaults.FirstPauseMilliseconds, 5000);
  EXPECT_EQ(defaults.PollMilliseconds, 2000);
  for (const TCase& c : cases) {
    TUpgradePlan plan = defaults;
    plan.FirstPauseMilliseconds = c.FirstPause;
    plan.PollMilliseconds = c.Poll;
    std::string text = UpgradeScriptText(plan);
    EXPECT_NE(text.find(c.FirstLine), std::string::npos) << text;
    EXPECT_NE(text.find(c.PollLine), std::string::npos) << text;
  }
}

// The whole replacement on this machine: the script waits while the old process lives, then swaps the
// files and starts the new executable with --run in its folder and the service's environment.
TEST_F(UpgradeTest, AcceptedUploadReplacesTheExecutableOnceTheOldProcessHasEnded) {
  // The new "executable" reports how it was started. The padding makes the digest span several blocks.
  std::string upload =
      "#!/bin/sh\n" + std::string(20000, '#') +
      "\nprintf '%s\\n%s\\n%s\\n' \"$*\" \"$(pwd)\" \"$KOVIRA_UPGRADE_TEST\" > started.txt\n";
  // The reference copy lives outside Dir so it cannot disturb the listings, and Md5Sum gives a
  // digest computed apart from the code under test.
  fs::path reference = Dir.parent_path() / ("kovira_upgrade_reference_" + std::to_string(::getpid()));
  WriteFile(reference, upload, fs::perms::owner_read | fs::perms::owner_write);
  std::string digest = kovira::testing::Md5Sum(reference.string());
  fs::remove(reference);
  // Anything but 32 hex characters means the digest helper failed.
  ASSERT_EQ(digest.size(), 32u);

  // Stands for the running service; it stays uncollected after it ends, as a service's process may.
  pid_t oldService = ::fork();
  ASSERT_GE(oldService, 0);
  // The child blocks in pause() until the SIGKILL below, so it stays alive as long as the test
  // needs the old service running.
  if (oldService == 0) {
    ::pause();
    ::_exit(0);
  }
  ::setenv("KOVIRA_UPGRADE_TEST", "service environment", 1);

  THttpRequest request;
  // The first file's name tries to climb out of Dir and a second file competes with it. Only the
  // first file's content may be saved, and its name must be ignored, as the checks on svc_new and
  // escape show.
  request.Files.push_back({"file", "../../escape", "application/octet-stream", upload});
  request.Files.push_back({"second", "svc", "application/octet-stream", "not this one"});
  // An uppercase digest is accepted, so hex case is ignored in the comparison.
  request.FormFields.emplace_back("md5", UpperCase(digest));
  THttpResponse response;
  auto plan = MakeUpgradePlan(Exe.string(), false);
  // Short pauses keep the test quick: 300 ms before the first look, then a look every 100 ms.
  plan.FirstPauseMilliseconds = 300;
  plan.PollMilliseconds = 100;
  // KOVIRA_UPGRADE_TEST is set only around this call, so started.txt can show it only if the
  // launched script carries the environment of this moment.
  bool accepted = HandleUpgradeRequest(request, response, plan, oldService);
  ::unsetenv("KOVIRA_UPGRADE_TEST");

  EXPECT_TRUE(accepted);
  EXPECT_EQ(response.StatusCode, 201);
  EXPECT_EQ(response.Body, R"({"status":"ok", "message":"Upgrade initiated"})");
  EXPECT_EQ(response.ContentType, "application/json");
  EXPECT_NE(NewLog().find(LogLine(llInfo, "Upgrade binary prepared. Batch file: " + plan.ScriptPath)),
            std::string::npos);
  // Before the script acts, the folder holds the old svc, the saved upload as svc_new and
  // upgrade.sh.
  EXPECT_EQ(Listing(Dir), (std::vector<std::string>{"svc", "svc_new", "upgrade.sh"}));
  EXPECT_EQ(ReadFile(Dir / "svc_new"), upload);
  EXPECT_FALSE(fs::exists(Dir.parent_path() / "escape"));

  // Past the script's first pause and several of its looks the old process still runs, so nothing may
  // have been replaced.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(ReadFile(Exe), "#!/bin/sh\necho old\n");
  EXPECT_TRUE(fs::exists(Dir / "upgrade.sh"));

  ::kill(oldService, SIGKILL);
  // The wait needs both started.txt, written by the new executable, and upgrade.sh removed; the
  // child is reaped only afterwards, so the script has to count a zombie as ended.
  bool started = WaitUntil([&] { return fs::exists(Dir / "started.txt") && !fs::exists(Dir / "upgrade.sh"); },
                           std::chrono::seconds(20));
  int status = 0;
  ::waitpid(oldService, &status, 0);
  ASSERT_TRUE(started) << "directory: " << ::testing::PrintToString(Listing(Dir));

  EXPECT_EQ(ReadFile(Exe), upload);
  struct stat st {};
  ASSERT_EQ(::stat(Exe.c_str(), &st), 0);
  // 0750 is the mode SetUp gave the old svc.
  EXPECT_EQ(st.st_mode & 0777, 0750u) << "the running executable's permissions are kept";
  // started.txt can exist before printf has finished writing it, so wait for a newline before
  // comparing the whole content.
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(Dir / "started.txt").find('\n') != std::string::npos; },
                        std::chrono::seconds(5)));
  // The three lines are the arguments the new executable got, its working directory and the
  // inherited variable.
  EXPECT_EQ(ReadFile(Dir / "started.txt"), "--run\n" + Dir.string() + "\nservice environment\n");
  // svc_new has replaced svc and upgrade.sh is gone, leaving only the new executable and its
  // output.
  EXPECT_EQ(Listing(Dir), (std::vector<std::string>{"started.txt", "svc"}));
}

// Under systemd the script runs as a unit of its own and restarts the service's unit. systemd is not
// running here, so stand-ins for systemd-run and systemctl record how they were called; the stand-in
// systemd-run runs the script as the real one would, outside the caller.
class ServiceManagerUpgradeTest : public UpgradeTest {
 protected:
  void SetUp() override {
    UpgradeTest::SetUp();
    Tools = Dir.parent_path() / ("kovira_upgrade_tools_" + std::to_string(::getpid()));
    fs::create_directories(Tools);
    // An unset PATH is saved as empty and is restored as an empty string.
    SavedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (Tools.string() + ":" + SavedPath).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", SavedPath.c_str(), 1);
    fs::remove_all(Tools);
    UpgradeTest::TearDown();
  }
  void WriteTool(const std::string& AName, const std::string& ABody) {
    WriteFile(Tools / AName,
              "#!/bin/sh\necho \"$@\" > '" + (Tools / (AName + ".args")).string() + "'\n" + ABody,
              fs::perms::owner_all);
  }
  std::string ToolArgs(const std::string& AName) { return ReadFile(Tools / (AName + ".args")); }

  fs::path Tools;
  std::string SavedPath;
};

TEST_F(ServiceManagerUpgradeTest, ScriptRunsAsItsOwnUnitAndRestartsTheServiceUnit) {
  // The loop shifts off every leading argument that starts with --, and setsid -f runs what
  // remains in a new session in the background, with no standard streams.
  WriteTool("systemd-run",
            "while [ \"${1#--}\" != \"$1\" ]; do shift; done\n"
            "setsid -f \"$@\" </dev/null >/dev/null 2>&1\n");
  // systemctl only records its arguments.
  WriteTool("systemctl", "");
  pid_t oldService = ::fork();
  ASSERT_GE(oldService, 0);
  if (oldService == 0) ::_exit(0);
  int status = 0;
  ::waitpid(oldService, &status, 0);  // already gone: the script may go on after its first pause

  THttpRequest request;
  request.Files.push_back({"file", "svc", "application/octet-stream", kUpload});
  request.FormFields.emplace_back("md5", kUploadDigest);
  THttpResponse response;
  // true takes the systemd path, as the recorded calls to systemd-run and systemctl below show.
  auto plan = MakeUpgradePlan(Exe.string(), true);
  plan.FirstPauseMilliseconds = 100;
  ASSERT_TRUE(HandleUpgradeRequest(request, response, plan, oldService));
  EXPECT_EQ(response.StatusCode, 201);
  // The script is handed to systemd-run as /bin/sh with the old pid as its only argument and Dir
  // as the working directory.
  EXPECT_EQ(ToolArgs("systemd-run"), "--quiet --collect --working-directory=" + Dir.string() + " /bin/sh " +
                                         plan.ScriptPath + " " + std::to_string(oldService) + "\n");

  ASSERT_TRUE(WaitUntil([&] { return !fs::exists(Dir / "upgrade.sh"); }, std::chrono::seconds(20)));
  EXPECT_EQ(ReadFile(Exe), kUpload);
  // Here the script does not start the executable itself; it restarts the unit named after the
  // executable's file name.
  EXPECT_EQ(ToolArgs("systemctl"), "restart svc\n");
  // No svc_new, script or started.txt remains.
  EXPECT_EQ(Listing(Dir), std::vector<std::string>{"svc"});
}

// When systemd-run exits 1, HandleUpgradeRequest throws runtime_error instead of answering 201,
// and the old svc is left in place.
TEST_F(ServiceManagerUpgradeTest, ScriptThatSystemdDoesNotStartIsAnErrorNotA201) {
  WriteTool("systemd-run", "exit 1\n");
  THttpRequest request;
  request.Files.push_back({"file", "svc", "application/octet-stream", kUpload});
  request.FormFields.emplace_back("md5", kUploadDigest);
  THttpResponse response;
  EXPECT_THROW(HandleUpgradeRequest(request, response, MakeUpgradePlan(Exe.string(), true), ::getpid()),
               std::runtime_error);
  EXPECT_NE(response.StatusCode, 201);
  EXPECT_EQ(ReadFile(Exe), "#!/bin/sh\necho old\n");
}

}  // namespace
}  // namespace kovira
