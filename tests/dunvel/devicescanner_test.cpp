#include "dunvel/devices/devicescanner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/base/strutils.h"
#include "framework/logger.h"
#include "framework/threadowner.h"
#include "tests/dunvel/testdevices.h"
#include "tests/support/childprocess.h"
#include "tests/support/lineclient.h"
#include "tests/support/pseudoterminal.h"
#include "tests/support/scratchhome.h"

namespace kovira::dunvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::TLineClient;
using testing::TPseudoTerminal;
using testing::WaitUntil;

TDeviceConfig MakeConfig(const std::string& AName, const std::string& ASubType,
                         std::vector<std::pair<std::string, std::string>> AProperties) {
  return fixture::MakeDeviceConfig(AName, "scaner", ASubType, std::move(AProperties));
}

std::size_t CountOf(const std::string& AText, const std::string& APart) {
  std::size_t count = 0;
  for (std::size_t at = AText.find(APart); at != std::string::npos; at = AText.find(APart, at + 1)) ++count;
  return count;
}

class ScannerTest : public ::testing::Test {
 protected:
  // One log per process: ctest runs the cases side by side, and what a case reads back must be its own.
  static void SetUpTestSuite() { InitLogger(testing::ProcessLogPath("dunvel_devicescanner_test")); }
  void SetUp() override {
    FLogStart = testing::ReadFile(FLogger->FilePath()).size();
    FPort = testing::FreeTcpPort();
    FServer = StartThread<TTcpServerThread>("Scan", FPort);
  }
  std::string NewLog() const { return testing::ReadFile(FLogger->FilePath()).substr(FLogStart); }
  bool LogHas(const std::string& AText) const { return NewLog().find(AText) != std::string::npos; }
  TWorkerStatus Status() { return FContext.GetWorkerStatus("Scan"); }
  bool WaitForStatus(TStatus AStatus, const std::string& AMessage) {
    return WaitUntil([&] { return Status().Status == AStatus && Status().StatusMessage == AMessage; }, 5s);
  }
  std::unique_ptr<TLineClient> Claim() {
    auto client = std::make_unique<TLineClient>(FPort);
    client->Send("act\r\n");
    EXPECT_EQ(client->ReadLine(), "ack");
    return client;
  }

  testing::TScratchHome FHome;
  TDunvelAppContext FContext;
  std::size_t FLogStart = 0;
  int FPort = 0;
  TOwnedThread<TTcpServerThread> FServer;  // outlives the scanner, declared after it is gone
};

// --- serial scanner ---

class SerialScannerTest : public ScannerTest {
 protected:
  void SetUp() override {
    ScannerTest::SetUp();
    FLink = FHome.Root() + "/ttyScanner";
  }
  void StartScanner(std::vector<std::pair<std::string, std::string>> AExtra = {}) {
    AExtra.insert(AExtra.begin(), {"device", FLink});
    AExtra.insert(AExtra.begin(), {"port", std::to_string(FPort)});
    FScanner = StartThread<TSerialScannerThread>(MakeConfig("Scan", "serial", AExtra), FContext, *FServer);
  }
  void Plug() {
    FLine = std::make_unique<TPseudoTerminal>();
    FLine->LinkAt(FLink);
  }
  void Unplug() {
    ::unlink(FLink.c_str());
    FLine.reset();
  }

  std::string FLink;
  std::unique_ptr<TPseudoTerminal> FLine;
  TOwnedThread<TSerialScannerThread> FScanner;
};

TEST_F(SerialScannerTest, FramesCodesByLineEndsAndByThePause) {
  struct TCase {
    std::string Written;
    std::vector<std::string> Codes;
    const char* Tag;
  };
  const TCase cases[] = {
      {"4820000000001\r\n", {"4820000000001"}, "EOL"},
      {"LF-ONLY\n", {"LF-ONLY"}, "EOL"},
      {"CR-ONLY\r", {"CR-ONLY"}, "EOL"},
      {"LF-CR\n\r", {"LF-CR"}, "EOL"},
      {"\r\n\r\nEMPTY-LINES\r\n\r\n", {"EMPTY-LINES"}, "EOL"},
      {"ONE\r\nTWO\r\n", {"ONE", "TWO"}, "EOL"},
      {"\x02STX-ETX\x03\r\n", {"STX-ETX"}, "EOL"},
      {"TAB\tDROPPED\r\n", {"TABDROPPED"}, "EOL"},
      {"HIGH\x80\xff\xd0\x9f"
       "BYTES\r\n",
       {"HIGHBYTES"},
       "EOL"},
      {"NO-LINE-END", {"NO-LINE-END"}, "Timeout"},
  };
  Plug();
  StartScanner();
  ASSERT_TRUE(WaitForStatus(stOK, "Running"));
  ASSERT_TRUE(WaitUntil(
      [&] { return LogHas("[INFO ] Opened serial device " + FLink + " for scanner Scan\r\n"); }, 5s));
  auto client = Claim();
  int total = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Codes[0]);
    FLine->Write(c.Written);
    for (const std::string& code : c.Codes) {
      EXPECT_EQ(client->ReadLine(), code);
      EXPECT_TRUE(
          LogHas(std::string("[DEBUG] Got serial barcode from Scan (") + c.Tag + "): " + code + "\r\n"));
      ++total;
    }
  }
  // Two pieces closer than the pause are one code; the pause before the next piece ends it.
  auto start = Clock::now();
  FLine->Write("JOIN");
  std::this_thread::sleep_for(30ms);
  FLine->Write("ED");
  EXPECT_EQ(client->ReadLine(), "JOINED");
  EXPECT_GE(Clock::now() - start, 30ms + std::chrono::milliseconds(TCodeFramer::kGapMs));
  ++total;
  EXPECT_EQ(client->ReadLine(200), std::nullopt) << "nothing more";
  EXPECT_TRUE(WaitUntil([&] { return Status().TotalEvents == total; }, 5s)) << Status().TotalEvents;
}

