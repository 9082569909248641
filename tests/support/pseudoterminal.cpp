/*
 * Opens a pseudo-terminal pair, makes the device side raw and keeps it open, and leaves the master
 * end to the test in non-blocking mode, so every wait goes through poll. Write and Read loop until
 * all bytes have moved or a deadline passes, while WriteSome makes a single attempt. ReadSome
 * builds on Read: it waits for one byte, then takes whatever else is already there. Unplug closes
 * both ends and marks them -1, so the destructor after an explicit Unplug closes nothing twice.
 */
#include "tests/support/pseudoterminal.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace kovira::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until ADeadline, truncated and never negative, so it serves both as a poll
// timeout and, at 0, as "time is up"; 0.8 ms left already counts as 0.
int LeftMs(Clock::time_point ADeadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ADeadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

TPseudoTerminal::TPseudoTerminal() {
  FMaster = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // grantpt and unlockpt must succeed before ptsname_r names the device side and it can be opened.
  if (FMaster < 0 || ::grantpt(FMaster) != 0 || ::unlockpt(FMaster) != 0)
    throw std::runtime_error(std::string("pseudo-terminal: ") + std::strerror(errno));
  char name[128];
  if (::ptsname_r(FMaster, name, sizeof name) != 0) throw std::runtime_error("ptsname failed");
  FDevicePath = name;
  FSlave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (FSlave < 0) throw std::runtime_error(std::string("open ") + name + ": " + std::strerror(errno));
  struct termios settings {};
  ::tcgetattr(FSlave, &settings);
  ::cfmakeraw(&settings);
  ::tcsetattr(FSlave, TCSANOW, &settings);
  ::fcntl(FMaster, F_SETFL, ::fcntl(FMaster, F_GETFL) | O_NONBLOCK);
}

TPseudoTerminal::~TPseudoTerminal() { Unplug(); }

void TPseudoTerminal::LinkAt(const std::string& ALink) const {
  ::unlink(ALink.c_str());
  if (::symlink(FDevicePath.c_str(), ALink.c_str()) != 0)
    throw std::runtime_error("symlink " + ALink + ": " + std::strerror(errno));
}

void TPseudoTerminal::Write(const std::string& ABytes) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  std::size_t done = 0;
  while (done < ABytes.size()) {
    ssize_t count = ::write(FMaster, ABytes.data() + done, ABytes.size() - done);
    if (count > 0) {
      done += static_cast<std::size_t>(count);
      continue;
    }
    // EAGAIN and EINTR only mean "try again"; any other error ends the write.
    if (count < 0 && errno != EAGAIN && errno != EINTR)
      throw std::runtime_error(std::string("pseudo-terminal write: ") + std::strerror(errno));
    // The five seconds count from the start of the call, not from the last progress, and are
    // checked only after a write moved nothing.
    if (LeftMs(deadline) == 0) throw std::runtime_error("pseudo-terminal write: the program does not read");
    struct pollfd wait {
      FMaster, POLLOUT, 0
    };
    ::poll(&wait, 1, 20);
  }
}

std::size_t TPseudoTerminal::WriteSome(const std::string& ABytes, int ATimeoutMs) {
  struct pollfd wait {
    FMaster, POLLOUT, 0
  };
  // Empty input, a poll time-out or a poll error all answer 0 without writing.
  if (ABytes.empty() || ::poll(&wait, 1, ATimeoutMs) <= 0) return 0;
  ssize_t count = ::write(FMaster, ABytes.data(), ABytes.size());
  return count > 0 ? static_cast<std::size_t>(count) : 0;
}

std::string TPseudoTerminal::Read(std::size_t ACount, int ATimeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ATimeoutMs);
  std::string data;
  while (data.size() < ACount) {
    struct pollfd wait {
      FMaster, POLLIN, 0
    };
    if (::poll(&wait, 1, LeftMs(deadline)) <= 0) break;
    char buffer[256];
    // Asks for no more than is still missing, so the answer never exceeds ACount bytes.
    ssize_t count = ::read(FMaster, buffer, std::min(sizeof buffer, ACount - data.size()));
    if (count > 0) {
      data.append(buffer, static_cast<std::size_t>(count));
    } else if (count < 0 && errno != EAGAIN && errno != EINTR) {
      // EIO: nobody has the device side open apart from us; wait for the program to open it.
      struct timespec pause {
        0, 5 * 1000 * 1000
      };
      ::nanosleep(&pause, nullptr);
    }
    // Example: with ATimeoutMs 100 and nothing arriving, the poll above waits out the 100 ms and
    // the loop ends with whatever came.
    if (LeftMs(deadline) == 0) break;
  }
  return data;
}

std::string TPseudoTerminal::ReadSome(int ATimeoutMs) {
  std::string data = Read(1, ATimeoutMs);
  if (data.empty()) return data;
  char buffer[256];
  ssize_t count;
  // The master is non-blocking, so this drain stops at the first EAGAIN instead of waiting for
  // more.
  while ((count = ::read(FMaster, buffer, sizeof buffer)) > 0)
    data.append(buffer, static_cast<std::size_t>(count));
  return data;
}

void TPseudoTerminal::Unplug() {
  if (FSlave >= 0) ::close(FSlave);
  if (FMaster >= 0) ::close(FMaster);
  // Both at -1 make Plugged false and any later Unplug a no-op.
  FSlave = FMaster = -1;
}

}  // namespace kovira::testing
