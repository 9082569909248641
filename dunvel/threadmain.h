// The dunvel service's main worker: builds the running service (context, one thread per configured device,
// a forwarding server per scanner, the API), idles, and stops it in a fixed order.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "dunvel/devices/deviceworkers.h"
#include "dunvel/dunvelcontext.h"
#include "dunvel/threadapi.h"
#include "dunvel/tokens.h"
#include "framework/mainworker.h"
#include "framework/platform/thread.h"
#include "framework/threadowner.h"

namespace kovira::dunvel {

// What the factory built for one configured device: a scanner's TCP forwarding server (started first) and
// the device thread itself.
struct TBuiltDevice {
  TOwnedThread<TThread> TcpServer;
  TOwnedThread<TDeviceWorkerThread> Device;
};

// Builds the threads of one configured device into ABuilt. APort is a scanner's forwarding port (other
// kinds ignore it). A creator that throws leaves in ABuilt whatever it had already started, so the main
// worker still stops it.
using TDeviceCreator = void (*)(const TDeviceConfig& AEntry, TDunvelAppContext& AContext, int APort,
                                TBuiltDevice& ABuilt);

// The creator of a device class constructed from its entry and the context.
template <class TDevice>
void CreateDevice(const TDeviceConfig& AEntry, TDunvelAppContext& AContext, int, TBuiltDevice& ABuilt) {
  ABuilt.Device = StartThread<TDevice>(AEntry, AContext);
}

// The creator of a scanner: its forwarding server (given the device name and port) first, then the scanner
// thread, given its entry, the context and that server.
template <class TServer, class TScanner>
void CreateScanner(const TDeviceConfig& AEntry, TDunvelAppContext& AContext, int APort,
                   TBuiltDevice& ABuilt) {
  TOwnedThread<TServer> server = StartThread<TServer>(AEntry.Name, APort);
  TServer& forwarding = *server;
  ABuilt.TcpServer = std::move(server);
  ABuilt.Device = StartThread<TScanner>(AEntry, AContext, forwarding);
}

// One row of the device factory: a type and subtype (compared without regard to case) and what builds it.
struct TDeviceFactoryRow {
  const char* Type;
  const char* SubType;    // null: any subtype, also none
  bool Scanner;           // needs a valid "port" property and gets a TCP forwarding server
  TDeviceCreator Create;  // null: this kind is not built into the program (the entry is skipped as unknown)
};

// The program's factory table.
std::span<const TDeviceFactoryRow> DeviceFactory();
// The first row for a type and subtype, or null.
const TDeviceFactoryRow* FindFactoryRow(std::span<const TDeviceFactoryRow> AFactory, const std::string& AType,
                                        const std::string& ASubType);

}  // namespace kovira::dunvel

namespace kovira {

class TDaemonWorkerThread : public TMainWorker {
 public:
  // AFactory decides which configured devices are built, and how; it must outlive the thread.
  explicit TDaemonWorkerThread(std::span<const dunvel::TDeviceFactoryRow> AFactory = dunvel::DeviceFactory());
  ~TDaemonWorkerThread() override;

 private:
  // The device factory: one thread per usable entry of the configuration, each registered in the context.
  void CreateDeviceThreads();
  void StartApi();
  void TerminateDevices();
  void StopApi();
  void StopDevices();

  const std::span<const dunvel::TDeviceFactoryRow> FFactory;
  // Everything below is touched by the main worker's own thread only (and by the destructor after it ended).
  // Created first by Execute and freed last, by the destructor, after every thread that uses it ended.
  std::unique_ptr<dunvel::TDunvelAppContext> FContext;
  // Used by the API thread only; freed after it.
  std::unique_ptr<dunvel::TTokenStore> FTokens;
  // Created after every device is registered; stopped, waited for and freed first on the way out.
  TOwnedThread<THttpServerThread> FHttpServer;
  // In creation order. The stop asks all of them to end before it waits for any, and waits for all before
  // it frees any, forwarding servers before devices in each step.
  std::vector<TOwnedThread<TThread>> FScannerSocketThreads;
  std::vector<TOwnedThread<dunvel::TDeviceWorkerThread>> FDeviceThreads;
};

}  // namespace kovira
