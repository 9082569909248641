// Each program run as an operator would: version request, default configuration, log, orderly stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/childprocess.h"
#include "tests/support/scratchhome.h"
#include "tests/support/systemdunit.h"

namespace kovira {
namespace {

using namespace std::chrono_literals;
using testing::ProgramPath;
using testing::ReadFile;
using testing::TChildProcess;
using testing::TScratchHome;

// %PORT% and %LOG% are filled in by Replace. The rest must match the default file byte for byte,
// including the commented-out whitelist line and the CR LF ends.
const char kMainTemplate[] =
    "[main]\r\n"
    "port=%PORT%\r\n"
    "apikey=\r\n"
    ";whitelist=127.0.0.1;192.168.0.0/24;192.168.1.1-10\r\n"
    "whitelist=127.0.0.1\r\n"
    ";file can be full path, or just filename\r\n"
    "logfile=%LOG%\r\n";

// What differs between the three programs: the default port, the log file name, the INI sections
// after main, and the log lines a clean run writes.
struct TProgramCase {
  std::string Name;
  std::string Port;
  std::string Log;
  std::string Sections;               // what follows section main in the default file
  std::vector<std::string> LogLines;  // in this order
};

// Lets gtest print a case by its program name instead of raw bytes.
void PrintTo(const TProgramCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

// tervik's default file adds a remote section to the database one. dunvel's holds only
// commented-out device examples.
std::vector<TProgramCase> Programs() {
  return {
      {"tervik",
       "4602",
       "tervik.log",
       "\r\n[database]\r\ndsn=localhost:kovira\r\nuser=SYSDBA\r\npassword=fbadminpw\r\nretryinterval=10\r\n"
       "\r\n[remote]\r\nidletimeout=60\r\n",
       {"[INFO ] Starting app", "[DEBUG] Creating TTervikDamonMapper", "[DEBUG] Starting Tervik daemon",
        "[INFO ] Daemon started, PID=", "[INFO ] Stopping HTTP server from worker thread",
        "[INFO ] Worker thread terminated", "[INFO ] Daemon worker thread destroyed",
        "[INFO ] Tervik daemon stopped"}},
      {"pelmor",
       "7003",
       "pelmor.log",
       "\r\n[database]\r\ndsn=localhost:kovira\r\nuser=SYSDBA\r\npassword=fbadminpw\r\nretryinterval=10\r\n",
       {"[DEBUG] Starting Pelmor daemon", "[DEBUG] Creating daemon worker thread",
        "[INFO ] Daemon started, PID=", "[INFO ] Stopping HTTP server from worker thread",
        "[INFO ] Worker thread terminated", "[INFO ] Daemon worker thread destroyed",
        "[INFO ] Pelmor daemon stopped"}},
      {"dunvel",
       "4601",
       "dunvel.log",
       "\r\n[device_example_scaner]\r\n; name=MyScanner\r\n; type=scanner\r\n; subtype=serial\r\n"
       "; device=/dev/ttyS0\r\n"
       "\r\n[device_example_prro]\r\n; name=MyPRRO\r\n; type=prro\r\n; subtype=eusign\r\n"
       "; key_path=/opt/kovira/etc/keys/Key-6.dat\r\n; certs_path=/opt/kovira/etc/cert/\r\n"
       "; key_password=MyKeyPhraseGoesHre\r\n; proxy_address=proxy.example.com\r\n; proxy_port=8080\r\n"
       "; http_retries=2\r\n; http_retry_delay_ms=1000\r\n; timeout_ms=45000\r\n"
       "\r\n[device_example_scales]\r\n; name=MyScales\r\n; type=scales\r\n; device=/dev/ttyS1\r\n"
       "; model=DigiDS\r\n; timeout=5000\r\n",
       {"[INFO ] Starting dunvel version 1.", "[DEBUG] Starting Dunvel Daemon",
        "[INFO ] Daemon started, PID=", "[INFO ] Stopping HTTP server from main worker",
        "[INFO ] Main worker thread terminated cleanly.", "[INFO ] Main worker thread destroyed",
        "[INFO ] Dunvel daemon stopped"}},
  };
}

// Replaces only the first match and returns the edited copy. If AFrom is absent, find yields npos
// and std::string::replace throws std::out_of_range.
std::string Replace(std::string AText, const std::string& AFrom, const std::string& ATo) {
  return AText.replace(AText.find(AFrom), AFrom.size(), ATo);
}

// Runs each test once per program in Programs(), each in a fresh scratch home.
class ProgramTest : public ::testing::TestWithParam<TProgramCase> {
 protected:
  // A copy of the program in a scratch folder, so its own folder holds no configuration or logs.
  std::string CopyProgram(const std::string& AFolder = "bin") {
    std::string dir = FHome.Root() + "/" + AFolder;
    std::filesystem::create_directories(dir);
    std::string exe = dir + "/" + GetParam().Name;
    // copy_file throws if exe already exists, so each folder is copied into once per test.
    std::filesystem::copy_file(ProgramPath(GetParam().Name), exe);
    return exe;
  }
  TScratchHome FHome;
};

TEST_P(ProgramTest, VersionRequestAnywhereEndsBeforeAnyFileIsMade) {
  // The folder must exist for the emptiness check after the loop.
  FHome.SetFolder("LOCALAPPDATA");
  std::string exe = CopyProgram();
  // The version flag wins wherever it stands, even beside --install or --run or after an unknown
  // argument.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"-v"}, {"--install", "--version"}, {"x", "-v", "--run"}}) {
    std::vector<std::string> command = {exe};
    command.insert(command.end(), args.begin(), args.end());
    std::string out;
    EXPECT_EQ(testing::RunToEnd(command, &out), 0);
    // Exactly four dotted numbers and one newline, nothing else.
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d+\.\d+\.\d+\.\d+\n)"))) << out;
  }
  EXPECT_TRUE(std::filesystem::is_empty(FHome.Root() + "/LOCALAPPDATA"))
      << "no INI file for a version request";

