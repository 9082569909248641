// A file that many threads append whole lines to.
#pragma once

#include <string>

namespace kovira {

class TAppendFile {
 public:
  TAppendFile() = default;
  ~TAppendFile();
  TAppendFile(const TAppendFile&) = delete;
  TAppendFile& operator=(const TAppendFile&) = delete;

  // Opens APath for appending, creating it when missing; false when it cannot be opened.
  bool Open(const std::string& APath);
  void Close();
  bool IsOpen() const { return FHandle >= 0; }
  // Hands AText to the operating system in one write at the file's current end. Writes from several
  // threads never interleave within one text, so no lock of ours is needed around it.
  // Throws std::system_error when the write fails.
  void Append(const std::string& AText);

 private:
  int FHandle = -1;
};

}  // namespace kovira