TEST_F(SerialScannerTest, StatusDocumentShowsTheSettingsAsRead) {
  Plug();
  StartScanner({{"baudrate", "fast"},
                {"bits", "7"},
                {"parity", "e"},
                {"stopbits", "2"},
                {"softflow", "TRUE"},
                {"hardflow", "yes"}});
  ASSERT_TRUE(WaitUntil([&] { return FScanner->GetInfoJSON()["status"] == "OK"; }, 5s));
  auto client = Claim();
  auto info = FScanner->GetInfoJSON();
  std::vector<std::string> keys;
  for (const auto& item : info.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"name", "type", "subtype", "properties", "status", "tcp_server",
                                      "baudrate", "bits", "parity", "stopbits", "softflow", "hardflow"}));
  EXPECT_EQ(info["baudrate"], 9600) << "not a number: the default";
  EXPECT_EQ(info["bits"], 7);
  EXPECT_EQ(info["parity"], "e");
  EXPECT_EQ(info["stopbits"], 2);
  EXPECT_EQ(info["softflow"], true);
  EXPECT_EQ(info["hardflow"], false);
  EXPECT_EQ(info["tcp_server"]["port"], FPort);
  EXPECT_EQ(info["tcp_server"]["clients"][0]["address"], client->LocalAddress());
  EXPECT_EQ(info["properties"]["parity"], "e");

  // An empty parity value stands for no parity and shows as empty text.
  TSerialScannerThread bare(MakeConfig("Bare", "serial", {{"parity", ""}}), FContext, *FServer);
  EXPECT_EQ(bare.GetInfoJSON()["parity"], "");
  EXPECT_EQ(bare.GetInfoJSON()["status"], "Error");
}

TEST_F(SerialScannerTest, FollowsTheDeviceAwayAndBack) {
  StartScanner();
  // Absent from the start: the running worker shows it missing and waits.
  ASSERT_TRUE(WaitForStatus(stError, "Not found"));
  Plug();
  ASSERT_TRUE(WaitUntil([&] { return Status().Status == stOK; }, 5s));
  EXPECT_EQ(Status().StatusMessage, "Not found") << "opening keeps the previous message";
  auto client = Claim();
  FLine->Write("BEFORE\r\n");
  EXPECT_EQ(client->ReadLine(), "BEFORE");

  FLine->Write("HALF");  // left in the buffer when the device goes: discarded
  Unplug();
  ASSERT_TRUE(WaitForStatus(stError, "Terminated"));
  EXPECT_TRUE(WaitUntil(
      [&] { return LogHas("[WARN ] Serial device " + FLink + " for scanner Scan was disconnected.\r\n"); },
      5s));
  EXPECT_EQ(FScanner->GetInfoJSON()["status"], "Error");
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(Status().StatusMessage, "Terminated") << "a closed, absent device keeps its last word";

  Plug();
  ASSERT_TRUE(WaitUntil([&] { return Status().Status == stOK; }, 5s));
  FLine->Write("AFTER\r\n");
  EXPECT_EQ(client->ReadLine(), "AFTER") << "the same client still holds the scanner";
  EXPECT_EQ(CountOf(NewLog(), "[INFO ] Opened serial device " + FLink + " for scanner Scan\r\n"), 2u);
  EXPECT_EQ(NewLog().find("HALF"), std::string::npos);
}

