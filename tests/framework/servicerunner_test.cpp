#include "framework/platform/servicerunner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "framework/logger.h"
#include "framework/serviceprogram.h"
#include "tests/support/scratchhome.h"
#include "tests/support/systemdunit.h"

namespace kovira {
namespace {

using testing::ReadFile;
using testing::TScratchHome;
using testing::WriteFile;

// A main worker whose one worker counts the stops it gets.
class TIdleWorker : public TMainWorker {
 public:
  explicit TIdleWorker(std::atomic<int>* AStops)
      : TMainWorker({"Test worker starting", "Test worker finished"}) {
    AddStep({"idle", [] {}, nullptr, [AStops] { ++*AStops; }});
  }
  ~TIdleWorker() override { WaitFor(); }
};

class TTestDaemon : public TBaseDaemon {
 public:
  TTestDaemon() : TBaseDaemon({"Starting Test daemon", "Test daemon stopped", "Test daemon shut down"}) {}
  std::atomic<int> Stops{0};
  bool FailCreate = false;

 protected:
  std::unique_ptr<TMainWorker> CreateWorker() override {
    if (FailCreate) throw std::runtime_error("no worker today");
    return std::make_unique<TIdleWorker>(&Stops);
  }
};

const TServiceDefinition kDefinition{"kovira-test", "Kovira Test Daemon", "A service for the tests", false};

class ServiceRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FPd = FHome.SetFolder("ProgramData");
    InitLogger("servicerunner.log");
  }
  std::string Log() { return ReadFile(FLogger->FilePath()); }
  TScratchHome FHome;
  std::string FPd;
};

TEST_F(ServiceRunnerTest, RunStartsThenStopsInOrderOnStopRequest) {
  PrepareServiceSignals();
  TTestDaemon daemon;
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    RequestServiceStop();
  });
  char arg0[] = "test", arg1[] = "--run";
  char* argv[] = {arg0, arg1};
  int code = RunService(kDefinition, daemon, 2, argv);
  stopper.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(daemon.Stops, 1) << "the worker ran its stop before Stop returned";
  std::string log = Log();
  auto started = log.find("[INFO ] Daemon started, PID=");
  auto stopped = log.find("[INFO ] Test daemon stopped");
  EXPECT_NE(log.find("[DEBUG] Starting Test daemon"), std::string::npos);
  ASSERT_NE(started, std::string::npos);
  ASSERT_NE(stopped, std::string::npos);
  EXPECT_LT(started, stopped);
}

TEST_F(ServiceRunnerTest, FailedStartIsReportedAndStopStillAnswers) {
  TTestDaemon daemon;
  daemon.FailCreate = true;
  EXPECT_FALSE(daemon.Start());
  EXPECT_TRUE(daemon.ShutDown());
  std::string log = Log();
  EXPECT_NE(log.find("[ERROR] Staring daemon error: no worker today"), std::string::npos);
  auto stopped = log.find("[INFO ] Test daemon stopped");
  auto shutDown = log.find("[INFO ] Test daemon shut down");
  ASSERT_NE(stopped, std::string::npos);
  ASSERT_NE(shutDown, std::string::npos);
  EXPECT_LT(stopped, shutDown);
}

