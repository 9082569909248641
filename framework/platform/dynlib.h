// Loading a shared library at run time and finding its entry points by name.
#pragma once

#include <string>

namespace kovira {

// A loaded library; null when none.
using TLibHandle = void*;

// The platform's file name of a library with the base name ABaseName ("EUSignCP" -> "libEUSignCP.so").
std::string SharedLibraryFileName(const std::string& ABaseName);

// Loads AFileName: a name with a path separator is taken as that file, a bare name goes through the
// system's library search. Every entry point is resolved at once, so a library that needs what the
// system lacks fails here, not at its first call. Null on failure, with the system's message in AError.
TLibHandle LoadSharedLibrary(const std::string& AFileName, std::string* AError);

// The address of the export AName, or null when the library has none.
void* GetLibrarySymbol(TLibHandle AHandle, const char* AName);

// Releases a library handle; nothing for null.
void FreeSharedLibrary(TLibHandle AHandle);

}  // namespace kovira
