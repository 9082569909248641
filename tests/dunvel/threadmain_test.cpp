// The main worker as the service runs it: the device factory over a configuration, the API on a real port,
// and the ordered stop with threads that are slow to finish, read back from the log.
#include "dunvel/threadmain.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "dunvel/dunvelconfig.h"
#include "framework/logger.h"
#include "tests/dunvel/testdevices.h"
#include "tests/support/childprocess.h"
#include "tests/support/httpclient.h"
#include "tests/support/scratchhome.h"

namespace kovira::dunvel {
namespace {

using namespace std::chrono_literals;
using namespace fixture;
using json = nlohmann::ordered_json;

// Every note goes to the shared log with a "test: " prefix, so the tests can find it among the
// worker's own lines, for example "test: server Scan1 on port 9100".
void Note(const std::string& AText) { FLogger->Log(llInfo, "test: " + AText); }

// Stands in for a scanner's forwarding server: waits to be stopped, then takes a while to end.
class TTestForwarder : public TThread {
 public:
  // The constructor's note shows in the log where the factory builds the forwarder, relative to
  // the device and to any failure that follows.
  TTestForwarder(std::string AName, int APort) : FName(std::move(AName)) {
    Note("server " + FName + " on port " + std::to_string(APort));
  }
  // The "freed" note marks when the owner deletes the object, which the stop test expects only
  // after every thread has been waited for.
  ~TTestForwarder() override { Note("server " + FName + " freed"); }
  // The note is written before the stop request is passed on, so the log shows the order in which
  // the main worker asks each thread to stop.
  void Terminate() override {
    Note("server " + FName + " asked to stop");
    TThread::Terminate();
  }

 protected:
  // Once told to stop, the thread lingers another 200 ms before it ends, so its "ended" note can
  // only come after the worker has started waiting for the forwarders.
  void Execute() override {
    while (!Terminated()) SleepFor(1000);
    std::this_thread::sleep_for(200ms);
    Note("server " + FName + " ended");
  }

 private:
  const std::string FName;
};

// A device of any kind that says when it is asked to stop, when it has let go of its device (slowly when
// its "slow" property says so), and when it is freed.
template <class TDevice>
class TWatched : public TDevice {
 public:
  // Forwards any constructor arguments to the wrapped device, so one wrapper serves printers, PRRO
  // devices, scales and scanners.
  template <class... Args>
  explicit TWatched(Args&&... AArgs) : TDevice(std::forward<Args>(AArgs)...) {}
  ~TWatched() override { Note("device " + this->Name + " freed"); }
  void Terminate() override {
    Note("device " + this->Name + " asked to stop");
    TDevice::Terminate();
  }

