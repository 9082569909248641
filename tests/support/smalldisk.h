// A disk of its own for a test: a small tmpfs mounted on a folder, which the test can fill up or make
// read-only as a real disk becomes full or read-only under a running service. Mounting needs root (or
// CAP_SYS_ADMIN); where it is refused the folder stays a plain folder, Mounted() is false and Why() says
// why, and a test skips what needs a disk of its own.
#pragma once

#include <cstddef>
#include <string>

namespace kovira::testing {

class TSmallDisk {
 public:
  // Creates the folder APath and mounts a tmpfs of ABytes on it.
  TSmallDisk(std::string APath, std::size_t ABytes);
  ~TSmallDisk();  // unmounts; the folder stays (empty)
  TSmallDisk(const TSmallDisk&) = delete;
  TSmallDisk& operator=(const TSmallDisk&) = delete;

  bool Mounted() const { return FMounted; }
  const std::string& Why() const { return FWhy; }
  const std::string& Path() const { return FPath; }

  // Read-only or writable again, as a remount does. Without a mount of its own, a user other than root
  // gets the same from the folder's permissions; root, whom permissions do not stop, gets false.
  bool SetReadOnly(bool AReadOnly);
  // Writes a filler file until the disk is full, then gives back ALeaveBytes (rounded down to whole
  // pages); false without a mount of its own.
  bool Fill(std::size_t ALeaveBytes = 0);
  // Removes the filler.
  void Unfill();
  // Bytes free for a new file now.
  std::size_t FreeBytes() const;

 private:
  std::string FPath;
  bool FMounted = false;
  std::string FWhy;
};

}  // namespace kovira::testing
