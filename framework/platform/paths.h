// Environment, executable location and folder creation: what a Windows port would replace.
#pragma once

#include <optional>
#include <string>

namespace kovira {

// The value of an environment variable; nullopt when it is not set. An empty value is returned as "".
std::optional<std::string> GetEnvVar(const std::string& AName);
// The value of a variable when it is set and not empty.
std::optional<std::string> GetNonEmptyEnvVar(const std::string& AName);

// Full path of the running executable (/proc/self/exe), and its folder with a trailing separator.
std::string ExePath();
std::string ExeDir();
// The executable's file name without folder (its service name on this platform).
std::string ExeName();

constexpr char PathDelim = '/';
std::string IncludeTrailingPathDelimiter(const std::string& APath);
// "<base>/Kovira/" for a folder variable's value: where the services keep their files.
std::string KoviraDir(const std::string& ABase);
// Creates a folder and its missing parents; true when it exists afterwards.
bool ForceDirectories(const std::string& APath);
bool FileExists(const std::string& APath);

// What stands at a path where a regular file is looked for.
enum TFileProbe { fpMissing, fpFile, fpUnreachable };
// fpMissing only when nothing is there: the file, or a folder on its way, does not exist. fpUnreachable when
// something else keeps the file from being reached (a folder on the way that may not be searched, a file
// where a folder should be, a folder or a device at the path, a symbolic link to nothing on the way, an
// I/O error), with the reason in *AReason. A file that is not there may be created; one that cannot be
// reached may exist all the same.
TFileProbe ProbeFile(const std::string& APath, std::string* AReason = nullptr);
bool IsAbsolutePath(const std::string& APath);
std::string ExtractFileDir(const std::string& APath);  // no trailing separator
std::string ExtractFileName(const std::string& APath);

}  // namespace kovira