 protected:
  // With "slow" set to "yes", the release takes 600 ms, so the main worker must wait for it before
  // it frees anything.
  void FinalizeDevice() override {
    if (this->GetProperty("slow") == "yes") std::this_thread::sleep_for(600ms);
    Note("device " + this->Name + " released");
  }
};

// Throws from its constructor after the factory has already built the forwarder. The log then
// shows the error "Cannot create thread: Resource temporarily unavailable", followed by that
// forwarder being ended and freed.
class TBrokenScanner : public TTestScanner {
 public:
  TBrokenScanner(const TDeviceConfig& AEntry, TDunvelAppContext& AContext, TTestForwarder&)
      : TTestScanner(AEntry, AContext) {
    throw std::system_error(EAGAIN, std::generic_category(), "Cannot create thread");
  }
};

// Adapts the watched scanner to the three-argument constructor that CreateScanner calls; the
// forwarder reference is not used.
class TScannerOfTest : public TWatched<TTestScanner> {
 public:
  TScannerOfTest(const TDeviceConfig& AEntry, TDunvelAppContext& AContext, TTestForwarder&)
      : TWatched(AEntry, AContext) {}
};

// A creator that fails outright; the worker logs its message as "Failed to create device Refused:
// ..." and goes on with the next entry.
void CreateRefused(const TDeviceConfig&, TDunvelAppContext&, int, TBuiltDevice&) {
  throw std::runtime_error("the system refused a thread");
}

// The program's table with every row filled by a test device, plus two rows whose construction fails.
const TDeviceFactoryRow kTestFactory[] = {
    {"scaner", "serial", true, &CreateScanner<TTestForwarder, TScannerOfTest>},
    {"scaner", "hid", true, &CreateScanner<TTestForwarder, TBrokenScanner>},
    {"scaner", "devfile", true, nullptr},
    {"printer", "dummy", false, &CreateDevice<TWatched<TTestPrinter>>},
    {"printer", "escpos", false, nullptr},
    {"printer", "refused", false, &CreateRefused},
    {"prro", nullptr, false, &CreateDevice<TWatched<TTestPrro>>},
    {"scales", nullptr, false, &CreateDevice<TWatched<TTestScales>>},
};

TEST(DeviceFactoryTest, TheProgramsTableKnowsEveryKindAndIgnoresCase) {
  std::span<const TDeviceFactoryRow> table = DeviceFactory();
  // Found says whether a row should match; Scanner says what that row's Scanner flag should be.
  struct TCase {
    const char* Type;
    const char* SubType;
    bool Found;
    bool Scanner;
  };
  // Type and subtype match regardless of case but are otherwise spelled exactly, so "scanner" and
  // "scale" find nothing. PRRO and scales rows match any subtype, the empty one included, while a
  // printer needs a known subtype.
  const TCase cases[] = {
      {"scaner", "serial", true, true},
      {"Scaner", "SERIAL", true, true},
      {"SCANER", "Hid", true, true},
      {"scaner", "devfile", true, true},
      {"scaner", "usb", false, false},
      {"scanner", "serial", false, false},
      {"printer", "Dummy", true, false},
      {"PRINTER", "escpos", true, false},
      {"printer", "", false, false},
      {"printer", "laser", false, false},
      {"prro", "", true, false},
      {"Prro", "eusign", true, false},
      {"scales", "", true, false},
      {"scales", "DigiDS", true, false},
      {"", "", false, false},
      {"scale", "", false, false},
  };
  for (const TCase& c : cases) {
    const TDeviceFactoryRow* row = FindFactoryRow(table, c.Type, c.SubType);
    EXPECT_EQ(row != nullptr, c.Found) << c.Type << "/" << c.SubType;
    if (row != nullptr) {
      EXPECT_EQ(row->Scanner, c.Scanner) << c.Type << "/" << c.SubType;
    }
  }
}

class MainWorkerTest : public ::testing::Test {
 protected:
  // One log per process: ctest runs the cases side by side, and the order read back must be this one's.
  static void SetUpTestSuite() { InitLogger(testing::ProcessLogPath("dunvel_threadmain_test")); }
  // Records how long the log already is, so NewLog returns only the lines written by this case.
  void SetUp() override {
    FLogStart = testing::ReadFile(FLogger->FilePath()).size();
    FHome.SetFolder("LOCALAPPDATA");  // the token file goes to the scratch folder
    // Each case gets a fresh configuration object, with the API on a free port and answering only
    // clients from the loopback address.
    ConfigInstance = std::make_unique<TDunvelConfig>("dunvel.ini");
    Config().Port = FPort;
    Config().Whitelist = "127.0.0.1";
  }

