#include "framework/platform/serialport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/pseudoterminal.h"
#include "tests/support/scratchhome.h"

namespace kovira {
namespace {

using Clock = std::chrono::steady_clock;
using testing::TPseudoTerminal;

// The line's settings as any program opening the device sees them.
struct termios LineSettings(const std::string& APath) {
  int fd = ::open(APath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  struct termios settings {};
  ::tcgetattr(fd, &settings);
  ::close(fd);
  return settings;
}

// A pseudo-terminal keeps eight data bits and no parity whatever is asked (it has no line), so the
// table checks what it does show: odd, mark and space, stop bits, flow control and speed.
TEST(SerialPortTest, SettingsReachTheLine) {
  struct TCase {
    char Parity;
    int StopBits;
    bool SoftFlow, HardFlow;
    bool Odd, Stick, TwoStops;
  };
  const TCase cases[] = {
      {'N', 1, false, false, false, false, false},
      {'o', 2, false, false, true, false, true},
      {'M', 1, false, false, true, true, false},
      {'s', 1, false, false, false, true, false},
      {'E', 1, true, false, false, false, false},
      // Unknown letters and an empty value are no parity; only 2 is two stop bits (1 is one, not 1.5).
      {'X', 0, false, true, false, false, false},
      {'\0', 3, true, true, false, false, false},
  };
  TPseudoTerminal line;
  TSerialPort port;
  port.Open(line.DevicePath());
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string("parity ") + (c.Parity ? c.Parity : '0') + " stops " +
                 std::to_string(c.StopBits));
    TSerialSettings settings;
    settings.Parity = c.Parity;
    settings.StopBits = c.StopBits;
    settings.SoftFlow = c.SoftFlow;
    settings.HardFlow = c.HardFlow;
    port.Configure(settings);
    struct termios s = LineSettings(line.DevicePath());
    EXPECT_EQ((s.c_cflag & PARODD) != 0, c.Odd);
    EXPECT_EQ((s.c_cflag & CMSPAR) != 0, c.Stick);
    EXPECT_EQ((s.c_cflag & CSTOPB) != 0, c.TwoStops);
    EXPECT_EQ((s.c_cflag & CRTSCTS) != 0, c.HardFlow);
    EXPECT_EQ((s.c_iflag & (IXON | IXOFF)) == (IXON | IXOFF), c.SoftFlow);
    // Raw: bytes pass unchanged (no CR to LF, no echo, no line editing).
    EXPECT_EQ(s.c_iflag & (ICRNL | INLCR | IGNCR), 0u);
    EXPECT_EQ(s.c_lflag & (ICANON | ECHO), 0u);
  }
  TSerialSettings fast;
  fast.BaudRate = 115200;
  fast.DataBits = 7;
  port.Configure(fast);
  struct termios fastSettings = LineSettings(line.DevicePath());
  EXPECT_EQ(cfgetispeed(&fastSettings), static_cast<speed_t>(B115200));

  TSerialSettings bad;
  bad.DataBits = 9;
  EXPECT_THROW(port.Configure(bad), ESerialError);
  bad = TSerialSettings();
  bad.BaudRate = 12345;
  EXPECT_THROW(port.Configure(bad), ESerialError);
}

TEST(SerialPortTest, ReadsWritesAndAnswersOfFixedSize) {
  TPseudoTerminal line;
  TSerialPort port;
  port.Open(line.DevicePath());
  port.Configure(TSerialSettings());

  EXPECT_FALSE(port.WaitForData(0));
  EXPECT_EQ(port.ReadAvailable(), "");
  line.Write(std::string("ab\r\n\x02\xff", 6));
  ASSERT_TRUE(port.WaitForData(2000));
  std::string got;
  for (auto deadline = Clock::now() + std::chrono::seconds(2); got.size() < 6 && Clock::now() < deadline;)
    if (port.WaitForData(50)) got += port.ReadAvailable();
  EXPECT_EQ(got, std::string("ab\r\n\x02\xff", 6)) << "every byte unchanged";

  EXPECT_TRUE(port.Send(std::string("\x00\x00\x03", 3), 500));
  EXPECT_EQ(line.Read(3, 2000), std::string("\x00\x00\x03", 3));

  // An answer that comes in pieces, each within the piece time-out, is whole.
  line.Write("BB\r");
  std::thread late([&line] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    line.Write("  12.345");
  });
  EXPECT_EQ(port.ReceiveExact(11, 400), "BB\r  12.345");
  late.join();
  // A short answer is no answer, and costs one piece time-out.
  line.Write("BB\r12");
  auto start = Clock::now();
  EXPECT_EQ(port.ReceiveExact(11, 200), "");
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(190));
  // Purge drops what was left over.
  line.Write("stale");
  ASSERT_TRUE(port.WaitForData(2000));
  port.Purge();
  EXPECT_FALSE(port.WaitForData(50));
}

TEST(SerialPortTest, MissingDevicesFilesAndHangUpsAreErrors) {
  testing::TScratchHome home;
  TSerialPort port;
  EXPECT_FALSE(SerialDeviceExists(home.Root() + "/ttyNone"));
  EXPECT_THROW(port.Open(home.Root() + "/ttyNone"), ESerialError);
  testing::WriteFile(home.Root() + "/plain", "not a port");
  EXPECT_TRUE(SerialDeviceExists(home.Root() + "/plain"));
  try {
    port.Open(home.Root() + "/plain");
    FAIL() << "a plain file opened as a serial port";
  } catch (const ESerialError& e) {
    EXPECT_NE(std::string(e.what()).find("Not a serial port"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(port.IsOpen());

  TPseudoTerminal line;
  line.LinkAt(home.Root() + "/ttyScanner");
  EXPECT_TRUE(SerialDeviceExists(home.Root() + "/ttyScanner"));
  port.Open(home.Root() + "/ttyScanner");
  port.Configure(TSerialSettings());
  line.Unplug();
  EXPECT_FALSE(SerialDeviceExists(home.Root() + "/ttyScanner")) << "a link to a gone device is no device";
  ASSERT_TRUE(port.WaitForData(2000)) << "a hang-up wakes the reader";
  EXPECT_THROW(port.ReadAvailable(), ESerialError);
}

}  // namespace
}  // namespace kovira
