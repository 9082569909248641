// A stand-in for the qualified electronic signature library, built as the shared library the PRRO worker
// loads, for the tests only (never installed). It has the entry points the worker binds, with behaviour a
// test chooses:
// - the key file is a text file of our own (tests/support/signaturestub.h writes it): its password, the
//   owner text, the end of the certificate's validity, and errors to give when signing;
// - the environment variable EUSIGN_STUB_FAIL makes operations fail with a code ("EUInitialize=65535;
//   EUGetFileStoreSettings=3"); EUSIGN_STUB_TRACE names a file that receives one line per call;
// - signing wraps the data in a recognisable envelope (see signaturestub.h) and returns it as Base64 text;
// - EUGetErrorDesc answers in code page 1251.
// The caller serialises every call, as it must for the real library; the state below relies on that.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

namespace {

bool Initialised = false;
bool KeyLoaded = false;
std::string StorePath;
std::string Owner;
std::string Expires;
int32_t SignError = 0;
bool SignEmpty = false;
std::string SignedText;              // the last signed data, the library's until the next call
unsigned char CertificateInfo[256];  // the library's information on the own certificate

constexpr int32_t kBadParameter = 0x0002;
constexpr int32_t kKeyReadError = 0x0013;
constexpr int32_t kBadPassword = 0x0018;
constexpr int32_t kStoreError = 0x0031;
constexpr int32_t kCertificateNotFound = 0x0033;
constexpr int32_t kNotInitialised = 0xFFFE;

void Trace(const char* AName) {
  const char* path = std::getenv("EUSIGN_STUB_TRACE");
  if (path == nullptr || *path == '\0') return;
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd < 0) return;
  std::string line = std::string(AName) + "\n";
  ssize_t written = ::write(fd, line.data(), line.size());
  (void)written;
  ::close(fd);
}

// The code EUSIGN_STUB_FAIL asks AName to fail with, or 0.
int32_t ProvokedError(const char* AName) {
  const char* setting = std::getenv("EUSIGN_STUB_FAIL");
  if (setting == nullptr) return 0;
  std::string text = setting;
  std::string key = std::string(AName) + "=";
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find(';', pos);
    if (end == std::string::npos) end = text.size();
    if (text.compare(pos, key.size(), key) == 0)
      return std::atoi(text.substr(pos + key.size(), end - pos - key.size()).c_str());
    pos = end + 1;
  }
  return 0;
}

std::string Base64(const std::string& ABytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < ABytes.size(); i += 3) {
    uint32_t group = static_cast<unsigned char>(ABytes[i]) << 16;
    if (i + 1 < ABytes.size()) group |= static_cast<unsigned char>(ABytes[i + 1]) << 8;
    if (i + 2 < ABytes.size()) group |= static_cast<unsigned char>(ABytes[i + 2]);
    out += alphabet[group >> 18 & 63];
    out += alphabet[group >> 12 & 63];
    out += i + 1 < ABytes.size() ? alphabet[group >> 6 & 63] : '=';
    out += i + 2 < ABytes.size() ? alphabet[group & 63] : '=';
    // Line breaks as some encoders write them; a reader must skip them.
    if (out.size() % 77 == 76) out += "\r\n";
  }
  return out;
}

void PutWord(std::size_t AOffset, int AValue) {
  uint16_t value = static_cast<uint16_t>(AValue);
  std::memcpy(CertificateInfo + AOffset, &value, sizeof value);
}