// The system unplugs a USB adapter by hanging its line up first and removing its device file a few
// milliseconds later; the adapter may come back under another name, which its link then points at.
TEST_F(SerialScannerTest, AnUnplugInTheSystemsOrderIsADisconnection) {
  Plug();
  StartScanner();
  ASSERT_TRUE(WaitUntil([&] { return Status().Status == stOK; }, 5s));
  auto client = Claim();
  FLine->Write("BEFORE\r\n");
  EXPECT_EQ(client->ReadLine(), "BEFORE");

  // The link keeps naming a file while the line hangs up (a pseudo-terminal's own file goes at once).
  const std::string going = FHome.Root() + "/ttyUSB0-going";
  testing::WriteFile(going, "");
  const std::string swap = FLink + ".swap";
  ASSERT_EQ(::symlink(going.c_str(), swap.c_str()), 0);
  ASSERT_EQ(::rename(swap.c_str(), FLink.c_str()), 0);
  FLine.reset();  // the hang-up
  std::this_thread::sleep_for(30ms);
  ::unlink(FLink.c_str());

  ASSERT_TRUE(WaitForStatus(stError, "Terminated"));
  EXPECT_TRUE(WaitUntil(
      [&] { return LogHas("[WARN ] Serial device " + FLink + " for scanner Scan was disconnected.\r\n"); },
      5s));
  EXPECT_FALSE(LogHas("Serial exception")) << NewLog();
  EXPECT_EQ(FScanner->GetInfoJSON()["status"], "Error");

  Plug();  // back, under another name
  ASSERT_TRUE(WaitUntil([&] { return Status().Status == stOK; }, 5s));
  FLine->Write("AFTER\r\n");
  EXPECT_EQ(client->ReadLine(), "AFTER");
  EXPECT_EQ(CountOf(NewLog(), "[INFO ] Opened serial device " + FLink + " for scanner Scan\r\n"), 2u)
      << "the first open after a return is logged";
}

