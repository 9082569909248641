#include "dunvel/threadmain.h"

#include <exception>
#include <optional>
#include <string>

#include "dunvel/devices/deviceprinter.h"
#include "dunvel/devices/deviceprro.h"
#include "dunvel/devices/devicescales.h"
#include "dunvel/devices/devicescanner.h"
#include "dunvel/dunvelconfig.h"
#include "framework/base/strutils.h"
#include "framework/logger.h"

namespace kovira::dunvel {

namespace {

// Each device kind fills in its own line once its classes exist; a row without a creator skips its entries
// with the unknown-combination warning.
const TDeviceFactoryRow kDeviceFactory[] = {
    {"scaner", "serial", true, CreateScanner<TTcpServerThread, TSerialScannerThread>},
    {"scaner", "hid", true, CreateScanner<TTcpServerThread, THidScannerThread>},
    {"scaner", "devfile", true, CreateScanner<TTcpServerThread, THidrawScannerThread>},
    {"printer", "dummy", false, CreateDevice<TDummyPrinterThread>},
    {"printer", "escpos", false, CreateDevice<TEscposPrinterThread>},
    {"prro", nullptr, false, CreateDevice<TPrroWorkerThread>},
    {"scales", nullptr, false, CreateDevice<TScalesWorkerThread>},
};

}  // namespace

std::span<const TDeviceFactoryRow> DeviceFactory() { return kDeviceFactory; }

const TDeviceFactoryRow* FindFactoryRow(std::span<const TDeviceFactoryRow> AFactory, const std::string& AType,
                                        const std::string& ASubType) {
  for (const TDeviceFactoryRow& row : AFactory)
    if (SameText(AType, row.Type) && (row.SubType == nullptr || SameText(ASubType, row.SubType))) return &row;
  return nullptr;
}

}  // namespace kovira::dunvel

namespace kovira {

using namespace dunvel;

TDaemonWorkerThread::TDaemonWorkerThread(std::span<const TDeviceFactoryRow> AFactory)
    : TMainWorker({"Starting main worker thread", "Main worker thread terminated cleanly."}),
      FFactory(AFactory) {
  AddStep({"context", [this] { FContext = std::make_unique<TDunvelAppContext>(); }, nullptr, nullptr});
  AddStep({"devices", [this] { CreateDeviceThreads(); }, [this] { TerminateDevices(); },
           [this] { StopDevices(); }});
  AddStep({"API", [this] { StartApi(); }, nullptr, [this] { StopApi(); }});
}

TDaemonWorkerThread::~TDaemonWorkerThread() {
  WaitFor();
  // Execute has stopped and freed every thread; should it not have run at all, the handles still stop
  // theirs before the context they use goes.
  FHttpServer.reset();
  FScannerSocketThreads.clear();
  FDeviceThreads.clear();
  FTokens.reset();
  FContext.reset();
  FLogger->Log(llInfo, "Main worker thread destroyed");
}

void TDaemonWorkerThread::StartApi() {
  FTokens = std::make_unique<TTokenStore>(TokenFilePath());
  FHttpServer = StartThread<THttpServerThread>(FContext.get(), *FTokens);
  WaitUntilListening(*FHttpServer);
}

void TDaemonWorkerThread::CreateDeviceThreads() {
  const std::vector<TDeviceConfig>& devices = Config().Devices;
  FLogger->LogFmt(llInfo, "Found %d devices in configuration to create.", static_cast<int>(devices.size()));
  for (const TDeviceConfig& entry : devices) {
    FLogger->LogFmt(llDebug, "Creating thread for device %s of type %s/%s", entry.Name, entry.DeviceType,
                    entry.SubType);
    const TDeviceFactoryRow* row = FindFactoryRow(FFactory, entry.DeviceType, entry.SubType);
    if (row == nullptr || row->Create == nullptr) {
      FLogger->LogFmt(llWarn, "Unknown device type/subtype combination for %s: %s/%s. Skipping.", entry.Name,
                      entry.DeviceType, entry.SubType);
      continue;
    }
    int port = 0;
    if (row->Scanner) {
      std::optional<int> configured;
      if (entry.Properties && entry.Properties->Contains("port"))
        configured = ParseInt32(entry.Properties->Get("port"));
      if (!configured) {
        FLogger->LogFmt(llWarn, "Scanner %s is missing a valid \"port\" property. Skipping.", entry.Name);
        continue;
      }
      port = *configured;
    }

    TBuiltDevice built;
    try {
      row->Create(entry, *FContext, port, built);
    } catch (const std::exception& e) {
      FLogger->LogFmt(llError, "Failed to create device %s: %s", entry.Name, std::string(e.what()));
    } catch (...) {
      FLogger->LogFmt(llError, "Failed to create device %s: %s", entry.Name, "unknown error");
    }
    if (!built.Device) {
      // A forwarding server whose scanner could not be built would hold the port for nobody: it goes now,
      // stopped and joined before anything else happens.
      built.TcpServer.reset();
      continue;
    }
    if (built.TcpServer) FScannerSocketThreads.push_back(std::move(built.TcpServer));
    FContext->RegisterDevice(entry.Name, built.Device.get());
    FDeviceThreads.push_back(std::move(built.Device));
  }
}

void TDaemonWorkerThread::TerminateDevices() {
  // Requests still running may wait on a device (a fiscal exchange, a weighing) that takes its time or
  // never answers. Telling every thread to stop before the API makes such waits end at once, so the API
  // thread's stop is not held by a peer; the threads are still waited for and freed in the order that
  // follows.
  for (auto& thread : FScannerSocketThreads) thread->Terminate();
  for (auto& thread : FDeviceThreads) thread->Terminate();
}

void TDaemonWorkerThread::StopApi() {
  FLogger->Log(llInfo, "Stopping HTTP server from main worker");
  if (FHttpServer) {
    // The server waits up to 5 s for running requests. Every device was told to stop before and ends its
    // waits at once, so requests that use one have returned by then and none uses a device freed after.
    FHttpServer->StopServer();
    FHttpServer->WaitFor();
    FHttpServer.reset();
  }
}

void TDaemonWorkerThread::StopDevices() {
  FLogger->Log(llInfo, "Terminating all scanner socket threads...");
  for (auto& thread : FScannerSocketThreads) thread->Terminate();
  FLogger->Log(llInfo, "Terminating all device threads...");
  for (auto& thread : FDeviceThreads) thread->Terminate();
  FLogger->Log(llInfo, "Waiting for all scanner socket threads to stop...");
  for (auto& thread : FScannerSocketThreads) thread->WaitFor();
  FLogger->Log(llInfo, "Waiting for all device threads to stop...");
  for (auto& thread : FDeviceThreads) thread->WaitFor();
  // A scanner thread may use its forwarding server until it ends; both have ended by now.
  FLogger->Log(llInfo, "Freeing scanner socket thread objects...");
  for (auto& thread : FScannerSocketThreads) thread.reset();
  FScannerSocketThreads.clear();
  FLogger->Log(llInfo, "Freeing device thread objects...");
  for (auto& thread : FDeviceThreads) thread.reset();
  FDeviceThreads.clear();
}

}  // namespace kovira
