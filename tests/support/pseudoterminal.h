// A pseudo-terminal pair standing for a serial device: the program under test opens the device side (by
// its path, or through a link the test makes to it, as a shop's /dev/serial/by-id link), and the test
// writes and reads the other side as the device would.
#pragma once

#include <cstddef>
#include <string>

namespace kovira::testing {

class TPseudoTerminal {
 public:
  // The device side is raw from the start (no echo, no line editing), so bytes written before the
  // program opens it reach it unchanged. Throws std::runtime_error.
  TPseudoTerminal();
  ~TPseudoTerminal();  // unplugs
  TPseudoTerminal(const TPseudoTerminal&) = delete;
  TPseudoTerminal& operator=(const TPseudoTerminal&) = delete;

  const std::string& DevicePath() const { return FDevicePath; }  // /dev/pts/N
  // Makes ALink a symbolic link to the device side, replacing what stood there.
  void LinkAt(const std::string& ALink) const;
  // Writes every byte to the program (bounded: throws when the program does not read for seconds).
  void Write(const std::string& ABytes);
  // Writes what fits, waiting up to ATimeoutMs for room; answers how many bytes went (a device that sends
  // whether or not anybody reads).
  std::size_t WriteSome(const std::string& ABytes, int ATimeoutMs);
  // What the program sent: up to ACount bytes, waiting at most ATimeoutMs for them all.
  std::string Read(std::size_t ACount, int ATimeoutMs);
  // Waits up to ATimeoutMs for the program's next bytes and answers what has come by then (empty when
  // nothing came).
  std::string ReadSome(int ATimeoutMs);
  // Closes both sides: the device file disappears, and an open device side reports a hang-up.
  void Unplug();
  bool Plugged() const { return FMaster >= 0; }

 private:
  int FMaster = -1;
  int FSlave = -1;  // held open so the device side keeps its settings and never hangs up by itself
  std::string FDevicePath;
};

}  // namespace kovira::testing
