// dunvel run with --run as an operator runs it, for the end-to-end suites: in a scratch home whose
// LOCALAPPDATA holds its dunvel.ini (the given device sections after section main) and whose ProgramData
// receives its log, serving its API on a free port of 127.0.0.1, stopped with SIGTERM.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/childprocess.h"
#include "tests/support/httpclient.h"
#include "tests/support/scratchhome.h"

namespace kovira::testing {

class TDunvelService {
 public:
  struct TOptions {
    // Runs a copy in <home>/bin/ with keys/Key-6.dat (a key of the stand-in signature library, password
    // "secret") and certs/ beside it, and the stand-in library in lib/ when WithLibrary: where a PRRO
    // device looks by default.
    bool OwnCopy = false;
    bool WithLibrary = true;
  };

  // Starts the service; it may still be starting when the constructor returns (see Initialise).
  TDunvelService(TScratchHome& AHome, const std::string& ADeviceSections, const TOptions& AOptions);
  TDunvelService(TScratchHome& AHome, const std::string& ADeviceSections)
      : TDunvelService(AHome, ADeviceSections, TOptions()) {}
  ~TDunvelService();  // stops it when still running
  TDunvelService(const TDunvelService&) = delete;
  TDunvelService& operator=(const TDunvelService&) = delete;

  // Waits (up to 10 s) for the API, initialises the token store and answers the administrator's token.
  std::string Initialise();
  // A new token of ARole, made with the administrator's token.
  std::string NewToken(const std::string& AAdmin, const std::string& ARole);
  // The worker record of a device in /api/status; null when it is not there.
  nlohmann::ordered_json Worker(const std::string& AToken, const std::string& AName);
  // SIGTERM, then waits up to ATimeout; true when it ended, with its exit code in *AExitCode.
  bool Stop(std::chrono::milliseconds ATimeout, int* AExitCode);
  bool Stopped() const { return FStopped; }

  std::string Url(const std::string& APath) const;
  int Port() const { return FPort; }
  pid_t Pid() const { return FChild->Pid(); }
  std::string Output() const { return FChild->Output(); }
  std::string Log() const;
  // The folder of the executable that runs, with a trailing separator.
  const std::string& Bin() const { return FBin; }

 private:
  TScratchHome& FHome;
  const int FPort;
  std::string FBin;
  std::unique_ptr<TChildProcess> FChild;
  bool FStopped = false;
};

}  // namespace kovira::testing
