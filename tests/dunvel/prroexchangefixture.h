// A PRRO device that talks to a real HTTP fiscal server on 127.0.0.1, with the stand-in signature library
// signing: the fixture the fiscal exchange's suites share.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "dunvel/devices/deviceprro.h"
#include "framework/base64.h"
#include "tests/dunvel/prrofixture.h"
#include "tests/support/fiscalserver.h"
#include "tests/support/socks5proxy.h"

namespace kovira::dunvel {

using testing::TFiscalReply;
using testing::TFiscalRequest;
using testing::TFiscalServer;

// What an error reply's message ends with when the fiscal server may hold the document.
inline const std::string kMayBeRegistered =
    "; the fiscal server may have registered the document: ask cmd/Check and cmd/Documents before sending it "
    "again";

inline std::string ErrorBody(const std::string& AMessage, int ACode) {
  return "{ \"result\" : \"Error\", \"message\" : \"" + AMessage +
         "\", \"status_code\" : " + std::to_string(ACode) + " }";
}

class PrroExchangeTest : public PrroFixture {
 protected:
  // A running device that talks to FServer, with AOverrides on its properties.
  TPrroWorkerThread* Device(const TProps& AOverrides = {}, const std::string& AName = "Till") {
    TProps props = {{"fiscal_port", std::to_string(FServer.Port())}};
    props.insert(props.end(), AOverrides.begin(), AOverrides.end());
    TPrroWorkerThread* device = Start(Config(AName, props));
    EXPECT_EQ(Status(AName).StatusMessage, "Running");
    return device;
  }
  // The remote status: what the worker's message shows behind the key status of the test's key.
  std::string Remote(const std::string& AName = "Till") {
    std::string message = Status(AName).StatusMessage;
    std::smatch m;
    if (!std::regex_match(message, m, std::regex(R"(OK - Expires at \d{4}-\d\d-\d\d( \d\d:\d\d:00)? (.*))")))
      return "<" + message + ">";
    return m[2];
  }
  static int CountOf(const std::string& AText, const std::string& APart) {
    int count = 0;
    for (auto at = AText.find(APart); at != std::string::npos; at = AText.find(APart, at + 1)) ++count;
    return count;
  }

  TFiscalServer FServer;
};

}  // namespace kovira::dunvel