// A line that carries noise (a loose cable, a wrong speed) makes codes as fast as it goes: the log takes a
// bounded share of them, each cut to the log's limit, and says how many lines it left out.
TEST_F(SerialScannerTest, NoiseOnTheLineDoesNotFloodTheLog) {
  Plug();
  std::mt19937 random(21);
  struct TCase {
    const char* Name;
    bool Printable;  // only bytes 20 to 7E, so the codes are as long as codes may be
    bool Claimed;
  };
  const TCase cases[] = {
      {"any bytes, nobody claimed", false, false},
      {"any bytes, a client claimed", false, true},
      {"printable bytes, a client claimed", true, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case with a scanner of its own, so each has the whole budget of log lines.
    FScanner.reset();
    FServer.reset();
    FServer = StartThread<TTcpServerThread>("Scan", FPort);
    ASSERT_TRUE(FServer->Listening());
    StartScanner();
    ASSERT_TRUE(WaitUntil([&] { return Status().Status == stOK; }, 5s));
    std::string noise(256 * 1024, '\0');
    for (char& byte : noise) byte = static_cast<char>(c.Printable ? 0x20 + random() % 95 : random() % 256);
    noise += "\r\nEND-OF-NOISE\r\n";
    // As many codes as the worker makes of it at least (a pause on a loaded machine may cut one in two).
    TCodeFramer framer;
    std::vector<TCodeFramer::TCode> codes;
    framer.Feed(noise, TCodeFramer::TClock::now(), &codes);
    const int events = static_cast<int>(codes.size());

    std::unique_ptr<TLineClient> client;
    std::thread reader;
    if (c.Claimed) {
      client = Claim();
      reader = std::thread([&] {
        while (auto line = client->ReadLine(20000))
          if (*line == "END-OF-NOISE") break;
      });
    }
    const std::size_t logBefore = NewLog().size();
    for (std::size_t at = 0; at < noise.size(); at += 4096) FLine->Write(noise.substr(at, 4096));
    EXPECT_TRUE(WaitUntil([&] { return Status().TotalEvents >= events; }, 30s));
    if (reader.joinable()) reader.join();
    const std::string log = NewLog().substr(logBefore);
    EXPECT_LT(log.size(), noise.size() / 2) << "bytes of log for " << noise.size() << " bytes of noise";
    std::size_t longest = 0;
    for (std::size_t at = 0, end; (end = log.find("\r\n", at)) != std::string::npos; at = end + 2)
      longest = std::max(longest, end - at);
    EXPECT_LT(longest, 1300u) << "a code is cut to the log's limit";
    client.reset();
  }
  // The count of lines left out is said with the next line that passes, once the budget has grown again.
  std::this_thread::sleep_for(500ms);
  FLine->Write("AFTER-THE-NOISE\r\n");
  EXPECT_TRUE(WaitUntil(
      [&] {
        return std::regex_search(
            NewLog(),
            std::regex(R"(\[WARN \] Scanner Scan: \d+ lines about its codes were left out of the log)"));
      },
      5s));
  EXPECT_TRUE(WaitUntil([&] { return LogHas("to send barcode AFTER-THE-NOISE.\r\n"); }, 5s));
}

TEST_F(SerialScannerTest, AFileThatIsNoPortIsAnErrorLoggedOnce) {
  testing::WriteFile(FLink, "not a port");
  StartScanner();
  const std::string warning =
      "[WARN ] Serial exception for device Scan on " + FLink + ": Not a serial port: ";
  ASSERT_TRUE(WaitUntil([&] { return LogHas(warning); }, 5s));
  EXPECT_TRUE(WaitUntil([&] { return StartsWith(Status().StatusMessage, "Not a serial port: "); }, 5s));
  EXPECT_EQ(Status().Status, stError);
  // Every attempt ends "Terminated", then the next one, a second later, fails the same way: one line,
  // not one a second.
  const TDateTime first = Status().LastActivity;
  ASSERT_TRUE(WaitUntil(
      [&] {
        TWorkerStatus status = Status();
        return StartsWith(status.StatusMessage, "Not a serial port") && status.LastActivity > first + 500ms;
      },
      5s));
  EXPECT_EQ(CountOf(NewLog(), warning), 1u);
}

TEST_F(SerialScannerTest, WithoutADeviceTheWorkerEndsButTheServerStays) {
  FScanner = StartThread<TSerialScannerThread>(
      MakeConfig("Scan", "serial", {{"port", std::to_string(FPort)}}), FContext, *FServer);
  ASSERT_TRUE(WaitUntil([&] { return FScanner->Finished(); }, 5s));
  EXPECT_EQ(Status().WorkerName, "") << "gone from the status list";
  EXPECT_EQ(CountOf(NewLog(), "[ERROR] Required property \"device\" not found in config for Scan.\r\n"), 1u);
  auto client = Claim();  // still accepted; it will simply never receive a code
}

// --- HID readers ---

// Stands for a device file: a FIFO the test writes, opened once the reader has opened its end.
class TFifoDevice {
 public:
  explicit TFifoDevice(std::string APath) : FPath(std::move(APath)) {
    if (::mkfifo(FPath.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + FPath);
  }
  ~TFifoDevice() {
    CloseWriter();
    ::unlink(FPath.c_str());
  }
  // Waits until the reader has the device open.
  bool OpenWriter() {
    return WaitUntil([&] { return (FWriter = ::open(FPath.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, 5s);
  }
  void Write(const std::string& ABytes) {
    ASSERT_EQ(::write(FWriter, ABytes.data(), ABytes.size()), static_cast<ssize_t>(ABytes.size()));
  }
  void CloseWriter() {
    if (FWriter >= 0) ::close(FWriter);
    FWriter = -1;
  }
  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
  int FWriter = -1;
};

std::string KeyEvent(unsigned short ACode, int AValue) {
  input_event event{};
  event.type = EV_KEY;
  event.code = ACode;
  event.value = AValue;
  input_event sync{};
  sync.type = EV_SYN;
  return std::string(reinterpret_cast<const char*>(&event), sizeof event) +
         std::string(reinterpret_cast<const char*>(&sync), sizeof sync);
}

// Presses and releases each key as a reader types the text; upper case, "!" and "_" with Shift held.
std::string TypeAsInputEvents(const std::string& AText) {
  struct TKey {
    char Plain, Shifted;
    unsigned short Code;
  };
  static const TKey keys[] = {{'a', 'A', KEY_A},     {'b', 'B', KEY_B},      {'z', 'Z', KEY_Z},
                              {'1', '!', KEY_1},     {'0', ')', KEY_0},      {'-', '_', KEY_MINUS},
                              {' ', ' ', KEY_SPACE}, {'\r', '\r', KEY_ENTER}};
  std::string events;
  for (char c : AText) {
    for (const TKey& key : keys) {
      if (c != key.Plain && c != key.Shifted) continue;
      bool shift = c == key.Shifted && c != key.Plain;
      if (shift) events += KeyEvent(KEY_LEFTSHIFT, 1);
      events += KeyEvent(key.Code, 1) + KeyEvent(key.Code, 2) + KeyEvent(key.Code, 0);
      if (shift) events += KeyEvent(KEY_LEFTSHIFT, 0);
      break;
    }
  }
  return events;
}

class HidScannerTest : public ScannerTest {
 protected:
  // A scratch input device listing: eventN with its USB ids and, optionally, an Enter key.
  void AddInputDevice(int ANumber, const std::string& AVendor, const std::string& AProduct, bool AEnter) {
    std::string device = FDirs.SysClassInput + "/event" + std::to_string(ANumber) + "/device";
    std::filesystem::create_directories(device + "/id");
    std::filesystem::create_directories(device + "/capabilities");
    testing::WriteFile(device + "/id/vendor", AVendor + "\n");
    testing::WriteFile(device + "/id/product", AProduct + "\n");
    testing::WriteFile(device + "/capabilities/key", AEnter ? "1000000 0 10000000\n" : "7 0\n");
  }

  // The reader with the ids C2E:B61, listed as AFifo (eventN), running with AFifo's writer open.
  TOwnedThread<THidScannerThread> StartInputEventReader(TFifoDevice& AFifo) {
    auto scanner = StartThread<THidScannerThread>(
        MakeConfig("Scan", "hid",
                   {{"port", std::to_string(FPort)}, {"vendor_id", "c2e"}, {"product_id", "b61"}}),
        FContext, *FServer, FDirs);
    EXPECT_TRUE(AFifo.OpenWriter());
    EXPECT_TRUE(WaitUntil([&] { return scanner->GetInfoJSON()["status"] == "OK"; }, 5s));
    return scanner;
  }

  // A hidraw reader configured with ADevice (AFifo, or a link to it), running with AFifo's writer open.
  TOwnedThread<THidrawScannerThread> StartHidrawReader(TFifoDevice& AFifo, const std::string& ADevice) {
    auto scanner = StartThread<THidrawScannerThread>(
        MakeConfig("Scan", "devfile", {{"port", std::to_string(FPort)}, {"device", ADevice}}), FContext,
        *FServer, FDirs);
    EXPECT_TRUE(AFifo.OpenWriter());
    EXPECT_TRUE(WaitUntil([&] { return scanner->GetInfoJSON()["status"] == "OK"; }, 5s));
    return scanner;
  }

  void SetUp() override {
    ScannerTest::SetUp();
    FDirs.SysClassInput = FHome.Root() + "/sys";
    FDirs.DevInput = FHome.Root() + "/dev";
    // Not the machine's own listing: a hidraw file of a test must never meet a real device's descriptor.
    FDirs.SysClassHidraw = FHome.Root() + "/sys-hidraw";
    std::filesystem::create_directories(FDirs.DevInput);
  }

  THidDirectories FDirs;
};

TEST_F(HidScannerTest, InputEventReaderFoundByItsIdsTypesCodes) {
  AddInputDevice(3, "0c2e", "0b61", false);  // the reader's second interface, without Enter
  AddInputDevice(4, "0c2e", "0b62", true);   // another product
  AddInputDevice(5, "0c2e", "0b61", true);   // the reader's keyboard
  auto other = std::make_unique<TFifoDevice>(FDirs.DevInput + "/event3");
  TFifoDevice wrong(FDirs.DevInput + "/event4");
  auto fifo = std::make_unique<TFifoDevice>(FDirs.DevInput + "/event5");
  EXPECT_EQ(FindInputEventDevice(0x0c2e, 0x0b61, FDirs), fifo->Path());
  EXPECT_EQ(FindInputEventDevice(0x0c2e, 0x9999, FDirs), "");

  TOwnedThread<THidScannerThread> scanner = StartThread<THidScannerThread>(
      MakeConfig("Scan", "hid",
                 {{"port", std::to_string(FPort)}, {"vendor_id", "0c2e"}, {"product_id", "B61"}}),
      FContext, *FServer, FDirs);
  ASSERT_TRUE(fifo->OpenWriter());
  ASSERT_TRUE(WaitUntil([&] { return scanner->GetInfoJSON()["status"] == "OK"; }, 5s));
  auto info = scanner->GetInfoJSON();
  std::vector<std::string> keys;
  for (const auto& item : info.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "type", "subtype", "properties", "vendor_id",
                                            "product_id", "status", "tcp_server"}));
  EXPECT_EQ(info["vendor_id"], "$C2E");
  EXPECT_EQ(info["product_id"], "$B61");
  // Both are said just after the status turns OK.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return LogHas("[INFO ] Opened input device " + fifo->Path() + " for scanner Scan\r\n") &&
               LogHas("[WARN ] Input device " + fifo->Path() + " for scanner Scan cannot be grabbed");
      },
      5s));

  auto client = Claim();
  // Repeats and releases type nothing; Shift applies while held; Enter ends a code.
  fifo->Write(TypeAsInputEvents("Ab-_1!\rzZ 0\r"));
  EXPECT_EQ(client->ReadLine(), "Ab-_1!");
  EXPECT_EQ(client->ReadLine(), "zZ 0");
  // A record split across writes is put together.
  std::string code = TypeAsInputEvents("ba\r");
  fifo->Write(code.substr(0, 10));
  std::this_thread::sleep_for(30ms);
  fifo->Write(code.substr(10));
  EXPECT_EQ(client->ReadLine(), "ba");
  fifo->Write(TypeAsInputEvents("ab"));
  EXPECT_EQ(client->ReadLine(), "ab");
  EXPECT_TRUE(LogHas("[DEBUG] Got HID barcode from Scan (Timeout): ab\r\n"));
  EXPECT_TRUE(WaitUntil([&] { return Status().TotalEvents == 4; }, 5s)) << Status().TotalEvents;

  // Unplugged: the files of both its interfaces go; the reader waits for them and takes the reader up
  // again when it returns.
  other.reset();
  fifo.reset();
  ASSERT_TRUE(WaitForStatus(stError, "Terminated")) << Status().StatusMessage << "\n" << NewLog();
  EXPECT_EQ(scanner->GetInfoJSON()["status"], "Error");
  fifo = std::make_unique<TFifoDevice>(FDirs.DevInput + "/event5");
  ASSERT_TRUE(fifo->OpenWriter());
  ASSERT_TRUE(WaitUntil([&] { return Status().Status == stOK; }, 5s));
  fifo->Write(TypeAsInputEvents("a1\r"));
  EXPECT_EQ(client->ReadLine(), "a1");
}

