// Binding of the qualified electronic signature library (EUSignCP), loaded at run time: one process-wide
// table of its entry points. The library itself is outside the system; what is declared here is what the
// PRRO worker relies on from it. Every function takes and returns 32-bit integers and follows the C
// calling convention; every call into the library is made under the PRRO unit's LibLock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/base/mutex.h"

namespace kovira::dunvel {

// Entry points in the order of the binding's list of export names.
struct TEUSignInterface {
  // 0 on success; called once per process before any other operation.
  int32_t (*EUInitialize)();
  int32_t (*EUIsInitialized)();
  // Called once at the end of the process; its result is not read.
  void (*EUFinalize)();
  void (*EUSetSettings)();
  void (*EUShowCertificates)();
  // Drops the library's current key (every device's: the library holds one).
  void (*EUResetPrivateKey)();
  // Releases what EUReadPrivateKeyFile put into the caller's owner information storage.
  void (*EUFreeCertOwnerInfo)(void* AOwnerInfo);
  // The library's description of an error code: zero-terminated text in code page 1251, the library's.
  const char* (*EUGetErrorDesc)(int32_t AError);
  // Signs AData with the current key. Only the text form is asked for: ASignedText receives the signed
  // data as Base64 text owned by the library; ASignedData and ASignedLength are passed null.
  int32_t (*EUSignDataInternal)(int32_t AAppendCert, const uint8_t* AData, uint32_t ADataLength,
                                char** ASignedText, uint8_t** ASignedData, uint32_t* ASignedLength);
  // The certificate store folder (into a buffer of kStorePathChars) and seven settings, each passed back
  // unchanged to EUSetFileStoreSettings.
  int32_t (*EUGetFileStoreSettings)(char* APath, int32_t* AValue1, int32_t* AValue2, int32_t* AValue3,
                                    int32_t* AValue4, int32_t* AValue5, int32_t* AValue6, int32_t* AValue7);
  int32_t (*EUSetFileStoreSettings)(const char* APath, int32_t AValue1, int32_t AValue2, int32_t AValue3,
                                    int32_t AValue4, int32_t AValue5, int32_t AValue6, int32_t AValue7);
  // Reads the key file with its password; the key becomes the library's one current key and
  // AOwnerInfo (kOwnerInfoSize bytes of the caller's) is filled.
  int32_t (*EUReadPrivateKeyFile)(const char* AKeyPath, const char* APassword, void* AOwnerInfo);
  // Points ACertInfo at the library's information on the own certificate AIndex (0: the key just read).
  int32_t (*EUEnumOwnCertificates)(int32_t AIndex, void** ACertInfo);
  void (*EUFreeCertificatesArray)();
  void (*EUGetJKSPrivateKey)();
  void (*EUGetJKSPrivateKeyFile)();
};

// Records exchanged with the library, as far as they are read: sizes and byte offsets.
constexpr std::size_t kStorePathChars = 1041;
constexpr std::size_t kOwnerInfoSize = 140;
constexpr std::size_t kOwnerTextOffset = 36;  // a pointer of the platform's size to zero-terminated text
// 16-bit values of the end of the certificate's validity.
constexpr std::size_t kCertEndYearOffset = 236;
constexpr std::size_t kCertEndMonthOffset = 238;
constexpr std::size_t kCertEndDayOffset = 242;
constexpr std::size_t kCertEndHourOffset = 244;
constexpr std::size_t kCertEndMinuteOffset = 246;

// The library's base name; its file is the platform's shared library name of it (libEUSignCP.so).
constexpr const char* kEUSignLibraryName = "EUSignCP";

// The lock around every call into the signature library and into its binding (defined with the rest of
// the library's process-wide state in deviceprro.cpp).
extern TMutex LibLock;

// Loads the library from AFolder followed directly by its file name (no separator added), and when that
// fails by the bare file name through the system's library search, writing two lines on standard output
// per failed attempt. Binds every entry point by name; true once the table is complete. A library that
// lacks an entry point is refused and stays loaded; a later call tries again. True at once when the
// library is already bound.
bool LoadEUSignLibrary(const std::string& AFolder) REQUIRES(LibLock);
// The table while the library is bound, otherwise null.
const TEUSignInterface* GetEUSignInterface() REQUIRES(LibLock);
// Frees the bound library; nothing when it is not bound.
void UnloadEUSignLibrary() REQUIRES(LibLock);
// The file name tried in AFolder: AFolder followed by the platform's library file name.
std::string EUSignLibraryFileName();

}  // namespace kovira::dunvel