// The end of validity as the key file gives it: "+11d", "+36h", "+10d3h", "-1d" (from now, rounded up to
// the next whole minute, local time) or "yyyy-mm-dd hh:nn" taken as it stands, even when no valid date.
bool FillEndOfValidity() {
  int year, month, day, hour, minute;
  if (std::sscanf(Expires.c_str(), "%d-%d-%d %d:%d", &year, &month, &day, &hour, &minute) != 5) {
    if (Expires.empty() || (Expires[0] != '+' && Expires[0] != '-')) return false;
    long long seconds = 0;
    long long number = 0;
    for (std::size_t i = 1; i < Expires.size(); ++i) {
      char c = Expires[i];
      if (c >= '0' && c <= '9') {
        number = number * 10 + (c - '0');
      } else {
        seconds += number * (c == 'd' ? 86400 : c == 'h' ? 3600 : c == 'm' ? 60 : 0);
        number = 0;
      }
    }
    if (Expires[0] == '-') seconds = -seconds;
    std::time_t end = std::time(nullptr) + seconds;
    end = (end + 59) / 60 * 60;
    std::tm local{};
    localtime_r(&end, &local);
    year = local.tm_year + 1900;
    month = local.tm_mon + 1;
    day = local.tm_mday;
    hour = local.tm_hour;
    minute = local.tm_min;
  }
  std::memset(CertificateInfo, 0, sizeof CertificateInfo);
  PutWord(236, year);
  PutWord(238, month);
  PutWord(240, 0);  // day of the week, not read
  PutWord(242, day);
  PutWord(244, hour);
  PutWord(246, minute);
  PutWord(248, 59);  // seconds, not read
  return true;
}

}  // namespace