std::string BootReport(unsigned char AModifiers, std::vector<unsigned char> AKeys) {
  std::string report(8, '\0');
  report[0] = static_cast<char>(AModifiers);
  for (std::size_t i = 0; i < AKeys.size(); ++i) report[2 + i] = static_cast<char>(AKeys[i]);
  return report;
}

TEST_F(HidScannerTest, HidrawReaderTypesBootReports) {
  TFifoDevice fifo(FHome.Root() + "/hidraw0");
  auto scanner = StartHidrawReader(fifo, fifo.Path());
  auto info = scanner->GetInfoJSON();
  std::vector<std::string> keys;
  for (const auto& item : info.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"name", "type", "subtype", "properties", "status", "tcp_server"}));
  auto client = Claim();

  const unsigned char kLeftShift = 0x02, kRightShift = 0x20;
  std::string reports = BootReport(kLeftShift, {0x0B}) +  // H
                        BootReport(0, {0x08}) +           // e
                        BootReport(0, {0x0F}) +           // l
                        BootReport(0, {0x0F}) +           // still held: nothing
                        BootReport(0, {}) +               // released
                        BootReport(0, {0x0F, 0x12}) +     // l, then o pressed while l is held
                        BootReport(0, {0x01, 0x01, 0x01, 0x01, 0x01, 0x01}) +  // roll-over: no keys
                        BootReport(kRightShift, {0x1E}) +                      // !
                        BootReport(0, {0x2C}) +                                // space
                        BootReport(0, {0x59}) +                                // keypad 1
                        BootReport(0, {0x2D, 0x3A}) +                          // - and F1 (types nothing)
                        BootReport(0, {0x28}) + BootReport(0, {});
  fifo.Write(reports.substr(0, 13));  // a report split across writes is put together
  std::this_thread::sleep_for(30ms);
  fifo.Write(reports.substr(13));
  EXPECT_EQ(client->ReadLine(), "Hello! 1-");
  EXPECT_TRUE(WaitUntil([&] { return Status().TotalEvents == 1; }, 5s)) << Status().TotalEvents;
}