  std::string out;
  EXPECT_NE(testing::RunToEnd({exe, "--VERSION"}, &out), 0) << "capitals are no version request";
  EXPECT_NE(out.find("Usage:"), std::string::npos) << out;
}

TEST_P(ProgramTest, RunCreatesDefaultFileLogsAndStopsOnSigterm) {
  const TProgramCase& program = GetParam();
  // The INI goes under LOCALAPPDATA/Kovira and the log under ProgramData/Kovira/Logs.
  std::string local = FHome.SetFolder("LOCALAPPDATA");
  std::string pd = FHome.SetFolder("ProgramData");
  std::string exe = CopyProgram();

  TChildProcess child({exe, "--run"});
  std::string logPath = pd + "/Kovira/Logs/" + program.Log;
  ASSERT_TRUE(
      testing::WaitUntil([&] { return ReadFile(logPath).find("Daemon started") != std::string::npos; }, 10s))
      << child.Output();
  child.Signal(SIGTERM);
  int code = -1;
  ASSERT_TRUE(child.Wait(10s, &code)) << "SIGTERM must end the service";
  EXPECT_EQ(code, 0);

  std::string iniPath = local + "/Kovira/" + program.Name + ".ini";
  EXPECT_NE(
      child.Output().find("Configuration file not found. Creating a default one at: \"" + iniPath + "\""),
      std::string::npos)
      << child.Output();
  // For tervik this yields port=4602 and logfile=tervik.log, followed by its database and remote
  // sections.
  std::string expected =
      Replace(Replace(kMainTemplate, "%PORT%", program.Port), "%LOG%", program.Log) + program.Sections;
  EXPECT_EQ(ReadFile(iniPath), expected);

  std::string log = ReadFile(logPath);
  std::size_t pos = 0;
  // Each line is searched from where the previous one matched, so a line found only earlier in the
  // log fails the order check.
  for (const auto& line : program.LogLines) {
    std::size_t found = log.find(line, pos);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    pos = found;
  }
  // Without the multiline flag, ^ anchors at the start of the text, so only the first line's
  // timestamp is checked.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[)"))) << log;
  EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
  // The first LF must come straight after the first CR.
  EXPECT_EQ(log.find("\n"), log.find("\r\n") + 1) << "lines end with CR LF";

  // A second run reads the file and never rewrites it.
  testing::WriteFile(iniPath, ReadFile(iniPath) + ";operator's note\r\n");
  TChildProcess second({exe, "--run"});
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        std::string text = ReadFile(logPath);
        // find and rfind differ only when "Daemon started" occurs at least twice, that is, once
        // the second run has logged to the same file.
        return text.find("Daemon started") != text.rfind("Daemon started");
      },
      10s));
  // SIGINT must stop the service as cleanly as SIGTERM did.
  second.Signal(SIGINT);
  ASSERT_TRUE(second.Wait(10s, &code));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(second.Output().find("Configuration file not found"), std::string::npos);
  EXPECT_EQ(ReadFile(iniPath), expected + ";operator's note\r\n");
}

