#include "dunvel/devices/devicescales.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/base/strutils.h"
#include "framework/logger.h"
#include "framework/threadowner.h"
#include "tests/dunvel/testdevices.h"
#include "tests/support/childprocess.h"
#include "tests/support/pseudoterminal.h"
#include "tests/support/scalessimulator.h"
#include "tests/support/scratchhome.h"

namespace kovira::dunvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::TPseudoTerminal;
using testing::TScalesSimulator;
using testing::WaitUntil;
using TProtocol = TScalesSimulator::TProtocol;

TDeviceConfig MakeConfig(std::vector<std::pair<std::string, std::string>> AProperties) {
  return fixture::MakeDeviceConfig("Scales", "scales", "", std::move(AProperties));
}

std::string DigiAnswer(const std::string& AField) { return "BB\r" + AField; }

TEST(ScalesParserTest, DigiDS) {
  struct TCase {
    std::string Answer, Weight;
  };
  const TCase cases[] = {
      {DigiAnswer(" 12.345 "), "12345"},
      {"@B\r 0.75 kg", "075"},
      {DigiAnswer("-001.250"), "timeout"},  // below zero: no weight
      {DigiAnswer("- 1.234 "), "timeout"},
      {DigiAnswer(" 1.234- "), "timeout"},
      {DigiAnswer("  --.-  "), ""},  // no digit: an empty weight, still a weight
      {DigiAnswer(" 12,345 "), "12345"},
      {DigiAnswer("\x02 1.234\x03 "), "1234"},  // control characters at the ends are no part of it
      // Line noise in the field (B4, 00): a digit that became another byte would leave a weight a digit
      // short.
      {DigiAnswer(" 12.3\2645 "), "timeout"},
      {DigiAnswer(" 12.3t5 "), "timeout"},
      {DigiAnswer(std::string(" 12.3\00045 ", 8)), "timeout"},
      {DigiAnswer(" 1 2.345"), "timeout"},
      {DigiAnswer("12.34.5 "), "timeout"},
      {DigiAnswer(" 12.345 ") + "junk", "12345"},
      {"AB\r 12.345 ", "timeout"},
      {"BB\n 12.345 ", "timeout"},
      {DigiAnswer(" 12.345"), "timeout"},  // ten bytes
      {"", "timeout"},
  };
  for (const TCase& c : cases) EXPECT_EQ(TScalesWorkerThread::ParseDigiDS(c.Answer), c.Weight) << c.Answer;
}

TEST(ScalesParserTest, VTA16) {
  struct TCase {
    std::string Answer, Weight;
  };
  const TCase cases[] = {
      {std::string("\x05\x02\x00\x00\x00\x00", 6), "000025"},
      {"\x01\x02\x03\x04\x05\x06", "654321"},
      {std::string("\x09\x09\x09\x09\x09\x09", 6), "999999"},
      {std::string("\x0a\x00\x00\x00\x00\x01", 6), "timeout"},  // each byte is one digit, 0 to 9
      {"\x7c\x7c\xae\x8d\xac\xd6", "timeout"},                  // line noise
      {"\x01\x02\x03\x04\x05", "timeout"},
      {"\x01\x02\x03\x04\x05\x06\x07", "timeout"},
  };
  for (const TCase& c : cases) EXPECT_EQ(TScalesWorkerThread::ParseVTA16(c.Answer), c.Weight);
}

class ScalesTest : public ::testing::Test {
 protected:
  // One log per process: ctest runs the cases side by side, and what a case reads back must be its own.
  static void SetUpTestSuite() { InitLogger(testing::ProcessLogPath("dunvel_devicescales_test")); }
  void SetUp() override {
    FLogStart = testing::ReadFile(FLogger->FilePath()).size();
    FLink = FHome.Root() + "/ttyScales";
  }
  std::string NewLog() const { return testing::ReadFile(FLogger->FilePath()).substr(FLogStart); }
  TWorkerStatus Status() { return FContext.GetWorkerStatus("Scales"); }
  void Plug() {
    FLine = std::make_unique<TPseudoTerminal>();
    FLine->LinkAt(FLink);
  }
  void Unplug() {
    ::unlink(FLink.c_str());
    FLine.reset();
  }
  void Start(const std::string& AModel, const std::string& ATimeout = "5000") {
    FScales = StartThread<TScalesWorkerThread>(
        MakeConfig({{"device", FLink}, {"model", AModel}, {"timeout", ATimeout}}), FContext);
  }
  bool WaitConnected() {
    return WaitUntil([&] { return FScales->GetInfoJSON()["connected"] == true; }, 5s);
  }

  testing::TScratchHome FHome;
  TDunvelAppContext FContext;
  std::size_t FLogStart = 0;
  std::string FLink;
  std::unique_ptr<TPseudoTerminal> FLine;
  TOwnedThread<TScalesWorkerThread> FScales;
};

