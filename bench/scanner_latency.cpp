// Latency of a serial scanner's code through dunvel to the TCP client that claimed the scanner.
//
// Measured: from the moment the last byte of a code (ended by CR LF) has been written to the scanner's
// pseudo-terminal until the code's line has arrived at the active client, for every code, through a
// running TSerialScannerThread and its TTcpServerThread (log lines included, as in service).
//
// Baselines in the same run, each forwarding the same codes from a pseudo-terminal to a TCP client:
// - "bare, blocking": a loop that sleeps in poll until the line has bytes, reads them and sends each
//   completed line at once: the floor that the machine, the pseudo-terminal and loopback TCP allow;
// - "bare, 20 ms poll": the same loop, but looking at the line every 20 ms (how many bytes are waiting,
//   read them, sleep 20 ms): what a fixed poll costs.
//
// Codes are written one at a time, each after the previous one arrived and a random pause of 0 to 25 ms,
// so that they fall anywhere in a reader's poll period, as a shop's codes do.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dunvel/devices/devicescanner.h"
#include "framework/logger.h"
#include "framework/platform/serialport.h"
#include "framework/platform/tcpsocket.h"
#include "framework/threadowner.h"
#include "tests/support/lineclient.h"
#include "tests/support/pseudoterminal.h"
#include "tests/support/scratchhome.h"

using namespace kovira;
using Clock = std::chrono::steady_clock;

namespace {

struct TFigures {
  double P50 = 0, P99 = 0, Max = 0;
  int Lost = 0;
};

// Writes ACount codes to ALine and times each until AClient reads it.
TFigures Measure(testing::TPseudoTerminal& ALine, testing::TLineClient& AClient, int ACount) {
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> pause(0, 25000);
  std::vector<double> ms;
  TFigures figures;
  for (int i = 0; i < ACount; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
    char code[32];
    std::snprintf(code, sizeof code, "4820%09d", i);
    ALine.Write(std::string(code) + "\r\n");
    auto written = Clock::now();
    auto line = AClient.ReadLine(2000);
    if (!line || *line != code) {
      ++figures.Lost;
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - written).count());
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    figures.P50 = ms[ms.size() / 2];
    figures.P99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    figures.Max = ms.back();
  }
  return figures;
}

// A bare forwarder: reads the line, sends every completed line to the one client. APollMs < 0 waits
// for bytes; otherwise it looks every APollMs.
class TBareForwarder {
 public:
  TBareForwarder(const std::string& ADevice, int APort, int APollMs) : FPollMs(APollMs) {
    FPort.Open(ADevice);
    FPort.Configure(TSerialSettings());
    FListener.Listen(APort);
    FThread = std::thread([this] { Run(); });
  }
  ~TBareForwarder() {
    FStop = true;
    FWake.Wake();
    FThread.join();
  }

 private:
  void Run() {
    std::unique_ptr<TTcpConnection> client;
    while (!FStop && !client) client = FListener.Accept(100, &FWake);
    std::string pending;
    while (!FStop) {
      if (FPollMs < 0) {
        if (!FPort.WaitForData(100)) continue;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(FPollMs));
      }
      pending += FPort.ReadAvailable();
      for (std::size_t end; (end = pending.find("\r\n")) != std::string::npos;) {
        client->SendAll(pending.substr(0, end + 2), 1000);
        pending.erase(0, end + 2);
      }
    }
  }

  const int FPollMs;
  TSerialPort FPort;
  TTcpListener FListener;
  TWakeSignal FWake;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

void Print(const char* AName, const TFigures& AFigures) {
  std::printf("%-26s p50 %6.2f ms   p99 %6.2f ms   max %6.2f ms   lost %d\n", AName, AFigures.P50,
              AFigures.P99, AFigures.Max, AFigures.Lost);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  testing::TScratchHome home;
  InitLogger(home.Root() + "/dunvel-bench.log");

  TFigures ours;
  {
    testing::TPseudoTerminal line;
    line.LinkAt(home.Root() + "/ttyScanner");
    dunvel::TDunvelAppContext context;
    int port = testing::FreeTcpPort();
    auto server = StartThread<dunvel::TTcpServerThread>("Bench", port);
    auto properties = std::make_shared<TDeviceProperties>();
    properties->Add("port", std::to_string(port));
    properties->Add("device", home.Root() + "/ttyScanner");
    TDeviceConfig config{"Bench", "scaner", "serial", "device_bench", properties};
    auto scanner = StartThread<dunvel::TSerialScannerThread>(config, context, *server);
    testing::TLineClient client(port);
    client.Send("act\r\n");
    if (client.ReadLine() != "ack") {
      std::fprintf(stderr, "the scanner's server did not answer\n");
      return 1;
    }
    // The worker opens the line on its own time: the first code tells when it reads.
    line.Write("warm-up\r\n");
    if (client.ReadLine(5000) != "warm-up") {
      std::fprintf(stderr, "the scanner did not forward\n");
      return 1;
    }
    ours = Measure(line, client, count);
  }

  auto bare = [&](int APollMs) {
    testing::TPseudoTerminal line;
    int port = testing::FreeTcpPort();
    TBareForwarder forwarder(line.DevicePath(), port, APollMs);
    testing::TLineClient client(port);
    return Measure(line, client, count);
  };
  TFigures blocking = bare(-1);
  TFigures polling = bare(20);

  std::printf("%d codes, each ended by CR LF\n", count);
  Print("dunvel scanner", ours);
  Print("bare, blocking", blocking);
  Print("bare, 20 ms poll", polling);
  std::printf("p99 ratio dunvel / bare blocking: %.2f   (goal: p99 under 30 ms)\n",
              blocking.P99 > 0 ? ours.P99 / blocking.P99 : 0.0);
  return ours.Lost == 0 ? 0 : 1;
}