TEST_F(HidScannerTest, AFileThatEndsAtOnceIsReportedOnceAndRetriedEverySecond) {
  const std::string path = FHome.Root() + "/hidraw-not-a-reader";
  testing::WriteFile(path, "");
  TOwnedThread<THidrawScannerThread> scanner = StartThread<THidrawScannerThread>(
      MakeConfig("Scan", "devfile", {{"port", std::to_string(FPort)}, {"device", path}}), FContext, *FServer);
  const std::string error =
      "[WARN ] HID exception for device Scan on " + path + ": The device ended its input\r\n";
  ASSERT_TRUE(WaitUntil([&] { return LogHas(error); }, 5s));
  ASSERT_TRUE(WaitUntil([&] { return Status().StatusMessage == "The device ended its input"; }, 5s));
  const TDateTime first = Status().LastActivity;
  ASSERT_TRUE(WaitUntil(
      [&] {
        TWorkerStatus status = Status();
        return status.StatusMessage == "The device ended its input" && status.LastActivity > first + 500ms;
      },
      5s))
      << "tried again a second later";
  std::string log = NewLog();
  EXPECT_EQ(CountOf(log, error), 1u);
  EXPECT_EQ(CountOf(log, "[INFO ] Opened hidraw device " + path), 1u) << log;
}

// A key stroke as HID keyboards report it: the modifiers held (the bits below) and one key's usage.
struct TStroke {
  uint8_t Modifiers;
  unsigned char Usage;
};
constexpr uint8_t kLeftCtrl = 0x01, kLeftShift = 0x02, kLeftAlt = 0x04, kLeftLogo = 0x08, kRightCtrl = 0x10,
                  kRightShift = 0x20, kRightAlt = 0x40, kRightLogo = 0x80;

// The keys the strokes below use: HID usage and input event code.
const std::pair<unsigned char, unsigned short> kStrokeKeys[] = {
    {0x04, KEY_A}, {0x05, KEY_B}, {0x0D, KEY_J},          {0x10, KEY_M},
    {0x1D, KEY_Z}, {0x1E, KEY_1}, {0x30, KEY_RIGHTBRACE}, {0x28, KEY_ENTER}};
const unsigned short kModifierKeys[8] = {KEY_LEFTCTRL,  KEY_LEFTSHIFT,  KEY_LEFTALT,  KEY_LEFTMETA,
                                         KEY_RIGHTCTRL, KEY_RIGHTSHIFT, KEY_RIGHTALT, KEY_RIGHTMETA};

// The strokes as an input event device reports them: modifiers pressed, the key pressed and let go, the
// modifiers let go.
std::string StrokesAsInputEvents(const std::vector<TStroke>& AStrokes) {
  std::string events;
  for (const TStroke& stroke : AStrokes) {
    unsigned short code = 0;
    for (const auto& [usage, key] : kStrokeKeys)
      if (usage == stroke.Usage) code = key;
    for (int bit = 0; bit < 8; ++bit)
      if (stroke.Modifiers & (1 << bit)) events += KeyEvent(kModifierKeys[bit], 1);
    events += KeyEvent(code, 1) + KeyEvent(code, 0);
    for (int bit = 0; bit < 8; ++bit)
      if (stroke.Modifiers & (1 << bit)) events += KeyEvent(kModifierKeys[bit], 0);
  }
  return events;
}

// The strokes as keyboard reports (each key's report, then one with nothing held), each behind
// AReportId when it is not 0.
std::string StrokesAsReports(const std::vector<TStroke>& AStrokes, unsigned char AReportId = 0) {
  std::string reports;
  const std::string id = AReportId ? std::string(1, static_cast<char>(AReportId)) : std::string();
  for (const TStroke& stroke : AStrokes)
    reports += id + BootReport(stroke.Modifiers, {stroke.Usage}) + id + BootReport(0, {});
  return reports;
}

