/*
 * Opens a serial line, configures it, and moves bytes over it with time-outs. A name the serial
 * library can look up is opened through the library; any other terminal device is opened directly
 * with termios. The two fields FLibraryPort and FFd record which path was taken: when FLibraryPort
 * is set, it owns the descriptor and Close releases both through the library, and otherwise Close
 * closes FFd itself. Open must come first, because Configure, ReadAvailable, Send, ReceiveExact
 * and Purge all throw while FFd is negative. The descriptor is always left non-blocking, so every
 * wait goes through poll, and ReceiveExact is built from WaitForData and ReadAvailable.
 */
#include "framework/platform/serialport.h"

#include <fcntl.h>
#include <libserialport.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace kovira {

namespace {

using Clock = std::chrono::steady_clock;

// The order must match kParities in Configure, which is indexed by these values.
enum class TParityKind { pkNone, pkOdd, pkEven, pkMark, pkSpace };

TParityKind ParityKind(char AParity) {
  // 'N', '\0' and every unlisted character fall to the default, which is no parity.
  switch (AParity) {
    case 'O':
    case 'o':
      return TParityKind::pkOdd;
    case 'E':
    case 'e':
      return TParityKind::pkEven;
    case 'M':
    case 'm':
      return TParityKind::pkMark;
    case 'S':
    case 's':
      return TParityKind::pkSpace;
    default:
      return TParityKind::pkNone;
  }
}

// The library's message for its last failure; its own text for argument errors.
std::string LibraryMessage(sp_return AResult) {
  // Only SP_ERR_FAIL carries a library error text, and it is copied before the library's buffer is
  // freed.
  if (AResult == SP_ERR_FAIL) {
    char* text = sp_last_error_message();
    std::string message = text ? text : "unknown error";
    sp_free_error_message(text);
    return message;
  }
  switch (AResult) {
    case SP_ERR_ARG:
      return "invalid argument";
    case SP_ERR_MEM:
      return "out of memory";
    case SP_ERR_SUPP:
      return "not supported by this port";
    default:
      return "unknown error";
  }
}

speed_t TermiosSpeed(int ABaudRate, bool* AKnown) {
  static const std::pair<int, speed_t> kSpeeds[] = {
      {50, B50},         {75, B75},         {110, B110},        {134, B134},       {150, B150},
      {200, B200},       {300, B300},       {600, B600},        {1200, B1200},     {1800, B1800},
      {2400, B2400},     {4800, B4800},     {9600, B9600},      {19200, B19200},   {38400, B38400},
      {57600, B57600},   {115200, B115200}, {230400, B230400},  {460800, B460800}, {500000, B500000},
      {576000, B576000}, {921600, B921600}, {1000000, B1000000}};
  // This is a linear lookup: 115200 yields B115200 with AKnown true, while 14400 is absent and
  // yields AKnown false and a B9600 that Configure never uses.
  for (const auto& [rate, speed] : kSpeeds)
    if (rate == ABaudRate) {
      *AKnown = true;
      return speed;
    }
  *AKnown = false;
  return B9600;
}

// Pseudo-terminal device sides (Unix 98 numbering): they carry no line, so the system keeps them at eight
// data bits without parity whatever is asked, and the C library reports that as a refused setting.
bool IsPseudoTerminal(int AFd) {
  struct stat info {};
  // A failed fstat or a descriptor that is not a character device counts as no pseudo-terminal, so
  // a refused setting is then still reported.
  if (::fstat(AFd, &info) != 0 || !S_ISCHR(info.st_mode)) return false;
  unsigned major = ::major(info.st_rdev);
  return major >= 136 && major <= 143;
}

int RemainingMs(Clock::time_point ADeadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ADeadline - Clock::now()).count();
  // This clamps to 0 once the deadline has passed, and Send treats 0 as expired.
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

bool SerialDeviceExists(const std::string& AName) {
  struct stat info {};
  // An empty name answers false without a system call, and because stat follows links, a link to
  // nothing counts as absent.
  return !AName.empty() && ::stat(AName.c_str(), &info) == 0;
}

TSerialPort::~TSerialPort() { Close(); }

void TSerialPort::Fail(const std::string& AWhat, int AErrno) const {
  throw ESerialError(AWhat + ": " + std::strerror(AErrno));
}

void TSerialPort::Open(const std::string& AName) {
  // Closing first means a reopened object never keeps the previous port; FName is updated even if
  // this open then fails.
  Close();
  FName = AName;
  sp_port* port = nullptr;
  if (sp_get_port_by_name(AName.c_str(), &port) == SP_OK) {
    sp_return result = sp_open(port, SP_MODE_READ_WRITE);
    if (result != SP_OK) {
      std::string message = LibraryMessage(result);
      // The message is taken before the port is freed so that it describes the sp_open failure.
      sp_free_port(port);
      throw ESerialError("Cannot open port: " + message);
    }
    int fd = -1;
    // All later I/O uses the descriptor directly, so a library port without one is unusable and is
    // released.
    if (sp_get_port_handle(port, &fd) != SP_OK || fd < 0) {
      sp_close(port);
      sp_free_port(port);
      throw ESerialError("Cannot open port: no handle");
    }
    FLibraryPort = port;
    FFd = fd;
  } else {
    // The library lists only ports the system describes as such; pseudo-terminals and links to ports are
    // terminal devices all the same and are opened directly.
    if (port) sp_free_port(port);
    // O_NOCTTY keeps the device from becoming this process's controlling terminal, and O_NONBLOCK
    // keeps open from waiting on the line.
    int fd = ::open(AName.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) Fail("Cannot open port", errno);
    struct termios settings {};
    // tcgetattr fails on anything that is not a terminal, which is how such a file is refused; the
    // descriptor is closed before throwing.
    if (::tcgetattr(fd, &settings) != 0) {
      int error = errno;
      ::close(fd);
      Fail("Not a serial port", error);
    }
    FFd = fd;
  }
  // Reads and writes below wait with poll and their own time-outs, never inside read or write.
  int flags = ::fcntl(FFd, F_GETFL);
  // This applies to both open paths, and on failure Close releases whatever was opened before the
  // error is thrown.
  if (flags < 0 || ::fcntl(FFd, F_SETFL, flags | O_NONBLOCK) < 0) {
    int error = errno;
    Close();
    Fail("Cannot open port", error);
  }
}

void TSerialPort::Configure(const TSerialSettings& ASettings) {
  if (FFd < 0) throw ESerialError("Port is not open");
  // These checks come before either path, and the data-bit range also keeps the kSizes index
  // within 0 to 3.
  if (ASettings.DataBits < 5 || ASettings.DataBits > 8)
    throw ESerialError("Unsupported number of data bits: " + std::to_string(ASettings.DataBits));
  if (ASettings.BaudRate <= 0)
    throw ESerialError("Unsupported baud rate: " + std::to_string(ASettings.BaudRate));
  const TParityKind parity = ParityKind(ASettings.Parity);
  const bool twoStopBits = ASettings.StopBits == 2;

  // Through the library any positive rate is passed on and the library judges it; termios below is
  // never touched.
  if (FLibraryPort) {
    sp_port_config* config = nullptr;
    if (sp_new_config(&config) != SP_OK) throw ESerialError("Cannot configure port: out of memory");
    static const sp_parity kParities[] = {SP_PARITY_NONE, SP_PARITY_ODD, SP_PARITY_EVEN, SP_PARITY_MARK,
                                          SP_PARITY_SPACE};
    sp_set_config_baudrate(config, ASettings.BaudRate);
    sp_set_config_bits(config, ASettings.DataBits);
    sp_set_config_parity(config, kParities[static_cast<int>(parity)]);
    sp_set_config_stopbits(config, twoStopBits ? 2 : 1);
    sp_set_config_xon_xoff(config, ASettings.SoftFlow ? SP_XONXOFF_INOUT : SP_XONXOFF_DISABLED);
    // Without hardware flow control, RTS is held on and CTS is ignored; DTR is always on and DSR
    // is always ignored.
    sp_set_config_rts(config, ASettings.HardFlow ? SP_RTS_FLOW_CONTROL : SP_RTS_ON);
    sp_set_config_cts(config, ASettings.HardFlow ? SP_CTS_FLOW_CONTROL : SP_CTS_IGNORE);
    sp_set_config_dtr(config, SP_DTR_ON);
    sp_set_config_dsr(config, SP_DSR_IGNORE);
    sp_return result = sp_set_config(FLibraryPort, config);
    sp_free_config(config);
    if (result != SP_OK) throw ESerialError("Cannot configure port: " + LibraryMessage(result));
    return;
  }

  bool known = false;
  speed_t speed = TermiosSpeed(ASettings.BaudRate, &known);
  // The direct path accepts only rates that are in TermiosSpeed's table.
  if (!known) throw ESerialError("Unsupported baud rate: " + std::to_string(ASettings.BaudRate));
  struct termios settings {};
  if (::tcgetattr(FFd, &settings) != 0) Fail("Cannot configure port", errno);
  ::cfmakeraw(&settings);
  ::cfsetispeed(&settings, speed);
  ::cfsetospeed(&settings, speed);
  settings.c_cflag |= CLOCAL | CREAD;
  // Every size, parity, stop and flow bit is cleared first, so nothing from the device's previous
  // settings survives.
  settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  static const tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  // For example, DataBits 7 gives index 2, which is CS7.
  settings.c_cflag |= kSizes[ASettings.DataBits - 5];
  switch (parity) {
    case TParityKind::pkNone:
      break;
    case TParityKind::pkOdd:
      settings.c_cflag |= PARENB | PARODD;
      break;
    case TParityKind::pkEven:
      settings.c_cflag |= PARENB;
      break;
    case TParityKind::pkMark:
      // Mark parity is PARODD together with CMSPAR; space parity below uses CMSPAR without PARODD.
      settings.c_cflag |= PARENB | CMSPAR | PARODD;
      break;
    case TParityKind::pkSpace:
      settings.c_cflag |= PARENB | CMSPAR;
      break;
  }
  if (twoStopBits) settings.c_cflag |= CSTOPB;
  if (ASettings.HardFlow) settings.c_cflag |= CRTSCTS;
  settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  if (ASettings.SoftFlow) settings.c_iflag |= IXON | IXOFF;
  // With both values at zero, read returns at once with whatever is waiting, so all waiting is
  // done by poll.
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  // An EINVAL is ignored only when the device is a pseudo-terminal; see IsPseudoTerminal.
  if (::tcsetattr(FFd, TCSANOW, &settings) != 0 && !(errno == EINVAL && IsPseudoTerminal(FFd)))
    Fail("Cannot configure port", errno);
}

void TSerialPort::Close() {
  if (FLibraryPort) {
    sp_close(FLibraryPort);
    sp_free_port(FLibraryPort);
    FLibraryPort = nullptr;
  } else if (FFd >= 0) {
    ::close(FFd);
  }
  // This is reset on both paths, so IsOpen is false afterwards.
  FFd = -1;
}

bool TSerialPort::WaitForData(int AMilliseconds) {
  if (FFd < 0) return false;
  struct pollfd wait {
    FFd, POLLIN, 0
  };
  // A time-out or a poll error gives false; a negative AMilliseconds waits without limit.
  int ready = ::poll(&wait, 1, AMilliseconds);
  // Hang-up and error flags also answer true, so that the following read can raise the error.
  return ready > 0 && (wait.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL));
}

