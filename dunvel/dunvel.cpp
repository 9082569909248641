// dunvel: gives Kovira applications access to the point-of-sale devices.
#include "dunvel/dunvelconfig.h"
#include "dunvel/threadmain.h"
#include "framework/appversion.h"
#include "framework/logger.h"
#include "framework/serviceprogram.h"

namespace kovira {

// The service's daemon: TBaseDaemon runs the life cycle, and this class supplies only its three
// log messages and the worker it starts.
class TDunvelDaemon : public TBaseDaemon {
 public:
  TDunvelDaemon()
      : TBaseDaemon({"Starting Dunvel Daemon", "Dunvel daemon stopped", "Dunvel daemon shut down"}) {}

 protected:
  // Each call builds a fresh TDaemonWorkerThread, which the caller owns through the returned
  // unique_ptr.
  std::unique_ptr<TMainWorker> CreateWorker() override { return std::make_unique<TDaemonWorkerThread>(); }
};

}  // namespace kovira

int main(int argc, char** argv) {
  using namespace kovira;
  TDunvelDaemon daemon;
  TProgramDefinition program;
  program.Service = {"dunvel", "Dunvel Daemon",
                     "A service to provide hardware access for Kovira applications", false};
  // RunProgram reaches the settings only through this lambda, so it uses the same TDunvelConfig
  // object that Config() gives everywhere else.
  program.Config = []() -> TBaseConfig& { return Config(); };
  program.LogStartup = [] { FLogger->LogFmt(llInfo, "Starting %s version %s", "dunvel", AppVersion); };
  return RunProgram(program, daemon, argc, argv);
}