// What keyboard-mode scanners send beyond plain keys, typed on both readers alike.
struct TKeySequence {
  const char* Name;
  std::vector<TStroke> Strokes;
  std::vector<std::string> Codes;
};
const TKeySequence kKeySequences[] = {
    {"Ctrl+J ends a code as LF does", {{0, 0x04}, {0, 0x05}, {kLeftCtrl, 0x0D}}, {"ab"}},
    {"Ctrl+M ends a code as CR does", {{0, 0x1D}, {kRightCtrl, 0x10}}, {"z"}},
    {"Ctrl+] (a GS separator) types nothing", {{0, 0x04}, {kLeftCtrl, 0x30}, {0, 0x05}, {0, 0x28}}, {"ab"}},
    {"other keys with Ctrl type nothing",
     {{0, 0x04}, {kRightCtrl, 0x05}, {kLeftCtrl, 0x1E}, {0, 0x28}},
     {"a"}},
    {"keys with Alt type nothing",
     {{0, 0x04}, {kLeftAlt, 0x05}, {kRightAlt, 0x1E}, {0, 0x1D}, {0, 0x28}},
     {"az"}},
    {"keys with the logo key type nothing",
     {{kLeftLogo, 0x04}, {0, 0x1E}, {kRightLogo, 0x05}, {0, 0x28}},
     {"1"}},
    {"either Shift", {{kRightShift, 0x04}, {kLeftShift, 0x05}, {kRightShift, 0x1E}, {0, 0x28}}, {"AB!"}},
    {"codes one after another", {{0, 0x1E}, {kLeftCtrl, 0x0D}, {0, 0x05}, {kRightCtrl, 0x10}}, {"1", "b"}},
};

// Expects each sequence's codes, in order, as the client's lines.
void ExpectSequences(TLineClient& AClient, const std::function<void(const std::vector<TStroke>&)>& AType) {
  for (const TKeySequence& sequence : kKeySequences) {
    SCOPED_TRACE(sequence.Name);
    AType(sequence.Strokes);
    for (const std::string& code : sequence.Codes) EXPECT_EQ(AClient.ReadLine(), code);
  }
  EXPECT_EQ(AClient.ReadLine(200), std::nullopt) << "nothing more";
}

TEST_F(HidScannerTest, ControlAltAndLogoKeysOfAnInputEventReader) {
  AddInputDevice(5, "0c2e", "0b61", true);
  TFifoDevice fifo(FDirs.DevInput + "/event5");
  auto scanner = StartInputEventReader(fifo);
  auto client = Claim();
  ExpectSequences(*client,
                  [&](const std::vector<TStroke>& AStrokes) { fifo.Write(StrokesAsInputEvents(AStrokes)); });
  // Both Shift keys held, one let go: the other still shifts.
  fifo.Write(KeyEvent(KEY_LEFTSHIFT, 1) + KeyEvent(KEY_RIGHTSHIFT, 1) + KeyEvent(KEY_RIGHTSHIFT, 0) +
             KeyEvent(KEY_A, 1) + KeyEvent(KEY_A, 0) + KeyEvent(KEY_LEFTSHIFT, 0) + KeyEvent(KEY_ENTER, 1));
  EXPECT_EQ(client->ReadLine(), "A");
}

// A reader read too late loses events, and the system puts SYN_DROPPED where they went: the code being
// typed then is missing keys and is no code; the next one, and the modifier keys' state, are right again.
TEST_F(HidScannerTest, KeysLostByTheSystemDropTheCodeTheyBelongedTo) {
  AddInputDevice(5, "0c2e", "0b61", true);
  TFifoDevice fifo(FDirs.DevInput + "/event5");
  auto scanner = StartInputEventReader(fifo);
  auto client = Claim();
  input_event dropped{};
  dropped.type = EV_SYN;
  dropped.code = SYN_DROPPED;
  const std::string drop(reinterpret_cast<const char*>(&dropped), sizeof dropped);
  struct TCase {
    const char* Name;
    std::string Events;
  };
  const TCase cases[] = {
      // The events after the drop up to the next report are stale: this "0" was typed before it.
      {"keys lost inside a code",
       TypeAsInputEvents("a1") + drop + KeyEvent(KEY_0, 1) + TypeAsInputEvents("ba\r")},
      {"keys lost with the code's end", TypeAsInputEvents("a1") + drop + TypeAsInputEvents("b")},
      {"a Shift release lost", KeyEvent(KEY_LEFTSHIFT, 1) + TypeAsInputEvents("a") + drop +
                                   KeyEvent(KEY_B, 1) + TypeAsInputEvents("\r")},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fifo.Write(c.Events);
    std::this_thread::sleep_for(200ms);  // a code ended by its pause is over
    fifo.Write(TypeAsInputEvents("ab1\r"));
    EXPECT_EQ(client->ReadLine(), "ab1") << "the damaged code is dropped, the next one comes whole";
  }
  EXPECT_EQ(client->ReadLine(200), std::nullopt) << "nothing more";
  EXPECT_EQ(CountOf(NewLog(), "[WARN ] HID device " + fifo.Path() +
                                  " for scanner Scan lost keys that were not read in time: the code being "
                                  "read is dropped\r\n"),
            3u);
}

