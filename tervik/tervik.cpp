// tervik: keeps the receiving Kovira databases in step with the sending one.
#include "framework/logger.h"
#include "framework/serviceprogram.h"
#include "tervik/tervikconfig.h"
#include "tervik/threadmain.h"

namespace kovira::tervik {

class TTervikDaemon : public TBaseDaemon {
 public:
  // Hands the base its three log messages for starting, stopping and shutting down.
  TTervikDaemon()
      : TBaseDaemon({"Starting Tervik daemon", "Tervik daemon stopped", "Tervik daemon shut down"}) {}

 protected:
  // The daemon's own part is its main worker, a TDaemonWorkerThread, which builds the service's
  // threads and stops them in order.
  std::unique_ptr<TMainWorker> CreateWorker() override { return std::make_unique<TDaemonWorkerThread>(); }
};

}  // namespace kovira::tervik

int main(int argc, char** argv) {
  using namespace kovira;
  using namespace kovira::tervik;
  TTervikDaemon daemon;
  TProgramDefinition program;
  program.Service = {"tervik", "Tervik Daemon", "A service to synchronise changes between Kovira databases",
                     true};
  // The configuration is the one Config() returns, created from tervik.ini on first use.
  program.Config = []() -> TBaseConfig& { return Config(); };
  program.LogStartup = [] { FLogger->Log(llInfo, "Starting app"); };
  // Writes two debug lines and registers nothing else.
  program.RegisterService = [] {
    FLogger->Log(llDebug, "Creating TTervikDamonMapper");
    FLogger->Log(llDebug, "Created TTervikDamonMapper");
  };
  return RunProgram(program, daemon, argc, argv);
}