TEST_F(ScalesTest, WeighsWithBothProtocols) {
  struct TCase {
    std::string Model;
    TProtocol Protocol;
    std::string Answer, Weight;
  };
  const TCase cases[] = {
      {"DigiDS", TProtocol::spDigiDS, DigiAnswer("  1.250 "), "1250"},
      {"digids", TProtocol::spDigiDS, "@B\r 0.75 kg", "075"},
      {"VTA16", TProtocol::spVTA16, std::string("\x05\x02\x00\x00\x00\x00", 6), "000025"},
      {"vta16", TProtocol::spVTA16, "\x01\x02\x03\x04\x05\x06", "654321"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Model);
    Plug();
    Start(c.Model);
    ASSERT_TRUE(WaitConnected());
    EXPECT_EQ(Status().Status, stOK);
    {
      TScalesSimulator scales(*FLine, c.Protocol, [&](int) { return c.Answer; });
      EXPECT_EQ(FScales->GetWeight(), c.Weight);
      EXPECT_EQ(scales.Requests(), 1);
      EXPECT_EQ(scales.Unexpected(), "") << "only whole requests of the protocol";
      EXPECT_EQ(Status().TotalEvents, 0) << "weighings are no events";
    }
    FScales.reset();
    Unplug();
  }
}

// What is no weight (silence, a partial frame, noise, a reading below zero, a frame with bytes after it)
// is polled past as silence is: a weighing answers the first weight, or "timeout" with a WARN line that
// shows the last answer that was none.
TEST_F(ScalesTest, AnswersThatAreNoWeightArePolledPast) {
  const std::string good = std::string("\x05\x02\x00\x00\x00\x00", 6);
  struct TCase {
    const char* Name;
    std::string Model;
    TProtocol Protocol;
    std::vector<std::string> Answers;  // one per request, then silence
    std::string Weight;
    std::string Warning;  // the end of the WARN line; empty: none
  };
  const TCase cases[] = {
      {"DigiDS malformed then whole",
       "DigiDS",
       TProtocol::spDigiDS,
       {DigiAnswer(" 1.2"), "AB\r  1.234 ", DigiAnswer("  1.234 ")},
       "1234",
       ""},
      {"DigiDS below zero then at zero",
       "DigiDS",
       TProtocol::spDigiDS,
       {DigiAnswer("-  1.234"), DigiAnswer("   0.000")},
       "0000",
       ""},
      {"DigiDS noise in the field then whole",
       "DigiDS",
       TProtocol::spDigiDS,
       {DigiAnswer(" 12.3\2645 "), DigiAnswer(" 12.345 ")},
       "12345",
       ""},
      {"DigiDS only below zero",
       "DigiDS",
       TProtocol::spDigiDS,
       {DigiAnswer("-  1.234")},
       "timeout",
       "the last 42 42 0D 2D 20 20 31 2E 32 33 34 (a negative reading)"},
      {"VTA16 partial then whole",
       "VTA16",
       TProtocol::spVTA16,
       {"\x01\x02\x03\x04\x05", "", good},
       "000025",
       ""},
      {"VTA16 noise then whole",
       "VTA16",
       TProtocol::spVTA16,
       {"\x7c\x7c\xae\x8d\xac\xd6", good},
       "000025",
       ""},
      {"VTA16 a frame and more",
       "VTA16",
       TProtocol::spVTA16,
       {good + std::string(1, '\0'), good},
       "000025",
       ""},
      {"VTA16 only noise",
       "VTA16",
       TProtocol::spVTA16,
       {std::string("\x05\x02\x0c\x00\x00\x00", 6)},
       "timeout",
       "the last 05 02 0C 00 00 00 (a byte above 9)"},
      {"VTA16 only frames with more",
       "VTA16",
       TProtocol::spVTA16,
       {good + good.substr(0, 3), good + good.substr(0, 3)},
       "timeout",
       "2 answers were none, the last 05 02 00 00 00 00 (more bytes followed: not one frame on its own)"},
  };
  std::string model;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Model != model) {
      FScales.reset();
      Unplug();
      Plug();
      Start(c.Model, "2000");
      ASSERT_TRUE(WaitConnected());
      model = c.Model;
    }
    const std::size_t logBefore = NewLog().size();
    {
      TScalesSimulator scales(*FLine, c.Protocol, [&](int ANumber) {
        return ANumber <= static_cast<int>(c.Answers.size()) ? c.Answers[ANumber - 1] : std::string();
      });
      EXPECT_EQ(FScales->GetWeight(), c.Weight);
      if (c.Weight != "timeout") {
        EXPECT_EQ(scales.Requests(), static_cast<int>(c.Answers.size()));
      } else {
        EXPECT_GE(scales.Requests(), static_cast<int>(c.Answers.size()));
      }
    }
    const std::string log = NewLog().substr(logBefore);
    if (c.Warning.empty()) {
      EXPECT_EQ(log.find("gave no weight"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find("[WARN ] Scales Scales gave no weight: "), std::string::npos) << log;
      EXPECT_NE(log.find(c.Warning + "\r\n"), std::string::npos) << log;
    }
  }
}