std::string TSerialPort::ReadAvailable(std::size_t AMax) {
  if (FFd < 0) throw ESerialError("Port is not open");
  // The buffer is sized to AMax and then shrunk to what arrived; when AMax is 0, read returns 0
  // and only the hang-up check below runs.
  std::string data(AMax, '\0');
  ssize_t count = ::read(FFd, data.data(), data.size());
  if (count > 0) {
    data.resize(static_cast<std::size_t>(count));
    return data;
  }
  if (count < 0) {
    // These mean nothing is waiting yet, not a failure.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::string();
    // A terminal whose other side has gone answers EIO (a pseudo-terminal) or ENODEV.
    if (errno == EIO || errno == ENODEV) throw ESerialHangUp("Read failed: the device hung up");
    Fail("Read failed", errno);
  }
  // A terminal answers a read with nothing waiting as an empty one, and so does a terminal that was hung
  // up (its device removed): only the hang-up flag tells them apart.
  struct pollfd check {
    FFd, POLLIN, 0
  };
  // A zero time-out makes this poll only collect the flags and never wait.
  if (::poll(&check, 1, 0) > 0 && (check.revents & (POLLHUP | POLLERR | POLLNVAL)))
    throw ESerialHangUp("Read failed: the device hung up");
  return std::string();
}

