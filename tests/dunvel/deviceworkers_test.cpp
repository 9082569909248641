/*
 * Drives a device worker thread through its stages using a test subclass whose opening and unit of
 * work fail on demand, started with StartThread against one shared TDunvelAppContext. Each case
 * reads the worker's status record, event total and registry entry from that context. It checks
 * the log appended since the case began for which stage messages appeared and in what order. Waits
 * poll atomic counters the worker bumps, so timing matters only for one short pause after a failed
 * open.
 */
#include "dunvel/devices/deviceworkers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>

#include "framework/logger.h"
#include "framework/threadowner.h"
#include "tests/support/childprocess.h"
#include "tests/support/scratchhome.h"

namespace kovira::dunvel {
namespace {

using namespace std::chrono_literals;
using testing::WaitUntil;

// Properties are added in the given order, which GetInfoJSON shows back; the subtype is always
// "Sub" and the fourth field is "device_" plus the name.
TDeviceConfig MakeConfig(const std::string& AName, const std::string& AType,
                         std::vector<std::pair<std::string, std::string>> AProperties = {}) {
  auto properties = std::make_shared<TDeviceProperties>();
  for (const auto& [key, value] : AProperties) properties->Add(key, value);
  return TDeviceConfig{AName, AType, "Sub", "device_" + AName, properties};
}

// A device whose stages the test drives: it fails to open when told to, and its unit of work fails on the
// call the test chooses.
class TTestDevice : public TDeviceWorkerThread {
 public:
  // AInitError picks how opening goes: empty succeeds, "<empty>" throws with an empty message,
  // other text throws with that text; AFailOnCall picks the ProcessDevice call that throws.
  TTestDevice(const TDeviceConfig& AConfig, TDunvelAppContext& AContext, std::string AInitError = "",
              int AFailOnCall = 0)
      : TDeviceWorkerThread(AConfig, AContext), FInitError(std::move(AInitError)), FFailOnCall(AFailOnCall) {}

  // Atomic because the worker thread writes these while the test thread polls them.
  std::atomic<int> Calls{0};
  std::atomic<int> Finalized{0};

 protected:
  void InitializeDevice() override {
    if (FInitError == "<empty>") throw std::runtime_error("");
    if (!FInitError.empty()) throw std::runtime_error(FInitError);
  }
  void ProcessDevice() override {
    // The pre-increment makes the first call 1, so the default 0 never matches, and 2 lets one
    // call succeed before the throw.
    if (++Calls == FFailOnCall) throw std::runtime_error("port vanished");
  }
  void FinalizeDevice() override { ++Finalized; }

 private:
  std::string FInitError;
  int FFailOnCall;
};

class DeviceWorkerTest : public ::testing::Test {
 protected:
  // One log per process: ctest runs the cases side by side, and what a case reads back must be its own.
  static void SetUpTestSuite() { InitLogger(testing::ProcessLogPath("dunvel_deviceworkers_test")); }
  // Text written by earlier cases in the same process is skipped by remembering the log's size
  // here.
  void SetUp() override { FLogStart = testing::ReadFile(FLogger->FilePath()).size(); }
  std::string NewLog() const { return testing::ReadFile(FLogger->FilePath()).substr(FLogStart); }

