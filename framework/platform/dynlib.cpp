#include "framework/platform/dynlib.h"

#include <dlfcn.h>

namespace kovira {

std::string SharedLibraryFileName(const std::string& ABaseName) { return "lib" + ABaseName + ".so"; }

TLibHandle LoadSharedLibrary(const std::string& AFileName, std::string* AError) {
  // The library's own symbols stay private to it (RTLD_LOCAL): they must not resolve another module's.
  void* handle = ::dlopen(AFileName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr && AError != nullptr) {
    const char* message = ::dlerror();
    *AError = message != nullptr ? message : "unknown error";
  }
  return handle;
}

void* GetLibrarySymbol(TLibHandle AHandle, const char* AName) {
  if (AHandle == nullptr) return nullptr;
  return ::dlsym(AHandle, AName);
}

void FreeSharedLibrary(TLibHandle AHandle) {
  if (AHandle != nullptr) ::dlclose(AHandle);
}

}  // namespace kovira
