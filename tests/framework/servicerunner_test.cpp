#include "framework/platform/servicerunner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "framework/logger.h"
#include "framework/serviceprogram.h"
#include "tests/support/scratchhome.h"

namespace kovira {
namespace {

using testing::ReadFile;
using testing::TScratchHome;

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

}  // namespace
}  // namespace kovira
