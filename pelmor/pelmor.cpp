// pelmor: serves the contragents and categories of a Kovira database as a REST API.
#include "framework/logger.h"
#include "framework/serviceprogram.h"
#include "pelmor/pelmorconfig.h"
#include "pelmor/threadmain.h"

namespace kovira::pelmor {

// Hands TBaseDaemon its three log texts and, through CreateWorker, a TDaemonWorkerThread as the
// worker it runs.
class TPelmorDaemon : public TBaseDaemon {
 public:
  TPelmorDaemon()
      : TBaseDaemon({"Starting Pelmor daemon", "Pelmor daemon stopped", "Pelmor daemon shut down"}) {}

 protected:
  std::unique_ptr<TMainWorker> CreateWorker() override { return std::make_unique<TDaemonWorkerThread>(); }
};

}  // namespace kovira::pelmor

int main(int argc, char** argv) {
  using namespace kovira;
  using namespace kovira::pelmor;
  TPelmorDaemon daemon;
  TProgramDefinition program;
  program.Service = {"pelmor", "Pelmor Daemon", "A REST API service for Kovira database", false};
  // Passed as a function, so the configuration object is reached only when RunProgram calls it.
  program.Config = []() -> TBaseConfig& { return Config(); };
  // The daemon and the definition live on main's stack for RunProgram's whole run; its result is
  // the process's exit status.
  return RunProgram(program, daemon, argc, argv);
}