  // Starts the main worker and waits until its API answers; answers an administrator token.
  std::string Start(std::span<const TDeviceFactoryRow> AFactory) {
    // The first initialise call answers 201 with an administrator token, because the scratch
    // folder holds no token file yet. The call is repeated until any status comes back, that is,
    // until the HTTP server is listening.
    FWorker = StartThread<TDaemonWorkerThread>(AFactory);
    test::THttpClientResult reply;
    EXPECT_TRUE(testing::WaitUntil(
        [&] {
          reply = test::Get(Url("/api/admin/initialise"));
          return reply.Status != 0;
        },
        10s));
    EXPECT_EQ(reply.Status, 201) << reply.Body;
    // Returns an empty token on failure, so a bad status makes the later requests fail instead of
    // making json::parse throw here.
    return reply.Status == 201 ? json::parse(reply.Body)["admin_token"].get<std::string>() : std::string();
  }
  // The order matters: ask the worker to stop, wait for its thread, then destroy it. Destroying it
  // writes the "Main worker thread destroyed" line that the stop test reads.
  void Stop() {
    FWorker->Terminate();
    FWorker->WaitFor();
    FWorker.reset();
  }
  std::string Url(const std::string& APath) const {
    return "http://127.0.0.1:" + std::to_string(FPort) + APath;
  }
  std::string NewLog() const { return testing::ReadFile(FLogger->FilePath()).substr(FLogStart); }
  // Fails unless every line is in the log, in this order; each is searched from where the previous was found.
  static void ExpectInOrder(const std::string& ALog, const std::vector<std::string>& ALines) {
    std::size_t pos = 0;
    for (const std::string& line : ALines) {
      std::size_t found = ALog.find(line, pos);
      // An ASSERT only returns from this helper; the calling test carries on after the failure is
      // recorded.
      ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << ALog;
      // The next search starts after the end of this match, so a line listed twice must appear
      // twice in the log.
      pos = found + line.size();
    }
  }

