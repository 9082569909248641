// A file that many threads append whole lines to.
#pragma once

#include <cstddef>
#include <string>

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
  bool Open(const std::string& APath);
  void Close();
  bool IsOpen() const { return FHandle >= 0; }
  // Hands AText to the operating system in one write at the file's current end. Writes from several
  // threads never interleave within one text, so no lock of ours is needed around it.
  // Answers 0 when all of AText was written, else the errno of the write that failed (ENOSPC, EFBIG,
  // EIO, ...); AWritten then tells how many bytes of AText reached the file before it.
  int Append(const std::string& AText, std::size_t* AWritten = nullptr);

 private:
  int FHandle = -1;
};

}  // namespace kovira
