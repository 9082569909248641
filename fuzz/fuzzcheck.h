// What the fuzz targets share: the process log kept in memory and checked after every input, and the
// checks that several targets make of what the units produce.
#pragma once

#include <string>

namespace kovira::fuzz {

// Creates the process log (FLogger) in an anonymous memory file, once per process, so the units log as
// they do in the services without touching the disk. Standard output is sent to /dev/null first when it
// is a terminal, so the log is not echoed there.
void StartLogCapture();

// Checks every line logged since the last call, then empties the log. A line is
// "yyyy-mm-dd hh:nn:ss.zzz [LEVEL] message" followed by CR LF, and its message holds neither CR nor LF:
// text from outside that reached the log raw would break a line or forge one. Aborts on the first line
// that is not so.
void CheckLogLines();

// Aborts the input with AWhat and ADetail on standard error; libFuzzer then keeps the input as a crash.
[[noreturn]] void Fail(const char* AWhat, const std::string& ADetail = std::string());
// Fail(AWhat) when ACondition is false. Where the detail costs something to build, write
// "if (!condition) Fail(what, detail)" so it is built only for a failure.
inline void Require(bool ACondition, const char* AWhat) {
  if (!ACondition) Fail(AWhat);
}

// True when AText is one JSON value in UTF-8 (the JSON reader refuses ill-formed UTF-8 in strings).
bool IsUtf8Json(const std::string& AText);

// A folder of this process's own for the files a target needs, made on first use under $TMPDIR (else
// /dev/shm, else /tmp) and removed when the process ends. No trailing separator.
const std::string& ScratchDir();
std::string ReadFile(const std::string& APath);                      // "" when it cannot be read
void WriteFile(const std::string& APath, const std::string& AText);  // aborts when it cannot

// AText with every byte outside printable ASCII shown as \xNN, for the messages of Require.
std::string Visible(const std::string& AText, std::size_t ALimit = 400);

}  // namespace kovira::fuzz
