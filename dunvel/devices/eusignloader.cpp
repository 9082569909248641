/*
 * Loads the EUSign shared library at most once per process and binds its entry points into a
 * function table, which is handed out only when every name was found. Loading tries the file
 * inside the given folder first, then the bare file name, and prints each failure to standard
 * output. One process-wide state record holds the module, the table and the loaded flag.
 * GetEUSignInterface answers null until a load has completed, and unloading frees the module and
 * clears the flag.
 */
#include "dunvel/devices/eusignloader.h"

#include <cstdio>

#include "framework/platform/dynlib.h"

namespace kovira::dunvel {

namespace {

// Process-wide, and trivially destructible on purpose: the PRRO unit's end runs among the static
// destructors and may still unload the library after this file's statics would have gone.
struct TLoaderState {
  TLibHandle Module;
  bool Loaded;
  TEUSignInterface Table;
};
// The empty braces zero the record, so Loaded starts false and Module null; the annotation
// declares LibLock as its guard.
TLoaderState State GUARDED_BY(LibLock){};

template <class Slot>
bool Bind(TLibHandle AModule, const char* AName, Slot& ASlot) {
  void* address = GetLibrarySymbol(AModule, AName);
  ASlot = reinterpret_cast<Slot>(address);
  return address != nullptr;
}

void SayLine(const std::string& ALine) {
  // Flushed at once so each line shows up immediately, even though standard output may be
  // buffered.
  std::fputs((ALine + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string EUSignLibraryFileName() { return SharedLibraryFileName(kEUSignLibraryName); }

bool LoadEUSignLibrary(const std::string& AFolder) {
  // A call after a successful load does nothing and answers true.
  if (State.Loaded) return true;
  const std::string fileName = EUSignLibraryFileName();
  // AFolder is joined as it stands, so it must end with a path separator or be empty.
  const std::string fullName = AFolder + fileName;
  std::string error;
  TLibHandle module = LoadSharedLibrary(fullName, &error);
  if (module == nullptr) {
    SayLine("LoadLibrary failed for: " + fullName);
    SayLine("Error: " + error);
    module = LoadSharedLibrary(fileName, &error);
    if (module == nullptr) {
      SayLine("LoadLibrary failed fallback for: " + fileName);
      SayLine("Error: " + error);
      return false;
    }
  }
  State.Module = module;

  TEUSignInterface& t = State.Table;
  bool complete = true;
  // In the order of the library's interface; every name is looked up even after one is missing.
  complete &= Bind(module, "EUInitialize", t.EUInitialize);
  complete &= Bind(module, "EUIsInitialized", t.EUIsInitialized);
  complete &= Bind(module, "EUFinalize", t.EUFinalize);
  complete &= Bind(module, "EUSetSettings", t.EUSetSettings);
  complete &= Bind(module, "EUShowCertificates", t.EUShowCertificates);
  complete &= Bind(module, "EUResetPrivateKey", t.EUResetPrivateKey);
  complete &= Bind(module, "EUFreeCertOwnerInfo", t.EUFreeCertOwnerInfo);
  complete &= Bind(module, "EUGetErrorDesc", t.EUGetErrorDesc);
  complete &= Bind(module, "EUSignDataInternal", t.EUSignDataInternal);
  complete &= Bind(module, "EUGetFileStoreSettings", t.EUGetFileStoreSettings);
  complete &= Bind(module, "EUSetFileStoreSettings", t.EUSetFileStoreSettings);
  complete &= Bind(module, "EUReadPrivateKeyFile", t.EUReadPrivateKeyFile);
  complete &= Bind(module, "EUEnumOwnCertificates", t.EUEnumOwnCertificates);
  complete &= Bind(module, "EUFreeCertificatesArray", t.EUFreeCertificatesArray);
  complete &= Bind(module, "EUGetJKSPrivateKey", t.EUGetJKSPrivateKey);
  complete &= Bind(module, "EUGetJKSPrivateKeyFile", t.EUGetJKSPrivateKeyFile);
  // With a name missing, Loaded stays false and GetEUSignInterface keeps answering null.
  if (!complete) return false;
  State.Loaded = true;
  return true;
}

const TEUSignInterface* GetEUSignInterface() { return State.Loaded ? &State.Table : nullptr; }

void UnloadEUSignLibrary() {
  // Does nothing unless a load completed.
  if (!State.Loaded) return;
  FreeSharedLibrary(State.Module);
  State.Module = nullptr;
  State.Loaded = false;
}

}  // namespace kovira::dunvel
