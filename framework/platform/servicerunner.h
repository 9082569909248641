// The service framework of this platform: command line, foreground run with signals, systemd unit.
#pragma once

#include <string>

namespace kovira {

struct TServiceDefinition {
  std::string Name;         // service and unit name ("tervik")
  std::string DisplayName;  // "Tervik Daemon"
  std::string Description;
  bool AcceptPause = false;
};

// What the service framework calls: Start when the service starts, Stop when it is stopped, ShutDown when
// the system goes down. Pause and Continue change nothing and report success.
class TServiceDaemon {
 public:
  virtual ~TServiceDaemon() = default;
  virtual bool Start() = 0;
  virtual bool Stop() = 0;
  virtual bool ShutDown() { return Stop(); }
  virtual bool Pause() { return true; }
  virtual bool Continue() { return true; }
};

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread, so every thread created afterwards (also
// inside libraries that install handlers of their own) leaves them to the service runner. Call first
// thing in main, before any library starts a thread.
void PrepareServiceSignals();

// Runs the framework's command line: -r/--run (Start, wait for SIGTERM/SIGINT or RequestServiceStop,
// Stop), -i/--install and -u/--uninstall (systemd unit, folder overridable with KOVIRA_SYSTEMD_UNIT_DIR),
// -h/--help. Answers the process exit code.
int RunService(const TServiceDefinition& ADefinition, TServiceDaemon& ADaemon, int AArgc, char** AArgv);

// Asks a service started with --run to stop in order, exactly as SIGTERM does. Safe from any thread.
void RequestServiceStop();

// True when the process runs as the systemd unit that --install wrote (the unit named after the executable).
bool RunningUnderServiceManager();

// The systemd unit that --install writes for the executable at AExePath: it runs "AExePath --run" in the
// executable's folder, with LOCALAPPDATA, APPDATA and ProgramData as this process has them. Each path and
// value is written in the form its setting takes, so that systemd reads back exactly what was meant.
// Throws std::runtime_error, saying why, for a path or value that systemd cannot take: a path that is not
// UTF-8, an executable path that holds a quote, a backslash or a control character.
std::string ServiceUnitText(const TServiceDefinition& ADefinition, const std::string& AExePath);

// Path of the unit file for a service name.
std::string ServiceUnitPath(const std::string& AName);

}  // namespace kovira
