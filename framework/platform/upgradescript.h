// The files and the helper script that replace a running executable by an uploaded one and start the
// service again once the running process has ended: what a Windows port would replace.
#pragma once

#include <string>

namespace kovira {

struct TUpgradePlan {
  std::string ExePath;      // full path of the executable to replace
  std::string ExeDir;       // its folder, without trailing separator: the script's and the service's folder
  std::string NewPath;      // where the upload is written: ExePath followed by "_new"
  std::string ScriptPath;   // "upgrade.sh" in ExeDir
  std::string ServiceName;  // the executable's file name, which is also the systemd unit's name
  bool UnderServiceManager = false;  // restart through systemd rather than by starting the executable
  // The script's first pause, and how often it then looks whether the old process has ended. The service
  // keeps these defaults; a test shortens them instead of sleeping through them.
  int FirstPauseMilliseconds = 5000;
  int PollMilliseconds = 2000;
};

// The plan for an executable given by its full path.
TUpgradePlan MakeUpgradePlan(const std::string& AExePath, bool AUnderServiceManager);
// The plan for the running executable of this process.
TUpgradePlan CurrentUpgradePlan();

// The script's text. Run with the process id to wait for as its only argument, it waits FirstPause (5 s),
// then until that process has ended (testing every Poll, 2 s), renames the new file over the executable (made
// executable first; nothing is renamed when the new file is missing), starts the service again (systemd's
// "restart" of the unit, or the executable with --run, detached, in its folder, with the script's
// environment) and deletes itself.
std::string UpgradeScriptText(const TUpgradePlan& APlan);

// Writes AData to APath with the permission bits AMode through a temporary file in the same folder that is
// renamed onto APath once complete, so APath holds either its old content or all of AData. False with
// AError set when it cannot; the temporary file is removed then.
bool WriteFileReplacing(const std::string& APath, const std::string& AData, unsigned AMode,
                        std::string* AError);

// The permission bits for the new executable: those of the running one (0755 when they cannot be read),
// always with execute permission for the owner.
unsigned NewExecutableMode(const TUpgradePlan& APlan);

// Starts the written script detached so that it outlives this process, waiting for AWaitPid. Under systemd
// the script runs as a transient unit of its own through systemd-run: a process left in the service's own
// control group would be killed with the service. False with AError set when it cannot be started.
bool StartUpgradeScript(const TUpgradePlan& APlan, int AWaitPid, std::string* AError);

// The id of this process, which the script waits for.
int CurrentProcessId();

}  // namespace kovira
