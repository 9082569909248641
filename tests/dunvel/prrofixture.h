// What the PRRO suites share: a scratch folder with a key of the stand-in signature library, devices that
// load the stand-in really, and the log written since the test began.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dunvel/devices/deviceprro.h"
#include "framework/logger.h"
#include "framework/threadowner.h"
#include "tests/support/childprocess.h"
#include "tests/support/scratchhome.h"
#include "tests/support/signaturestub.h"

namespace kovira::dunvel {

using namespace std::chrono_literals;
using TProps = std::vector<std::pair<std::string, std::string>>;

class PrroFixture : public ::testing::Test {
 protected:
  // One log per process: the cases of a suite run as parallel processes, and what a test reads back from
  // the log must be its own.
  static void SetUpTestSuite() { InitLogger(testing::ProcessLogPath("dunvel_prro_test")); }

  void SetUp() override {
    FDir = FHome.Root() + "/prro";
    std::filesystem::create_directories(FDir + "/certs");
    FKeyPath = FDir + "/Key-6.dat";
    testing::WriteStubKey(FKeyPath);
    FTracePath = FDir + "/library-calls.txt";
    ::setenv("EUSIGN_STUB_TRACE", FTracePath.c_str(), 1);
    ::unsetenv("EUSIGN_STUB_FAIL");
    FLogStart = testing::ReadFile(FLogger->FilePath()).size();
  }

  void TearDown() override {
    FDevices.clear();  // stops every device before the library goes
    FinalizePrroUnit();
    ::unsetenv("EUSIGN_STUB_TRACE");
    ::unsetenv("EUSIGN_STUB_FAIL");
  }

  // A working device's properties, with AOverrides replacing or adding keys; a value "<absent>" removes
  // the key.
  TDeviceConfig Config(const std::string& AName, const TProps& AOverrides = {}) {
    TProps props = {{"key_path", FKeyPath},          {"key_password", "secret"},
                    {"certs_path", FDir + "/certs"}, {"lib_path", testing::SignatureStubDir()},
                    {"fiscal_host", "127.0.0.1"},    {"fiscal_port", "1"},
                    {"http_retry_delay_ms", "50"},   {"timeout_ms", "5000"}};
    for (const auto& [key, value] : AOverrides) {
      bool replaced = false;
      for (auto& entry : props)
        if (entry.first == key) {
          entry.second = value;
          replaced = true;
        }
      if (!replaced) props.emplace_back(key, value);
    }
    auto properties = std::make_shared<TDeviceProperties>();
    for (const auto& [key, value] : props)
      if (value != "<absent>") properties->Add(key, value);
    return TDeviceConfig{AName, "prro", "eusign", "device_" + AName, properties};
  }

  // Starts a device and waits until its set-up has ended, one way or the other.
  TPrroWorkerThread* Start(const TDeviceConfig& AConfig) {
    FDevices.push_back(StartThread<TPrroWorkerThread>(AConfig, FContext));
    TPrroWorkerThread* device = FDevices.back().get();
    FContext.RegisterDevice(device->Name, device);
    EXPECT_TRUE(testing::WaitUntil(
        [&] {
          TWorkerStatus status = FContext.GetWorkerStatus(AConfig.Name);
          return status.Status == stError || status.StatusMessage == "Running";
        },
        10s))
        << FContext.GetWorkerStatus(AConfig.Name).StatusMessage;
    return device;
  }

  TWorkerStatus Status(const std::string& AName) { return FContext.GetWorkerStatus(AName); }
  std::string NewLog() const { return testing::ReadFile(FLogger->FilePath()).substr(FLogStart); }
  std::string LibraryCalls() const {
    return std::filesystem::exists(FTracePath) ? testing::ReadFile(FTracePath) : std::string();
  }

  testing::TScratchHome FHome;
  std::string FDir;
  std::string FKeyPath;
  std::string FTracePath;
  TDunvelAppContext FContext;
  std::vector<TOwnedThread<TPrroWorkerThread>> FDevices;
  std::size_t FLogStart = 0;
};

}  // namespace kovira::dunvel