TEST_F(HidScannerTest, ControlAltAndLogoKeysOfAHidrawReader) {
  TFifoDevice fifo(FHome.Root() + "/hidraw0");
  auto scanner = StartHidrawReader(fifo, fifo.Path());
  auto client = Claim();
  ExpectSequences(*client,
                  [&](const std::vector<TStroke>& AStrokes) { fifo.Write(StrokesAsReports(AStrokes)); });
}

// A keyboard report descriptor as a reader with a second function has it: the keys under report ID 1
// (modifiers, a reserved byte, LED outputs, six keys) and a consumer control under report ID 2.
const std::string kDescriptorWithReportIds = std::string(
    "\x05\x01\x09\x06\xa1\x01\x85\x01\x05\x07\x19\xe0\x29\xe7\x15\x00\x25\x01\x75\x01\x95\x08\x81"
    "\x02\x95\x01\x75\x08\x81\x01\x95\x05\x75\x01\x05\x08\x19\x01\x29\x05\x91\x02\x95\x01\x75\x03"
    "\x91\x01\x95\x06\x75\x08\x15\x00\x25\x65\x05\x07\x19\x00\x29\x65\x81\x00\xc0"
    "\x05\x0c\x09\x01\xa1\x01\x85\x02\x15\x00\x26\xff\x03\x19\x00\x2a\xff\x03\x75\x10\x95\x01\x81"
    "\x00\xc0",
    90);

TEST_F(HidScannerTest, AHidrawReaderWhoseReportsCarryAnId) {
  FDirs.SysClassHidraw = FHome.Root() + "/sys-hidraw";
  std::filesystem::create_directories(FDirs.SysClassHidraw + "/hidraw3/device");
  testing::WriteFile(FDirs.SysClassHidraw + "/hidraw3/device/report_descriptor", kDescriptorWithReportIds);
  TFifoDevice fifo(FHome.Root() + "/hidraw3");
  // Configured through a link, as a udev rule names the reader.
  const std::string link = FHome.Root() + "/barcode-reader";
  ASSERT_EQ(::symlink(fifo.Path().c_str(), link.c_str()), 0);
  auto scanner = StartHidrawReader(fifo, link);
  auto client = Claim();
  // A consumer control report (volume up) between the keys' reports is read past.
  const std::string volumeUp("\x02\xe9\x00", 3);
  ExpectSequences(*client, [&](const std::vector<TStroke>& AStrokes) {
    fifo.Write(volumeUp + StrokesAsReports(AStrokes, 1) + volumeUp);
  });
}

TEST_F(HidScannerTest, TheDefaultIdsMatchNoDevice) {
  AddInputDevice(2, "0000", "0000", true);  // a built-in keyboard, as virtual devices list themselves
  TFifoDevice keyboard(FDirs.DevInput + "/event2");
  EXPECT_EQ(FindInputEventDevice(0, 0, FDirs), "");
  TOwnedThread<THidScannerThread> scanner = StartThread<THidScannerThread>(
      MakeConfig("Scan", "hid", {{"port", std::to_string(FPort)}}), FContext, *FServer, FDirs);
  ASSERT_TRUE(WaitForStatus(stError, "Not found"));
  EXPECT_TRUE(LogHas("[WARN ] HID scanner Scan has no vendor_id and product_id (0:0 matches no device)"));
  std::this_thread::sleep_for(300ms);
  const int writer = ::open(keyboard.Path().c_str(), O_WRONLY | O_NONBLOCK);
  EXPECT_EQ(writer, -1) << "nobody opened the keyboard";
  if (writer >= 0) ::close(writer);
  EXPECT_FALSE(LogHas("Opened input device"));
}

TEST(HidScannerIdentityTest, IdsMustBeHexadecimalSixteenBitNumbers) {
  InitLogger(testing::ProcessLogPath("dunvel_devicescanner_test"));
  TDunvelAppContext context;
  TTcpServerThread server("Scan", 0);  // never started
  THidScannerThread defaults(MakeConfig("Scan", "hid", {}), context, server);
  EXPECT_EQ(defaults.GetInfoJSON()["vendor_id"], "$0");
  EXPECT_EQ(defaults.GetInfoJSON()["product_id"], "$0");
  THidScannerThread padded(MakeConfig("Scan", "hid", {{"vendor_id", "00ff"}, {"product_id", "FFFF"}}),
                           context, server);
  EXPECT_EQ(padded.GetInfoJSON()["vendor_id"], "$FF");
  EXPECT_EQ(padded.GetInfoJSON()["product_id"], "$FFFF");
  for (const std::string bad : {"xyz", "", "$0c2e", "0x0c2e", "10000", "-1"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(THidScannerThread(MakeConfig("Scan", "hid", {{"vendor_id", bad}}), context, server),
                 std::invalid_argument);
  }
}

}  // namespace
}  // namespace kovira::dunvel