// Holds a TCP port on 127.0.0.1, listening, for the life of the object.
class TTakenPort {
 public:
  TTakenPort() {
    // Binding port 0 on loopback lets the kernel choose a free port, which getsockname then reads
    // back.
    FSocket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Passed in as the buffer size and overwritten by getsockname with the size it filled.
    socklen_t size = sizeof address;
    if (FSocket < 0 || ::bind(FSocket, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(FSocket, 1) != 0 ||
        ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    FPort = ntohs(address.sin_port);
  }
  // Closing the socket frees the port when the object goes out of scope.
  ~TTakenPort() { ::close(FSocket); }
  int Port() const { return FPort; }

 private:
  int FSocket = -1;
  int FPort = 0;
};

// A service that cannot serve its API does not run on unreachable: it says why, stops what it started and
// exits non-zero, so that the service manager starts it again.
TEST_P(ProgramTest, APortTakenFailsTheStartAndTheProcessExitsNonZero) {
  const TProgramCase& program = GetParam();
  std::string local = FHome.SetFolder("LOCALAPPDATA");
  std::string pd = FHome.SetFolder("ProgramData");
  std::string exe = CopyProgram();
  // Held before the INI is written, so the port in the file is certainly taken while the program
  // runs.
  TTakenPort taken;
  std::filesystem::create_directories(local + "/Kovira");
  testing::WriteFile(
      local + "/Kovira/" + program.Name + ".ini",
      Replace(Replace(kMainTemplate, "%PORT%", std::to_string(taken.Port())), "%LOG%", program.Log) +
          program.Sections);

  TChildProcess child({exe, "--run"});
  int code = 0;
  // The program must exit by itself within 20 s, with code 1.
  ASSERT_TRUE(child.Wait(20s, &code)) << child.Output();
  EXPECT_EQ(code, 1);
  std::string log = ReadFile(pd + "/Kovira/Logs/" + program.Log);
  std::size_t pos = 0;
  // The errors must be followed by the program's normal shutdown lines. For tervik, size minus 3
  // is index 5, "Worker thread terminated", then "Tervik daemon stopped".
  for (const std::string& line :
       {"[ERROR] HTTP server cannot listen on port " + std::to_string(taken.Port()),
        std::string("[ERROR] Worker start-up failed (API): the HTTP server is not listening\r\n"),
        program.LogLines[program.LogLines.size() - 3], program.LogLines.back()}) {
    std::size_t found = log.find(line, pos);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    pos = found;
  }
  // Start-up must fail before the daemon announces itself.
  EXPECT_EQ(log.find("Daemon started"), std::string::npos) << log;
}

// A shop installs the program wherever it keeps its software: the unit it writes starts it from a folder
// whose path holds blanks, "$" and "%" (systemd's own check agrees, where the machine has it), and from a
// folder systemd cannot start anything in, the install says why and writes no unit.
TEST_P(ProgramTest, InstallWritesAUnitSystemdStartsFromTheProgramsFolder) {
  const TProgramCase& program = GetParam();
  FHome.SetFolder("LOCALAPPDATA");
  const std::string units = FHome.Root() + "/units";
  // The install writes its unit into this folder instead of the system one.
  setenv("KOVIRA_SYSTEMD_UNIT_DIR", units.c_str(), 1);
  const std::string unitPath = units + "/" + program.Name + ".service";

  const std::string folder = "Kovira Shop/bin $HOME 100%h";
  const std::string exe = CopyProgram(folder);
  std::string out;
  EXPECT_EQ(testing::RunToEnd({exe, "--install"}, &out), 0) << out;
  const std::string unit = ReadFile(unitPath);
  // systemd reads % as a specifier, so "100%h" must appear as "100%%h". Blanks and "$HOME" stay as
  // they are, inside quotes in ExecStart.
  const std::string dir = FHome.Root() + "/Kovira Shop/bin $HOME 100%%h";
  EXPECT_NE(unit.find("\nExecStart=\"" + dir + "/" + program.Name + "\" --run\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nWorkingDirectory=" + dir + "\n"), std::string::npos) << unit;
  // VerifyUnit gives nothing where the machine has no systemd check, and the check is then
  // skipped.
  if (const std::optional<testing::TUnitVerdict> verdict = testing::VerifyUnit(unitPath)) {
    EXPECT_EQ(verdict->ExitCode, 0) << verdict->Output << unit;
    // The checker's output must not mention this unit at all, so it raised no warning about it.
    EXPECT_EQ(verdict->Output.find(program.Name + ".service"), std::string::npos) << verdict->Output << unit;
  }

  // Removing the unit lets the failed install be shown to write none.
  std::filesystem::remove(unitPath);
  const std::string quoted = CopyProgram("O'Brien's till");
  // A quote in the folder name must make the install exit with 1 and name the reason.
  EXPECT_EQ(testing::RunToEnd({quoted, "--install"}, &out), 1) << out;
  EXPECT_NE(out.find("Cannot install the service \"" + program.Name +
                     "\": systemd cannot start an executable "
                     "whose path holds a quote"),
            std::string::npos)
      << out;
  EXPECT_FALSE(std::filesystem::exists(unitPath));
  // Cleared so later tests see the default unit folder.
  unsetenv("KOVIRA_SYSTEMD_UNIT_DIR");
}

// Each instance is named after its program, for example
// ProgramTest.VersionRequestAnywhereEndsBeforeAnyFileIsMade/dunvel.
INSTANTIATE_TEST_SUITE_P(Programs, ProgramTest, ::testing::ValuesIn(Programs()),
                         [](const auto& info) { return info.param.Name; });

}  // namespace
}  // namespace kovira