// VTA16 frames carry no mark of where they begin: scales that keep sending their frame are read only when
// a frame stands alone, so a weighing answers the true weight or "timeout", never a frame cut in two.
TEST_F(ScalesTest, StreamingScalesGiveTheTrueWeightOrNone) {
  const std::string frame = std::string("\x05\x02\x00\x00\x00\x00", 6);
  struct TCase {
    const char* Name;
    int PauseMs;  // between frames; 0: without a pause, as fast as the line takes them
    std::string Weight;
  };
  const TCase cases[] = {
      {"frame after frame", 0, "timeout"},
      {"a frame every 60 ms", 60, "000025"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Plug();
    Start("VTA16", c.Weight == "timeout" ? "1000" : "3000");
    ASSERT_TRUE(WaitConnected());
    std::atomic<bool> stop{false};
    std::thread stream([&] {
      std::size_t at = 0;  // where in the frame the stream stands
      while (!stop) {
        if (c.PauseMs > 0) {
          FLine->WriteSome(frame, 0);
          std::this_thread::sleep_for(std::chrono::milliseconds(c.PauseMs));
          continue;
        }
        // Always more waiting than a reader takes: a frame read out of step has its rest behind it.
        std::string more;
        for (int i = 0; i < 100; ++i) more += frame;
        at = (at + FLine->WriteSome(more.substr(at), 20)) % frame.size();
      }
    });
    for (int i = 0; i < 3; ++i) EXPECT_EQ(FScales->GetWeight(), c.Weight);
    stop = true;
    stream.join();
    FScales.reset();
    Unplug();
  }
}

// The time-out covers the wait for the port too: tills weighing at once on silent scales all get their
// answer about when their time-out ends, not one exchange after another.
TEST_F(ScalesTest, ConcurrentWeighingsEndByTheirTimeOut) {
  Plug();
  Start("DigiDS", "1000");
  ASSERT_TRUE(WaitConnected());
  TScalesSimulator silent(*FLine, TProtocol::spDigiDS, [](int) { return std::string(); });
  std::vector<std::future<std::pair<std::string, Clock::duration>>> weighings;
  for (int i = 0; i < 20; ++i)
    weighings.push_back(std::async(std::launch::async, [&] {
      auto start = Clock::now();
      std::string weight = FScales->GetWeight();
      return std::make_pair(weight, Clock::now() - start);
    }));
  for (auto& weighing : weighings) {
    auto [weight, took] = weighing.get();
    EXPECT_EQ(weight, "timeout");
    // A second, and the one exchange that may be under way then; twenty exchanges in a row take ten.
    EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
  EXPECT_EQ(silent.Overlaps(), 0);
}

TEST_F(ScalesTest, SilenceAnUnknownModelAndNoTimeAtAllAnswerTimeout) {
  Plug();
  // The time-out counts whole seconds: 1 ms lets the weighing poll for a whole second.
  Start("DigiDS", "1");
  ASSERT_TRUE(WaitConnected());
  {
    TScalesSimulator silent(*FLine, TProtocol::spDigiDS, [](int) { return std::string(); });
    auto start = Clock::now();
    EXPECT_EQ(FScales->GetWeight(), "timeout");
    EXPECT_GE(Clock::now() - start, 1000ms);
    EXPECT_EQ(silent.Requests(), 2) << "asked at 0 and after 500 + 100 ms, then the second was over";
  }
  FScales.reset();

  Start("VTA-16", "1");
  ASSERT_TRUE(WaitConnected());
  {
    TScalesSimulator scales(*FLine, TProtocol::spVTA16,
                            [](int) { return std::string("\x01\x02\x03\x04\x05\x06"); });
    EXPECT_EQ(FScales->GetWeight(), "timeout");
    EXPECT_EQ(scales.Requests(), 0);
    EXPECT_EQ(scales.Unexpected(), "") << "nothing sent for a model nobody knows";
  }
  FScales.reset();

  for (const std::string timeout : {"0", "-5"}) {
    Start("DigiDS", timeout);
    ASSERT_TRUE(WaitConnected());
    TScalesSimulator scales(*FLine, TProtocol::spDigiDS, [](int) { return DigiAnswer(" 1.000 "); });
    EXPECT_EQ(FScales->GetWeight(), "timeout");
    EXPECT_EQ(scales.Requests(), 0);
    FScales.reset();
  }
}

TEST_F(ScalesTest, ConcurrentWeighingsEachReadTheirOwnAnswer) {
  Plug();
  Start("DigiDS");
  ASSERT_TRUE(WaitConnected());
  TScalesSimulator scales(
      *FLine, TProtocol::spDigiDS,
      [](int ANumber) {
        char field[16];
        std::snprintf(field, sizeof field, "%8d", ANumber);
        return DigiAnswer(field);
      },
      20);
  std::vector<std::future<std::string>> weighings;
  for (int i = 0; i < 5; ++i)
    weighings.push_back(std::async(std::launch::async, [&] { return FScales->GetWeight(); }));
  std::set<std::string> weights;
  for (auto& w : weighings) weights.insert(w.get());
  EXPECT_EQ(weights, (std::set<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_EQ(scales.Overlaps(), 0);
}

TEST_F(ScalesTest, ConnectsWhenThePortComesAndAgainAfterItWasLost) {
  Start("VTA16", "1");
  ASSERT_TRUE(WaitUntil([&] { return Status().Status == stError; }, 5s));
  EXPECT_TRUE(StartsWith(Status().StatusMessage, "Failed to connect: ")) << Status().StatusMessage;
  EXPECT_EQ(FScales->GetWeight(), "timeout") << "not connected";

  Plug();
  ASSERT_TRUE(WaitConnected());
  EXPECT_EQ(Status().Status, stOK);
  {
    TScalesSimulator scales(*FLine, TProtocol::spVTA16,
                            [](int) { return std::string("\x01\x00\x00\x00\x00\x00", 6); });
    EXPECT_EQ(FScales->GetWeight(), "000001");
  }
  Unplug();
  ASSERT_TRUE(WaitUntil([&] { return Status().Status == stError; }, 5s));
  EXPECT_EQ(FScales->GetInfoJSON()["connected"], false) << "a lost port does not pass for an open one";
  EXPECT_NE(NewLog().find("[WARN ] Serial device " + FLink + " for scales Scales was lost: "),
            std::string::npos);

  Plug();
  ASSERT_TRUE(WaitConnected());
  TScalesSimulator scales(*FLine, TProtocol::spVTA16,
                          [](int) { return std::string("\x02\x00\x00\x00\x00\x00", 6); });
  EXPECT_EQ(FScales->GetWeight(), "000002");
}

TEST_F(ScalesTest, AStopEndsAWeighingInProgress) {
  Plug();
  Start("DigiDS", "60000");
  ASSERT_TRUE(WaitConnected());
  TScalesSimulator silent(*FLine, TProtocol::spDigiDS, [](int) { return std::string(); });
  // A shop's tills weighing at once: each waits for the port in turn, half a second an exchange.
  std::vector<std::future<std::string>> weighings;
  for (int i = 0; i < 12; ++i)
    weighings.push_back(std::async(std::launch::async, [&] { return FScales->GetWeight(); }));
  ASSERT_TRUE(WaitUntil([&] { return silent.Requests() >= 2; }, 5s));
  FScales->Terminate();
  // Only the exchange under way ends by its own time-out; those waiting for the port do not begin one.
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  for (auto& weighing : weighings) {
    ASSERT_EQ(weighing.wait_until(deadline), std::future_status::ready) << "not held for its minute";
    EXPECT_EQ(weighing.get(), "timeout");
  }
}

TEST_F(ScalesTest, SettingsAndTheirFailures) {
  TScalesWorkerThread defaults(MakeConfig({{"timeout", "soon"}, {"parity", "o"}, {"hardflow", "True"}}),
                               FContext);
  auto info = defaults.GetInfoJSON();
  std::vector<std::string> keys;
  for (const auto& item : info.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"name", "type", "subtype", "properties", "connected", "model", "device",
                                      "baudrate", "bits", "parity", "stopbits", "softflow", "hardflow"}));
  EXPECT_EQ(info["device"], "/dev/ttyS0") << "the port used without a device property";
  EXPECT_EQ(defaults.GetDeviceAddress(), "N/A") << "the status shows what was configured";
  EXPECT_EQ(info["model"], "VTA16");
  EXPECT_EQ(info["connected"], false);
  EXPECT_EQ(info["parity"], "o");
  EXPECT_EQ(info["hardflow"], true);

  // A device property written empty: the device fails to initialise and says why.
  auto empty = StartThread<TScalesWorkerThread>(MakeConfig({{"device", ""}, {"timeout", "1"}}), FContext);
  ASSERT_TRUE(WaitUntil([&] { return Status().Status == stError; }, 5s));
  EXPECT_EQ(Status().StatusMessage, "Device path is not configured");
  EXPECT_EQ(empty->GetWeight(), "timeout");
  EXPECT_NE(NewLog().find("[ERROR] Failed to initialize device Scales: Device path is not configured\r\n"),
            std::string::npos);
}

}  // namespace
}  // namespace kovira::dunvel