TEST_F(ServiceRunnerTest, InstallWritesUnitAndUninstallRemovesIt) {
  std::string units = FHome.Root() + "/units";
  setenv("KOVIRA_SYSTEMD_UNIT_DIR", units.c_str(), 1);
  TTestDaemon daemon;
  char arg0[] = "test", install[] = "--install", uninstall[] = "-u";
  char* argvInstall[] = {arg0, install};
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(RunService(kDefinition, daemon, 2, argvInstall), 0);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string unitPath = units + "/kovira-test.service";
  EXPECT_NE(out.find(unitPath), std::string::npos) << out;
  std::string unit = ReadFile(unitPath);
  EXPECT_NE(unit.find("Description=A service for the tests\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find(" --run\n"), std::string::npos);
  EXPECT_NE(unit.find("Environment=ProgramData=" + FPd + "\n"), std::string::npos);
  EXPECT_NE(unit.find("LimitNOFILE=65536\n"), std::string::npos);
  EXPECT_NE(unit.find("WantedBy=multi-user.target"), std::string::npos);

  // systemd would expand "%h" in a value to a home folder; doubled, it stays the text it was.
  const std::string odd = FHome.Root() + "/100%h sure \"quoted\"";
  setenv("APPDATA", odd.c_str(), 1);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(RunService(kDefinition, daemon, 2, argvInstall), 0);
  ::testing::internal::GetCapturedStdout();
  unit = ReadFile(unitPath);
  EXPECT_NE(unit.find("Environment=\"APPDATA=" + FHome.Root() + "/100%%h sure \\\"quoted\\\"\"\n"),
            std::string::npos)
      << unit;

  char* argvUninstall[] = {arg0, uninstall};
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(RunService(kDefinition, daemon, 2, argvUninstall), 0);
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ReadFile(unitPath).empty());
  unsetenv("KOVIRA_SYSTEMD_UNIT_DIR");
}

// The line of AUnit that sets AKey, without "AKey="; empty when there is none.
std::string UnitSetting(const std::string& AUnit, const std::string& AKey) {
  const std::size_t start = AUnit.find("\n" + AKey + "=");
  if (start == std::string::npos) return std::string();
  const std::size_t value = start + AKey.size() + 2;
  return AUnit.substr(value, AUnit.find('\n', value) - value);
}

// An executable standing in for the program, at ADir/kovira-test.
std::string PlaceExecutable(const std::string& ADir) {
  std::filesystem::create_directories(ADir);
  const std::string exe = ADir + "/kovira-test";
  WriteFile(exe, "#!/bin/sh\nexit 0\n");
  ::chmod(exe.c_str(), 0755);
  return exe;
}

// Where the machine has systemd-analyze, systemd loads AUnit without a word about it and finds the
// executable it starts.
void ExpectSystemdAccepts(const std::string& AUnit, const std::string& AUnitDir) {
  const std::string path = AUnitDir + "/kovira-test.service";
  std::filesystem::create_directories(AUnitDir);
  WriteFile(path, AUnit);
  const std::optional<testing::TUnitVerdict> verdict = testing::VerifyUnit(path);
  if (!verdict) return;
  EXPECT_EQ(verdict->ExitCode, 0) << verdict->Output << AUnit;
  EXPECT_EQ(verdict->Output.find("kovira-test.service"), std::string::npos) << verdict->Output << AUnit;
}

// Each setting is written in the quoting systemd gives it: the executable of ExecStart quoted when it holds
// a blank, with "%" doubled and "$" as it is (systemd expands no variable there); WorkingDirectory never
// quoted, "%" doubled, and a "/" after a blank at its end, which systemd would strip.
TEST_F(ServiceRunnerTest, UnitRunsTheExecutableFromAnyFolderSystemdCanName) {
  const std::string root = FHome.Root();
  struct TCase {
    std::string Folder;
    std::string ExecStart;
    std::string WorkingDirectory;
  };
  const TCase cases[] = {
      {"/Kovira Shop", "\"" + root + "/Kovira Shop/kovira-test\" --run", root + "/Kovira Shop"},
      {"/till$HOME", root + "/till$HOME/kovira-test --run", root + "/till$HOME"},
      {"/100%h", root + "/100%%h/kovira-test --run", root + "/100%%h"},
      {"/Київ;#1", root + "/Київ;#1/kovira-test --run", root + "/Київ;#1"},
      {"/ends in a blank ", "\"" + root + "/ends in a blank /kovira-test\" --run",
       root + "/ends in a blank /"},
      {"/Kovira $PATH 100%i/$$x", "\"" + root + "/Kovira $PATH 100%%i/$$x/kovira-test\" --run",
       root + "/Kovira $PATH 100%%i/$$x"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Folder);
    const std::string unit = ServiceUnitText(kDefinition, PlaceExecutable(root + c.Folder));
    EXPECT_EQ(UnitSetting(unit, "ExecStart"), c.ExecStart) << unit;
    EXPECT_EQ(UnitSetting(unit, "WorkingDirectory"), c.WorkingDirectory) << unit;
    ExpectSystemdAccepts(unit, root + "/units");
  }
}

// A path systemd cannot start or name is refused with the reason, rather than written into a unit that
// would never start.
TEST_F(ServiceRunnerTest, UnitIsRefusedForAPathSystemdCannotTake) {
  const std::string root = FHome.Root();
  struct TCase {
    std::string Folder;
    std::string Reason;
  };
  const TCase cases[] = {
      {"/O'Brien", "holds a quote, a backslash or a control character"},
      {"/say \"hi\"", "holds a quote, a backslash or a control character"},
      {"/back\\slash", "holds a quote, a backslash or a control character"},
      {"/tab\there", "holds a quote, a backslash or a control character"},
      {"/two\nlines", "holds a quote, a backslash or a control character"},
      {"/latin1-\xE9t\xE9", "is not UTF-8 text"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Folder);
    const std::string exe = PlaceExecutable(root + c.Folder);
    try {
      ServiceUnitText(kDefinition, exe);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.Reason), std::string::npos) << e.what();
    }
  }
}

// The folder variables the service finds its files by are passed on as they are: quoted where they hold a
// blank or a quote, escaped inside, "%" doubled. A value a unit cannot hold refuses the unit.
TEST_F(ServiceRunnerTest, UnitPassesTheFolderVariablesOnAsTheyAre) {
  const std::string exe = PlaceExecutable(FHome.Root() + "/bin");
  FHome.SetFolder("APPDATA");
  const std::string value = FHome.Root() + "/O'Brien's \"shop\" 100%h\\x\ty";
  setenv("APPDATA", value.c_str(), 1);
  const std::string unit = ServiceUnitText(kDefinition, exe);
  EXPECT_NE(
      unit.find("\nEnvironment=\"APPDATA=" + FHome.Root() + "/O'Brien's \\\"shop\\\" 100%%h\\\\x\\ty\"\n"),
      std::string::npos)
      << unit;
  EXPECT_NE(unit.find("\nEnvironment=ProgramData=" + FPd + "\n"), std::string::npos) << unit;
  ExpectSystemdAccepts(unit, FHome.Root() + "/units");

  setenv("APPDATA", (FHome.Root() + "/\xE9t\xE9").c_str(), 1);
  EXPECT_THROW(ServiceUnitText(kDefinition, exe), std::runtime_error);
}

}  // namespace
}  // namespace kovira