  TDunvelAppContext FContext;
  std::size_t FLogStart = 0;
};

TEST_F(DeviceWorkerTest, RunsThenShowsItsStagesAndLeavesTheRegistryWhenStopped) {
  auto device =
      StartThread<TTestDevice>(MakeConfig("Front", "printer", {{"device", "/dev/usb/lp0"}}), FContext);
  // Three calls show the device opened and is looping, so the status read next is the running one.
  ASSERT_TRUE(WaitUntil([&] { return device->Calls >= 3; }, 5s));
  TWorkerStatus status = FContext.GetWorkerStatus("Front");
  EXPECT_EQ(status.Status, stOK);
  EXPECT_EQ(status.StatusMessage, "Running");
  EXPECT_EQ(status.Device, "/dev/usb/lp0");
  EXPECT_EQ(status.DeviceType, "printer");
  EXPECT_EQ(status.DeviceSubtype, "Sub");

  device->AddEvents(2);
  device->AddEvents(3);
  // Counts accumulate: 2 then 3 give 5.
  EXPECT_EQ(FContext.GetWorkerStatus("Front").TotalEvents, 5);

  device->Terminate();
  device->WaitFor();
  EXPECT_EQ(device->Finalized, 1);
  EXPECT_EQ(FContext.GetWorkerStatus("Front").WorkerName, "") << "the record leaves with the thread";
  std::string log = NewLog();
  auto starting = log.find("[INFO ] Device thread starting for Front\r\n");
  auto initialized = log.find("[INFO ] Device Front initialized successfully.\r\n");
  auto shutting = log.find("[INFO ] Device thread shutting down for Front.\r\n");
  ASSERT_NE(starting, std::string::npos) << log;
  ASSERT_NE(initialized, std::string::npos) << log;
  ASSERT_NE(shutting, std::string::npos) << log;
  // Comparing positions checks the order of the stage messages, not only that they appear.
  EXPECT_LT(starting, initialized);
  EXPECT_LT(initialized, shutting);
}

TEST_F(DeviceWorkerTest, FailedInitialisationStaysAnErrorUntilStopped) {
  struct TCase {
    std::string Error;
    std::string ShownMessage;
  };
  for (const TCase& c :
       {TCase{"No such file: /dev/ttyS9", "No such file: /dev/ttyS9"}, TCase{"<empty>", "Initialising"}}) {
    SCOPED_TRACE(c.Error);
    auto device = StartThread<TTestDevice>(MakeConfig("Scales", "scales"), FContext, c.Error);
    ASSERT_TRUE(WaitUntil([&] { return FContext.GetWorkerStatus("Scales").Status == stError; }, 5s));
    // Gives a worker that wrongly went on to ProcessDevice time to show it in Calls.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(device->Calls, 0) << "no work on a device that did not open";
    EXPECT_EQ(FContext.GetWorkerStatus("Scales").StatusMessage, c.ShownMessage);
    // Destroying the pointer stops the thread, which removes the worker record before the next
    // iteration.
    device.reset();
    EXPECT_EQ(FContext.GetWorkerStatus("Scales").WorkerName, "");
  }
  std::string log = NewLog();
  EXPECT_NE(log.find("[ERROR] Failed to initialize device Scales: No such file: /dev/ttyS9\r\n"),
            std::string::npos)
      << log;
}

TEST_F(DeviceWorkerTest, FailedUnitOfWorkEndsTheThreadButTheDeviceStaysRegistered) {
  // Failing on call 2 lets one unit of work succeed, then the thread ends by itself without
  // Terminate.
  auto device = StartThread<TTestDevice>(MakeConfig("Scan", "scaner"), FContext, "", 2);
  FContext.RegisterDevice(device->Name, device.get());
  ASSERT_TRUE(WaitUntil([&] { return device->Finished(); }, 5s));
  EXPECT_EQ(device->Finalized, 1);
  EXPECT_EQ(FContext.GetWorkerStatus("Scan").WorkerName, "");
  // The registry entry from RegisterDevice is separate from the worker record and outlives the
  // stopped thread.
  EXPECT_EQ(FContext.GetDevice("Scan"), device.get());
  EXPECT_NE(NewLog().find("[ERROR] Device Scan stopped by an error: port vanished\r\n"), std::string::npos);
}

TEST_F(DeviceWorkerTest, PropertiesAddressAndInfo) {
  TTestDevice prro(MakeConfig("Till", "PRRO", {{"key_path", "/keys/Key-6.dat"}, {"device", "/dev/x"}}),
                   FContext);
  TTestDevice bare(MakeConfig("Lp", "printer", {{"target_dir", ""}}), FContext);
  TTestDevice keyless(MakeConfig("Till2", "prro", {{"device", "/dev/x"}}), FContext);
  // Both "PRRO" and "prro" take their address from key_path; without it, or for a printer without
  // a "device" property, the address is "N/A".
  EXPECT_EQ(prro.GetDeviceAddress(), "/keys/Key-6.dat") << "type compared without regard to case";
  EXPECT_EQ(keyless.GetDeviceAddress(), "N/A");
  EXPECT_EQ(bare.GetDeviceAddress(), "N/A");
  EXPECT_EQ(bare.GetProperty("target_dir", "out"), "") << "present but empty is not the default";
  EXPECT_EQ(bare.GetProperty("Target_dir", "out"), "out") << "keys are exact";
  EXPECT_EQ(
      prro.GetInfoJSON().dump(),
      R"({"name":"Till","type":"PRRO","subtype":"Sub","properties":{"key_path":"/keys/Key-6.dat","device":"/dev/x"}})");
}

TEST(DunvelContextTest, RegistryIsExactAndKeepsTheLastOfOneName) {
  TDunvelAppContext context;
  TTestDevice first(MakeConfig("Front", "printer"), context);
  TTestDevice second(MakeConfig("Front", "printer"), context);
  EXPECT_EQ(context.GetDevice("Front"), nullptr);
  context.RegisterDevice("Front", &first);
  context.RegisterDevice("Front", &second);
  // Registering a name again replaces the earlier pointer; lookups match case exactly, and an
  // unregistered name gives nullptr.
  EXPECT_EQ(context.GetDevice("Front"), &second);
  EXPECT_EQ(context.GetDevice("front"), nullptr);
}

}  // namespace
}  // namespace kovira::dunvel
