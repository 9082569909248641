// Files that hold secrets: readable and writable by the owner only, replaced whole or not at all.
#pragma once

#include <string>

namespace kovira {

// Writes AData to a new temporary file beside APath (mode 0600 whatever the process's umask), flushes it
// to disk and renames it over APath, so a reader or a crash sees the old content or the new, never part of
// either. The folder must exist. Throws std::runtime_error naming the path and the system's reason; the
// old file is then untouched and no temporary file is left behind.
void ReplacePrivateFile(const std::string& APath, const std::string& AData);

}  // namespace kovira