bool TSerialPort::Send(const std::string& AData, int ATimeoutMs) {
  if (FFd < 0) throw ESerialError("Port is not open");
  // The deadline is fixed once, so time spent across partial writes counts against the single
  // ATimeoutMs.
  const auto deadline = Clock::now() + std::chrono::milliseconds(ATimeoutMs);
  std::size_t sent = 0;
  while (sent < AData.size()) {
    ssize_t count = ::write(FFd, AData.data() + sent, AData.size() - sent);
    if (count > 0) {
      sent += static_cast<std::size_t>(count);
      continue;
    }
    // A write of zero bytes, or one that would block, falls through to wait for room.
    if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) Fail("Write failed", errno);
    int left = RemainingMs(deadline);
    if (left == 0) return false;
    struct pollfd wait {
      FFd, POLLOUT, 0
    };
    ::poll(&wait, 1, left);
  }
  return true;
}

std::string TSerialPort::ReceiveExact(std::size_t ACount, int APieceTimeoutMs) {
  if (FFd < 0) throw ESerialError("Port is not open");
  std::string answer;
  while (answer.size() < ACount) {
    // The time-out applies to each piece, not to the whole answer: 10 bytes arriving 3 at a time,
    // each within APieceTimeoutMs, succeed whatever the total time, but a gap throws away the
    // bytes already read.
    if (!WaitForData(APieceTimeoutMs)) return std::string();
    // Asking only for the remainder means the answer never goes past ACount, and a hang-up throws
    // from ReadAvailable.
    answer += ReadAvailable(ACount - answer.size());
  }
  return answer;
}

void TSerialPort::Purge() {
  if (FFd < 0) throw ESerialError("Port is not open");
  // TCIOFLUSH discards unread input and unsent output together.
  if (::tcflush(FFd, TCIOFLUSH) != 0) Fail("Purge failed", errno);
}

}  // namespace kovira
