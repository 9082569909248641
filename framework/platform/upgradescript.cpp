/*
 * Prepares and launches the replacement of a running service's executable by an uploaded one.
 * MakeUpgradePlan derives every path from the executable's path: the upload is "<exe>_new" and the
 * script is "upgrade.sh" in the executable's folder. UpgradeScriptText writes a shell script that
 * waits for a given process to end, moves the upload over the executable and starts the service
 * again, through systemctl or detached with setsid. WriteFileReplacing puts the script in place,
 * and StartUpgradeScript launches it with the waited-for pid as its first argument, so the script
 * is written before it is started.
 */
#include "framework/platform/upgradescript.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "framework/platform/paths.h"
#include "framework/platform/process.h"
#include "framework/platform/servicerunner.h"

namespace kovira {

namespace {

// A text as one word for the POSIX shell, whatever characters the path holds.
std::string ShellQuote(const std::string& AText) {
  // Inside single quotes the shell takes every character literally except the quote itself, which
  // is closed, escaped and reopened: it's becomes 'it'\''s'.
  std::string quoted = "'";
  for (char c : AText) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

// A pause as sleep(1) takes it: whole seconds as they are ("5"), others with their fraction ("0.25").
std::string SleepArgument(int AMilliseconds) {
  const int ms = AMilliseconds < 0 ? 0 : AMilliseconds;
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    // Adding 1000 and dropping the first digit pads the remainder to three digits: 1250 ms gives
    // "1250", then "250", trimmed to "25", so "1.25"; 50 ms gives "050", then "05", so "0.05". The
    // remainder is non-zero, so trimming never empties it.
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text;
}

std::string ErrnoText(const std::string& AWhat, int AError) { return AWhat + ": " + std::strerror(AError); }

}  // namespace

TUpgradePlan MakeUpgradePlan(const std::string& AExePath, bool AUnderServiceManager) {
  TUpgradePlan plan;
  plan.ExePath = AExePath;
  const std::string dir = ExtractFileDir(AExePath);
  // A bare executable name lives in the working directory, so cd and the script path still work.
  plan.ExeDir = dir.empty() ? std::string(".") : dir;
  plan.NewPath = AExePath + "_new";
  plan.ScriptPath = IncludeTrailingPathDelimiter(plan.ExeDir) + "upgrade.sh";
  plan.ServiceName = ExtractFileName(AExePath);
  plan.UnderServiceManager = AUnderServiceManager;
  return plan;
}

TUpgradePlan CurrentUpgradePlan() { return MakeUpgradePlan(ExePath(), RunningUnderServiceManager()); }

std::string UpgradeScriptText(const TUpgradePlan& APlan) {
  const std::string dir = ShellQuote(APlan.ExeDir);
  const std::string exe = ShellQuote(APlan.ExePath);
  const std::string next = ShellQuote(APlan.NewPath);
  std::string text;
  text += "#!/bin/sh\n";
  text += "# Puts the uploaded executable in place once process $1 has ended, starts the service again\n";
  text += "# and removes this script.\n";
  text += "cd " + dir + " || exit 1\n";
  text += "sleep " + SleepArgument(APlan.FirstPauseMilliseconds) + "\n";
  text += "# A process that has ended but was not collected by its parent yet (state Z) counts as ended.\n";
  text += "running() {\n";
  // A failed read means the pid no longer exists, which also counts as ended.
  text += "    read -r stat 2>/dev/null < \"/proc/$1/stat\" || return 1\n";
  // The command name in the second field may hold spaces or parentheses, so the state is taken
  // after the last ") " and cut at the next space.
  text += "    state=${stat##*')' }\n";
  text += "    state=${state%% *}\n";
  text += "    [ \"$state\" != Z ] && [ \"$state\" != X ]\n";
  text += "}\n";
  text += "while running \"$1\"; do\n";
  text += "    sleep " + SleepArgument(APlan.PollMilliseconds) + "\n";
  text += "done\n";
  text += "if [ -f " + next + " ]; then\n";
  text += "    chmod u+x " + next + " && mv -f " + next + " " + exe + "\n";
  text += "fi\n";
  if (APlan.UnderServiceManager) {
    // "restart" rather than "start": it starts a unit that stopped, and also replaces the old program
    // when the unit's restart policy brought it back before the rename.
    text += "systemctl restart " + ShellQuote(APlan.ServiceName) + "\n";
  } else {
    // setsid -f forks by itself: a background job of a non-interactive shell ("&") would start the
    // service with SIGINT and SIGQUIT ignored.
    text += "setsid -f " + exe + " --run </dev/null >/dev/null 2>&1\n";
  }
  text += "rm -f " + ShellQuote(APlan.ScriptPath) + "\n";
  return text;
}

bool WriteFileReplacing(const std::string& APath, const std::string& AData, unsigned AMode,
                        std::string* AError) {
  auto fail = [&](const std::string& AText) {
    if (AError) *AError = AText;
    return false;
  };
  // mkstemp fills in the six X's; the temporary file sits beside the target, so the final rename
  // replaces the target in one step and nothing ever sees a half-written file.
  std::string tempPath = APath + ".XXXXXX";
  int fd = ::mkstemp(tempPath.data());
  if (fd < 0) return fail(ErrnoText("cannot create " + tempPath, errno));
  auto discard = [&](const std::string& AText) {
    ::close(fd);
    ::unlink(tempPath.c_str());
    return fail(AText);
  };
  std::size_t done = 0;
  while (done < AData.size()) {
    ssize_t written = ::write(fd, AData.data() + done, AData.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return discard(ErrnoText("cannot write " + tempPath, errno));
    done += static_cast<std::size_t>(written);
  }
  if (::fchmod(fd, static_cast<mode_t>(AMode)) != 0)
    return discard(ErrnoText("cannot set mode of " + tempPath, errno));
  // Flushed before the rename, so the new name never points to data not yet on disk.
  if (::fsync(fd) != 0) return discard(ErrnoText("cannot write " + tempPath, errno));
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(tempPath.c_str());
    return fail(ErrnoText("cannot write " + tempPath, error));
  }
  if (::rename(tempPath.c_str(), APath.c_str()) != 0) {
    int error = errno;
    ::unlink(tempPath.c_str());
    return fail(ErrnoText("cannot rename " + tempPath + " to " + APath, error));
  }
  return true;
}

unsigned NewExecutableMode(const TUpgradePlan& APlan) {
  struct stat st {};
  if (::stat(APlan.ExePath.c_str(), &st) != 0) return 0755;
  // The old permission bits are kept, with owner execute added so the script's chmod u+x is not
  // the only guard; 0755 when the executable cannot be examined.
  return (static_cast<unsigned>(st.st_mode) & 0777) | S_IXUSR;
}

bool StartUpgradeScript(const TUpgradePlan& APlan, int AWaitPid, std::string* AError) {
  std::string pid = std::to_string(AWaitPid);
  if (!APlan.UnderServiceManager)
    return StartDetachedProcess("/bin/sh", {APlan.ScriptPath, pid}, APlan.ExeDir, nullptr, AError);
  // Under the service manager the script runs as a transient unit of its own rather than as a
  // child of the service; --collect removes that unit even when it fails.
  std::string systemdRun = FindProgramInPath("systemd-run");
  if (systemdRun.empty()) {
    if (AError) *AError = "systemd-run is not installed";
    return false;
  }
  // systemd-run returns once the transient unit has started, so its exit code tells whether it did.
  std::string error;
  int code = RunProgramAndWait(
      systemdRun,
      {"--quiet", "--collect", "--working-directory=" + APlan.ExeDir, "/bin/sh", APlan.ScriptPath, pid},
      APlan.ExeDir, 30000, &error);
  if (code == 0) return true;
  // A negative code means the program could not be run or waited for, and error then holds the
  // reason.
  if (AError) *AError = code < 0 ? error : "systemd-run answered exit code " + std::to_string(code);
  return false;
}

int CurrentProcessId() { return static_cast<int>(::getpid()); }

}  // namespace kovira
