// A serial line as the device workers use it: open by name, configure, wait for and read what arrives,
// send, and read a fixed-size answer. Every failure is an ESerialError with the system's message.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

struct sp_port;

namespace kovira {

class ESerialError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The line hung up: what a terminal device does when the device behind it goes (a USB adapter unplugged;
// its file goes a little later).
class ESerialHangUp : public ESerialError {
 public:
  using ESerialError::ESerialError;
};

struct TSerialSettings {
  int BaudRate = 9600;
  int DataBits = 8;  // 5 to 8
  // N none, E even, O odd, M mark, S space, in either case; any other character (also '\0') is none.
  char Parity = 'N';
  int StopBits = 1;       // 2 is two stop bits; any other value one
  bool SoftFlow = false;  // XON/XOFF
  bool HardFlow = false;  // RTS/CTS
};

// True when a file (device node, link to one, anything) of that name exists: a serial device counts as
// present exactly when its file does.
bool SerialDeviceExists(const std::string& AName);

// One open serial line. Not thread-safe: one thread at a time (callers hold their own lock).
class TSerialPort {
 public:
  TSerialPort() = default;
  ~TSerialPort();  // closes
  TSerialPort(const TSerialPort&) = delete;
  TSerialPort& operator=(const TSerialPort&) = delete;

  // Opens the device for reading and writing. Ports the serial library knows are opened through it; a
  // terminal device it cannot list (a pseudo-terminal, a link to a port) is opened directly. Throws when
  // the port cannot be opened or is no terminal device. An open port is closed first.
  void Open(const std::string& AName);
  // Raw 8-bit line (no echo, no character translation) with the given settings. Throws when the line
  // refuses them (a data bit count or speed it does not support).
  void Configure(const TSerialSettings& ASettings);
  bool IsOpen() const { return FFd >= 0; }
  void Close();

  // Waits up to AMilliseconds for input; true when some is waiting (or the line reports a hang-up,
  // which the next read turns into an error).
  bool WaitForData(int AMilliseconds);
  // Reads what is waiting, at most AMax bytes, without waiting; empty when nothing is. Throws ESerialHangUp
  // when the line hung up (the device went away), ESerialError on another read error.
  std::string ReadAvailable(std::size_t AMax = 4096);
  // Sends every byte within ATimeoutMs; false when the time-out passed first (the line held back by flow
  // control), and the line may then hold part of AData. Throws on a write error.
  bool Send(const std::string& AData, int ATimeoutMs);
  // Reads exactly ACount bytes, waiting at most APieceTimeoutMs for each further piece. Answers empty
  // text when fewer arrive; throws on a read error.
  std::string ReceiveExact(std::size_t ACount, int APieceTimeoutMs);
  // Discards pending input and output.
  void Purge();

 private:
  [[noreturn]] void Fail(const std::string& AWhat, int AErrno) const;

  std::string FName;
  sp_port* FLibraryPort = nullptr;  // owned; null when the port was opened directly
  int FFd = -1;                     // the open line; owned by FLibraryPort when that is set
};

}  // namespace kovira
