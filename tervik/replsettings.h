// What the replication worker and its executors need of the configuration, fixed when the worker is created.
#pragma once

#include <cstdint>
#include <string>

namespace kovira::tervik {

// The default of TReplicationSettings::ConnectTimeout, in seconds (why: replsettings.cpp).
inline constexpr int32_t kDefaultConnectTimeout = 3;

// What the worker and its executors need of the configuration, fixed when the worker is created.
struct TReplicationSettings {
  std::string Dsn;
  std::string User;
  std::string Password;
  int32_t RetryInterval = 10;  // seconds; 0 or below means 10
  int32_t IdleTimeout = 60;    // seconds an executor stays without work; negative is several weeks

  // Not in the configuration file: how long a gap in the log's ids is held before it is passed when the
  // sender's monitoring tables do not show this user the other attachments (why 2 s: replsettings.cpp).
  int32_t GapGraceMs = 2000;
  // Not in the configuration file either: after how long a gap that a writer on the sender still holds is
  // logged, naming the attachments it waits for.
  int32_t GapWarnMs = 60000;
  // Not in the configuration file either: the bounded waits on every database (why: replsettings.cpp).
  int32_t ConnectTimeout = kDefaultConnectTimeout;  // seconds each step of an attach may take
  // A call on any connection to the sending database (the worker's, the executors', API requests').
  int32_t SenderCallTimeoutMs = 10000;
  int32_t ReceiverCallTimeoutMs = 30000;  // a call on an executor's connection to its receiver
  // Not in the configuration file either: the bounds of one replayed batch (why: replsettings.cpp). A
  // batch ends with the statement that reaches BatchBytes, so a larger one makes a batch of its own.
  int32_t BatchRows = 5000;
  int32_t BatchBytes = 4 << 20;
};

// The retry delay and the idle limit in milliseconds, computed without overflow for any setting.
int64_t RetryDelayMs(int32_t ARetryInterval);
int64_t IdleLimitMs(int32_t AIdleTimeout);

}  // namespace kovira::tervik