extern "C" {

int32_t EUInitialize() {
  Trace("EUInitialize");
  if (int32_t error = ProvokedError("EUInitialize")) return error;
  Initialised = true;
  return 0;
}

int32_t EUIsInitialized() { return Initialised ? 1 : 0; }

void EUFinalize() {
  Trace("EUFinalize");
  Initialised = false;
  KeyLoaded = false;
}

void EUSetSettings() {}
void EUShowCertificates() {}
void EUFreeCertificatesArray() {}
void EUGetJKSPrivateKey() {}
#ifndef EUSIGN_STUB_INCOMPLETE
void EUGetJKSPrivateKeyFile() {}
#endif

void EUResetPrivateKey() {
  Trace("EUResetPrivateKey");
  KeyLoaded = false;
}

void EUFreeCertOwnerInfo(void* AOwnerInfo) {
  Trace("EUFreeCertOwnerInfo");
  if (AOwnerInfo == nullptr) return;
  char* text = nullptr;
  std::memcpy(&text, static_cast<unsigned char*>(AOwnerInfo) + 36, sizeof text);
  std::free(text);
  std::memset(static_cast<unsigned char*>(AOwnerInfo) + 36, 0, sizeof text);
}

const char* EUGetErrorDesc(int32_t AError) {
  switch (AError) {
    case kStoreError:  // "Каталог сховища не існує"
      return "\xca\xe0\xf2\xe0\xeb\xee\xe3\x20\xf1\xf5\xee\xe2\xe8\xf9\xe0\x20\xed\xe5\x20\xb3\xf1\xed\xf3"
             "\xba";
    case kBadPassword:  // "Невірний пароль"
      return "\xcd\xe5\xe2\xb3\xf0\xed\xe8\xe9\x20\xef\xe0\xf0\xee\xeb\xfc";
    case kKeyReadError:  // "Ключ не зчитано"
      return "\xca\xeb\xfe\xf7\x20\xed\xe5\x20\xe7\xf7\xe8\xf2\xe0\xed\xee";
    case kNotInitialised:  // "Бібліотеку не ініціалізовано"
      return "\xc1\xb3\xe1\xeb\xb3\xee\xf2\xe5\xea\xf3\x20\xed\xe5\x20\xb3\xed\xb3\xf6\xb3\xe0\xeb\xb3\xe7"
             "\xee\xe2\xe0"
             "\xed\xee";
    case kCertificateNotFound:  // "Сертифікат не знайдено"
      return "\xd1\xe5\xf0\xf2\xe8\xf4\xb3\xea\xe0\xf2\x20\xed\xe5\x20\xe7\xed\xe0\xe9\xe4\xe5\xed\xee";
    default:  // "Помилка бібліотеки"
      return "\xcf\xee\xec\xe8\xeb\xea\xe0\x20\xe1\xb3\xe1\xeb\xb3\xee\xf2\xe5\xea\xe8";
  }
}

int32_t EUGetFileStoreSettings(char* APath, int32_t* AValue1, int32_t* AValue2, int32_t* AValue3,
                               int32_t* AValue4, int32_t* AValue5, int32_t* AValue6, int32_t* AValue7) {
  Trace("EUGetFileStoreSettings");
  if (!Initialised) return kNotInitialised;
  if (int32_t error = ProvokedError("EUGetFileStoreSettings")) return error;
  std::snprintf(APath, 1041, "%s", StorePath.c_str());
  // Values the caller must hand back unchanged; EUSetFileStoreSettings checks them.
  *AValue1 = 1;
  *AValue2 = 0;
  *AValue3 = 1;
  *AValue4 = 0;
  *AValue5 = 1;
  *AValue6 = 3600;
  *AValue7 = 7;
  return 0;
}

int32_t EUSetFileStoreSettings(const char* APath, int32_t AValue1, int32_t AValue2, int32_t AValue3,
                               int32_t AValue4, int32_t AValue5, int32_t AValue6, int32_t AValue7) {
  Trace("EUSetFileStoreSettings");
  if (!Initialised) return kNotInitialised;
  if (AValue1 != 1 || AValue2 != 0 || AValue3 != 1 || AValue4 != 0 || AValue5 != 1 || AValue6 != 3600 ||
      AValue7 != 7)
    return kBadParameter;
  if (APath == nullptr || ::access(APath, F_OK) != 0) return kStoreError;
  StorePath = APath;
  return 0;
}

int32_t EUReadPrivateKeyFile(const char* AKeyPath, const char* APassword, void* AOwnerInfo) {
  Trace("EUReadPrivateKeyFile");
  if (!Initialised) return kNotInitialised;
  KeyLoaded = false;
  std::ifstream file(AKeyPath);
  std::string line;
  if (!file || !std::getline(file, line) || line != "KOVIRA-TEST-KEY") return kKeyReadError;
  std::string password, owner, expires;
  int32_t signError = 0;
  bool signEmpty = false;
  while (std::getline(file, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "password") password = value;
    if (key == "owner") owner = value;
    if (key == "expires") expires = value;
    if (key == "sign_error") signError = std::atoi(value.c_str());
    if (key == "sign_empty") signEmpty = value == "1";
  }
  if (APassword == nullptr || password != APassword) return kBadPassword;
  Owner = owner;
  Expires = expires;
  SignError = signError;
  SignEmpty = signEmpty;
  KeyLoaded = true;
  char* text = strdup(owner.c_str());
  std::memcpy(static_cast<unsigned char*>(AOwnerInfo) + 36, &text, sizeof text);
  return 0;
}

int32_t EUEnumOwnCertificates(int32_t AIndex, void** ACertInfo) {
  Trace("EUEnumOwnCertificates");
  if (!KeyLoaded || AIndex != 0 || !FillEndOfValidity()) return kCertificateNotFound;
  *ACertInfo = CertificateInfo;
  return 0;
}

int32_t EUSignDataInternal(int32_t AAppendCert, const uint8_t* AData, uint32_t ADataLength,
                           char** ASignedText, uint8_t** ASignedData, uint32_t* ASignedLength) {
  Trace("EUSignDataInternal");
  if (!Initialised) return kNotInitialised;
  if (!KeyLoaded) return kKeyReadError;
  if (SignError != 0) return SignError;
  if (ASignedText == nullptr || ASignedData != nullptr || ASignedLength != nullptr || AAppendCert != 1)
    return kBadParameter;
  if (SignEmpty) {
    *ASignedText = nullptr;
    return 0;
  }
  std::ostringstream envelope;
  envelope << "KOVIRA-TEST-SIGNATURE\nsigner: " << Owner << "\nlength: " << ADataLength << "\n\n";
  envelope.write(reinterpret_cast<const char*>(AData), ADataLength);
  SignedText = Base64(envelope.str());
  *ASignedText = SignedText.data();
  return 0;
}

}  // extern "C"
