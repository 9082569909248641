// A file that many threads append whole lines to.
#pragma once

#include <cstddef>
#include <string>

#include "framework/base/mutex.h"

namespace kovira {

class TAppendFile {
 public:
  TAppendFile() = default;
  ~TAppendFile();
  TAppendFile(const TAppendFile&) = delete;
  TAppendFile& operator=(const TAppendFile&) = delete;

  // Opens APath for appending, creating it when missing; false when it cannot be opened.
  // From the first call on, a write past the process's file-size limit fails with EFBIG instead of
  // ending the process with SIGXFSZ.
  // REQUIRES: no other thread uses the file meanwhile (as for Close).
  bool Open(const std::string& APath);
  void Close();
  bool IsOpen() const { return FHandle >= 0; }
  // Appends AText at the file's end, whole or not at all: answers 0 when all of it was written, else the
  // errno of the write that failed (ENOSPC, EFBIG, EIO, ...), and the part of AText that had reached the
  // file before it is taken out again, so that the file never ends in a piece of it. *ACut is set when
  // that part could not be taken out (the file keeps it, at its end or before what another writer added
  // after it). Appends from several threads follow one another, each whole.
  int Append(const std::string& AText, bool* ACut = nullptr) EXCLUDES(FLock);

 private:
  // Appends AText with the file held alone, piece after piece until all of it is in or a write fails.
  int AppendAlone(const std::string& AText, bool* ACut) REQUIRES(FLock);
  // Takes the last AWritten bytes, the start of AText, out of the file; false when it cannot.
  bool TakeBack(const std::string& AText, std::size_t AWritten) REQUIRES(FLock);

  int FHandle = -1;
  // Held shared by each append, whose one write the kernel keeps whole, and alone once a write stopped
  // short: its piece is then taken out, and the text tried again, while nobody appends, so that no line
  // another thread has just added is taken out with it. Held alone by every append, it would cost most log
  // lines a system call and a thread switch once many threads log at once.
  TSharedMutex FLock;
};

}  // namespace kovira
