// Files that hold secrets: readable and writable by the owner only, replaced whole or not at all.
#pragma once

#include <string>

#include "framework/platform/paths.h"

namespace kovira {

// Writes AData to a new temporary file beside APath (mode 0600 whatever the process's umask), flushes it
// to disk and renames it over APath, so a reader or a crash sees the old content or the new, never part of
// either. The folder must exist. Throws std::runtime_error naming the path and the system's reason; the
// old file is then untouched and no temporary file is left behind.
void ReplacePrivateFile(const std::string& APath, const std::string& AData);

// As ReplacePrivateFile, but only where no file is: false, and nothing written, when something is at APath
// by the time the new file would be put there. A file that appears meanwhile is never replaced.
bool CreatePrivateFile(const std::string& APath, const std::string& AData);

// Reads the whole regular file at APath into AText: fpFile. fpMissing when nothing is there, fpUnreachable
// with the reason in AReason when it cannot be reached or read (as ProbeFile; and a read that fails). AText
// is empty unless the file was read.
TFileProbe ReadPrivateFile(const std::string& APath, std::string& AText, std::string& AReason);

}  // namespace kovira