  testing::TScratchHome FHome;
  // A free port is chosen when the fixture is built; Url and SetUp both read this one value.
  const int FPort = testing::FreeTcpPort();
  TOwnedThread<TDaemonWorkerThread> FWorker;
  std::size_t FLogStart = 0;
};

TEST_F(MainWorkerTest, FactoryBuildsWhatItKnowsAndSaysWhyItSkipsTheRest) {
  std::vector<TDeviceConfig>& devices = Config().Devices;
  // Expected outcomes: Scan1 is built despite its mixed case, and Spelled, Usb and Lp are unknown
  // (escpos has no creator). NoPort, BadPort and HugePort fail the port check, the last one
  // because "Port" does not count and 99999999999 is rejected. The two Twin entries both run, and
  // Broken and Refused fail during construction. The entry with empty type and subtype is unknown.
  devices = {
      MakeDeviceConfig("Scan1", "Scaner", "SERIAL", {{"port", "9100"}}),
      MakeDeviceConfig("Spelled", "scanner", "serial", {{"port", "9101"}}),
      MakeDeviceConfig("Usb", "scaner", "usb"),
      MakeDeviceConfig("NoPort", "scaner", "serial"),
      MakeDeviceConfig("BadPort", "scaner", "serial", {{"port", "abc"}}),
      MakeDeviceConfig("HugePort", "scaner", "serial", {{"Port", "9102"}, {"port", "99999999999"}}),
      MakeDeviceConfig("Lp", "printer", "escpos", {{"device", "/dev/usb/lp0"}}),
      MakeDeviceConfig("Twin", "printer", "dummy"),
      MakeDeviceConfig("Till", "PRRO", "whatever", {{"key_path", "/keys/Key-6.dat"}}),
      MakeDeviceConfig("Twin", "scales", ""),
      MakeDeviceConfig("Broken", "scaner", "hid", {{"port", "9103"}}),
      MakeDeviceConfig("Refused", "printer", "refused"),
      MakeDeviceConfig("device_example_scaner", "", "", {}, "device_example_scaner"),
  };
  std::string admin = Start(kTestFactory);

  // The devices register their status records as their threads start.
  std::set<std::string> workers;
  testing::WaitUntil(
      [&] {
        // The set is cleared on every try because each poll rebuilds it from a new status reply.
        workers.clear();
        json status = json::parse(test::Get(Url("/api/status"), {{"X-API-KEY", admin}}).Body);
        for (const json& worker : status["workers"]) workers.insert(worker["workerName"]);
        return workers.size() >= 3;
      },
      10s);
  // Four devices run, but the two named "Twin" collapse into a single entry of the set, which
  // leaves three names.
  EXPECT_EQ(workers, (std::set<std::string>{"Scan1", "Till", "Twin"}));
  // Two devices of one name: both run, and the one registered last is the one the API finds.
  EXPECT_EQ(test::Get(Url("/api/scales/Twin/weight"), {{"X-API-KEY", admin}}).Status, 200);
  // The print request goes to the scales named Twin, so the printer route refuses it; "e30=" is
  // only a valid base64 body.
  EXPECT_EQ(
      test::Request("POST", Url("/api/printer/Twin/print"), R"({"content":"e30="})", {{"X-API-KEY", admin}})
          .Body,
      R"({"error":"Device is not a printer"})");
  EXPECT_EQ(test::Get(Url("/api/scaner/Scan1/status"), {{"X-API-KEY", admin}}).Status, 200);
  Stop();

  std::string log = NewLog();
  // One line for each of the 13 entries, in configuration order. The HTTP server line is matched
  // only as a prefix because the port number differs from run to run.
  ExpectInOrder(
      log, {
               "[INFO ] Starting main worker thread\r\n",
               "[INFO ] Found 13 devices in configuration to create.\r\n",
               "[DEBUG] Creating thread for device Scan1 of type Scaner/SERIAL\r\n",
               "test: server Scan1 on port 9100\r\n",
               "[WARN ] Unknown device type/subtype combination for Spelled: scanner/serial. Skipping.\r\n",
               "[WARN ] Unknown device type/subtype combination for Usb: scaner/usb. Skipping.\r\n",
               "[WARN ] Scanner NoPort is missing a valid \"port\" property. Skipping.\r\n",
               "[WARN ] Scanner BadPort is missing a valid \"port\" property. Skipping.\r\n",
               "[WARN ] Scanner HugePort is missing a valid \"port\" property. Skipping.\r\n",
               "[WARN ] Unknown device type/subtype combination for Lp: printer/escpos. Skipping.\r\n",
               "[DEBUG] Creating thread for device Broken of type scaner/hid\r\n",
               "test: server Broken on port 9103\r\n",
               "[ERROR] Failed to create device Broken: Cannot create thread: Resource temporarily "
               "unavailable\r\n",
               "test: server Broken ended\r\n",
               "test: server Broken freed\r\n",
               "[ERROR] Failed to create device Refused: the system refused a thread\r\n",
               "[WARN ] Unknown device type/subtype combination for device_example_scaner: /. Skipping.\r\n",
               "[INFO ] HTTP server active on port",
           });
  // Skipped entries never start a device thread, and a bad port stops an entry before any
  // forwarder is made for it.
  for (const char* absent : {"Device thread starting for Spelled", "Device thread starting for Usb",
                             "Device thread starting for NoPort", "server NoPort", "server BadPort",
                             "Device thread starting for Lp", "Device thread starting for Broken",
                             "Device thread starting for Refused"})
    EXPECT_EQ(log.find(absent), std::string::npos) << absent;
  // Each entry gets only one warning: NoPort gets the port warning and not the unknown-type one as
  // well.
  EXPECT_EQ(log.find("Unknown device type/subtype combination for NoPort"), std::string::npos)
      << "only one warning per entry";
}

TEST_F(MainWorkerTest, StopsEverythingInOrderAlsoThreadsSlowToFinish) {
  Config().Devices = {
      MakeDeviceConfig("Scan1", "scaner", "serial", {{"port", "9100"}}),
      MakeDeviceConfig("Slow", "printer", "dummy", {{"slow", "yes"}}),
      MakeDeviceConfig("Till", "prro", ""),
  };
  std::string admin = Start(kTestFactory);
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        return json::parse(test::Get(Url("/api/status"), {{"X-API-KEY", admin}}).Body)["workers"].size() == 3;
      },
      10s));
  Stop();

  // Expected order: the HTTP server stops first, then all forwarders are asked to stop, then all
  // devices. The worker waits for the forwarders, then the devices, and only then frees forwarders
  // before devices. Slow's release lands after the wait begins because it takes 600 ms.
  ExpectInOrder(NewLog(), {
                              "[INFO ] Stopping HTTP server from main worker\r\n",
                              "[INFO ] HTTP server thread shutting down\r\n",
                              "[INFO ] Terminating all scanner socket threads...\r\n",
                              "test: server Scan1 asked to stop\r\n",
                              "[INFO ] Terminating all device threads...\r\n",
                              "test: device Scan1 asked to stop\r\n",
                              "test: device Slow asked to stop\r\n",
                              "test: device Till asked to stop\r\n",
                              "[INFO ] Waiting for all scanner socket threads to stop...\r\n",
                              "test: server Scan1 ended\r\n",
                              "[INFO ] Waiting for all device threads to stop...\r\n",
                              "test: device Slow released\r\n",
                              "[INFO ] Freeing scanner socket thread objects...\r\n",
                              "test: server Scan1 freed\r\n",
                              "[INFO ] Freeing device thread objects...\r\n",
                              "test: device Scan1 freed\r\n",
                              "test: device Slow freed\r\n",
                              "test: device Till freed\r\n",
                              "[INFO ] Main worker thread terminated cleanly.\r\n",
                              "[INFO ] Main worker thread destroyed\r\n",
                          });
  // Every device let go of its device before anything was freed.
  std::string log = NewLog();
  // Quick releases may come before or after the wait lines, so they are only checked to precede
  // the freeing. A missing line gives npos, which fails the comparison.
  for (const char* released : {"test: device Scan1 released", "test: device Till released"})
    EXPECT_LT(log.find(released), log.find("Freeing scanner socket thread objects...")) << released;
}

// Scales whose weighing waits until the device is told to stop, as one that never answers would until its
// time-out; it says when a caller is inside.
class THangingScales : public TTestScales {
 public:
  using TTestScales::TTestScales;
  std::string GetWeight() override {
    Note("device " + Name + " weighing");
    // The 60-second limit keeps the request from hanging for good if the device is never told to
    // stop.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!Terminated() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // The API wraps this text as an error message in a 200 reply, as the test below expects.
    return "timeout";
  }
};
const TDeviceFactoryRow kHangingFactory[] = {{"scales", nullptr, false, &CreateDevice<THangingScales>}};

TEST_F(MainWorkerTest, AStopDoesNotWaitForARequestHeldByADevice) {
  Config().Devices = {MakeDeviceConfig("Stuck", "scales", "")};
  std::string admin = Start(kHangingFactory);
  test::THttpClientResult reply;
  // The request runs on its own thread because it blocks inside GetWeight until the device is told
  // to stop.
  std::thread caller([&] { reply = test::Get(Url("/api/scales/Stuck/weight"), {{"X-API-KEY", admin}}); });
  // Stop begins only once the request is known to be inside the device, so the timing below
  // measures a stop with a request held.
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return NewLog().find("test: device Stuck weighing") != std::string::npos; }, 10s));
  auto before = std::chrono::steady_clock::now();
  Stop();
  auto took = std::chrono::steady_clock::now() - before;
  caller.join();
  // If the API waited for its requests before the device was told to stop, the stop would take up
  // to the 60-second limit.
  EXPECT_LT(took, 3s) << "the device is told to stop before the API waits for its requests";
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Body, R"({"status":"error","message":"timeout"})");
}

TEST_F(MainWorkerTest, WithoutDevicesItServesAllTheSame) {
  Config().Devices.clear();
  // Uses the program's real factory table; with no entries it should log no warning at all.
  std::string admin = Start(DeviceFactory());
  test::THttpClientResult status = test::Get(Url("/api/status"), {{"X-API-KEY", admin}});
  EXPECT_EQ(status.Status, 200);
  EXPECT_EQ(json::parse(status.Body)["workers"], json::array());
  Stop();
  std::string log = NewLog();
  ExpectInOrder(
      log, {"[INFO ] Found 0 devices in configuration to create.\r\n", "[INFO ] HTTP server active on port",
            "[INFO ] Main worker thread terminated cleanly.\r\n"});
  EXPECT_EQ(log.find("[WARN ]"), std::string::npos) << log;
}

}  // namespace
}  // namespace kovira::dunvel
