// The PRRO worker's set-up, key status, status texts and the library's error texts. The fiscal exchange
// of the same class is in prroexchange.cpp.
#include "dunvel/devices/deviceprro.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include "framework/logger.h"
#include "framework/platform/codepage.h"
#include "framework/platform/paths.h"

namespace kovira::dunvel {

// The process-wide lock that every call into the signature library and its binding is made under;
// InitializeDevice, FinalizeDevice, FinalizePrroUnit and LibraryErrorDescription all take or
// require it.
TMutex LibLock;
// Set by the first InitializeDevice whose EUInitialize succeeds and cleared by FinalizePrroUnit,
// so the library is initialised once per process however many PRRO devices there are.
bool LibInitialised = false;

namespace {

// Runs the unit's end among the static destructors, when the process ends.
struct TPrroUnitEnd {
  // LibLock and LibInitialised are defined earlier in this unit, so they are destroyed after this
  // object and are still usable when its destructor takes the lock.
  ~TPrroUnitEnd() { FinalizePrroUnit(); }
} PrroUnitEnd;

// One row of the error table; ErrorText matches Code exactly and takes the first row that matches.
struct TErrorTextRow {
  int32_t Code;
  const char* Short;
  const char* Explanation;  // null when the code has none
};

// The library's error codes in Ukrainian, as operators know them from its documentation. Some texts end
// with a blank or hold two in a row; they are kept as they are.
constexpr TErrorTextRow kErrorTexts[] = {
    {0x0001, "Операція не підтримується", nullptr},
    {0x0002, "Невірний параметр", "Переданий у виклик метода параметр має невірний формат"},
    {0x0003, "Виникла помилка при завантаженні базових бібліотек",
     "Одна з базових бібліотек не завантажена або виникла помилка при її ініціалізації"},
    {0x0004, "Виникла помилка при зчитуванні параметрів з системного реєстру",
     "Параметри не встановлені або пошкоджені чи переданий неправильний шлях їх розміщення у системному "
     "реєстрі"},
    {0x0005, "Виникла помилка при передачі запиту на сервер ЦСК за протоколом HTTP",
     "Сервер ЦСК не доступний (проблеми з комунікаційними засобами) або не пройдено автентифікацію на "
     "proxy-сервері"},
    {0x0006, "Виникла помилка при виділенні пам'яті", nullptr},
    {0x0007, "Перелічення закінчено", "Не є помилкою. Повідомляє про завершення списку переліку."},
    {0x0008, "Автентифікація на proxy-сервері не можлива",
     "Параметри автентифікації на proxy-сервері не встановлені в реєстрі або автентифікацію не пройдено"},
    {0x0009, "Діалог з оператором не підтримується",
     "Виникла необхідність виведення діалогу з оператором який не підтримується"},
    {0x000A, "Виникла помилка при завантаженні файлу з HTTP-сервера",
     "Сервер ЦСК не доступний (проблеми з комунікаційними засобами) або не пройдено автентифікацію на "
     "proxy-сервері"},
    {0x000B, "Виникла помилка при записі параметрів у системний реєстр", nullptr},
    {0x000C, "Операція відмінена оператором", "Не виникає за відсутності діалогів з оператором"},
    {0x000D, "Доступ до сервера ЦСК не можливий (увімкнено offline-режим)", nullptr},
    {0x0011, "Виникла помилка при роботі з носіями ключової інформації", "Відмова бібліотеки роботи з НКІ"},
    {0x0012, "Виникла помилка при доступі до носія ключової інформації",
     "Не пройдено автентифікацію на НКІ або НКІ нероботоспроможний"},
    {0x0013, "Виникла помилка при зчитуванні особистого ключа з носія ключової інформації",
     "Особистий ключ на НКІ відсутній або пошкоджений"},
    {0x0014, "Виникла помилка при записі особистого ключа на носій ключової інформації", nullptr},
    {0x0015, "Носій ключової інформації не підтримує знищення даних", nullptr},
    {0x0016, "Виникла помилка при видаленні особистого ключа з носія ключової інформації", nullptr},
    {0x0017, "Виникла помилка при очищенні носія ключової інформації", nullptr},
    {0x0018, "Виникла помилка при відкритті особистого ключа (невірний пароль чи ключ пошкоджений)",
     "Особистий ключ зчитаний з носія або пошкоджений або вказано невірний пароль його захисту"},
    {0x0021, "Виникла помилка при розборі даних (пошкоджені дані чи невірний формат)",
     "В залежності від контексту операції – пошкоджений підпис чи зашифровані дані"},
    {0x0022, "Виникла помилка при виконанні криптоперетворень",
     "Дані пошкоджені. Рівень пошкодження не виявлений при розборі формату даних"},
    {0x0023, "Невірний підпис", "Підписані дані модифіковано або модифіковано сам підпис"},
    {0x0024, "Виникла помилка при автентифікації (дані автентифікації пошкоджені)",
     "Дані автентифікації пошкоджені"},
    {0x0025, "Власник особистого ключа відсутній у списку одержувачів зашифрованих даних",
     "Користувач-власник проточного зчитаного особистого ключа не може розшифрувати дані, тому що вони були "
     "зашифровані на іншого користувача"},
    {0x0031, "Виникла помилка при роботі з файловим сховищем сертифікатів та СВС",
     "Не вірно вказаний каталог файлового сховища або каталог не існує "},
    {0x0032, "Сертифікат пошкоджений", "Сертифікат пошкоджений або має не вірний формат"},
    {0x0033, "Сертифікат не знайдено",
     "Сертифікат не знайдено жодними з доступних засобів. Послідовність пошуку – файлове сховище, протокол "
     "OCSP, LDAP-каталог"},
    {0x0034, "Сертифікат не чинний за строком дії",
     "Строк чинності сертифіката вже завершився або ще не наступив"},
    {0x0035, "Сертифікат не чинний (при перевірці за допомогою СВС)",
     "Сертифікат заблокований чи скасований "},
    {0x0036, "СВС пошкоджений", "Один з СВС у ланцюжку пошкоджений або має не вірний формат"},
    {0x0037, "Не знайдено діючих СВС", "У файловому сховищі не знайдено діючих СВС"},
    {0x0041, "Виникла помилка при отриманні позначки часу",
     "TSP-сервер не доступний (проблеми з комунікаційними засобами) або не пройдено автентифікацію на "
     "proxy-сервері"},
    {0x0042, "Відповідь від TSP-сервера пошкоджена", nullptr},
    {0x0043, "Сертифікат TSP-сервера не знайдено",
     "Сертифікат TSP-сервера, яким підписано отриману позначку часу  не знайдено у файловому сховищі"},
    {0x0044, "Сертифікат TSP-сервера не чинний",
     "Сертифікат TSP-сервера, яким підписано отриману позначку часу не чинний"},
    {0x0051, "Виникла помилка при спробі отримати статус сертифіката за протоколом OCSP",
     "OCSP-сервер не доступний (проблеми з комунікаційними засобами) або не пройдено автентифікацію на "
     "proxy-сервері"},
    {0x0052, "Відповідь від OCSP-сервера пошкоджена", nullptr},
    {0x0053, "Сертифікат не чинний (при перевірці за протоколом OCSP)",
     "Сертифікат, статус якого визначався за допомогою протоколу OCSP"},
    {0x0054, "Сертифікат OCSP-сервера не знайдено",
     "Сертифікат OCSP-сервера, яким підписано інформацію про статус сертифіката не знайдено у файловому "
     "сховищі"},
    {0x0055, "Сертифікат OCSP-сервера не чинний",
     "Сертифікат OCSP-сервера, яким підписано інформацію про статус сертифіката не чинний"},
    {0x0061, "Виникла помилка при роботі з LDAP-сервером",
     "LDAP-сервер не доступний (проблеми з комунікаційними засобами)"},
    {0xFFFE, "Бібліотеку не ініціалізовано", "Не був викликаний метод Initialize"},
    {0xFFFF, "Невідома помилка", "Відмова бібліотеки"},
};

// A key or certificate folder as configured: relative values (no leading separator, no drive colon) are
// taken from the executable's folder, so the service finds them whatever its working folder is.
std::string ApplyPathRule(const std::string& AValue) {
  // Relative means no leading '/' or '\\' and no ':' anywhere. For example, with ExeDir()
  // "/opt/app/", "../keys/k.dat" becomes "/opt/keys/k.dat" after lexically_normal, while
  // "C:\\keys\\k.dat" and "/etc/k.dat" are returned as they stand. An empty value is relative and
  // yields the executable's folder itself.
  bool relative = (AValue.empty() || (AValue.front() != '/' && AValue.front() != '\\')) &&
                  AValue.find(':') == std::string::npos;
  if (!relative) return AValue;
  return std::filesystem::path(ExeDir() + AValue).lexically_normal().string();
}

std::string FiscalServerUrl(const TDeviceWorkerThread& ADevice) {
  // A host configured as empty falls back to the default, the same as a missing one.
  std::string host = ADevice.GetProperty("fiscal_host", "fs.tax.gov.ua");
  if (host.empty()) host = "fs.tax.gov.ua";
  int32_t port = ADevice.GetIntProperty("fiscal_port", 8609);
  if (port <= 0 || port > 65535) port = 8609;
  return "http://" + host + ":" + std::to_string(port) + "/fs";
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 and 2023 are not.
bool IsLeapYear(int AYear) { return (AYear % 4 == 0 && AYear % 100 != 0) || AYear % 400 == 0; }

uint16_t ReadWord(const void* ARecord, std::size_t AOffset) {
  uint16_t value;
  // memcpy, because the word may sit at an offset that is not 2-byte aligned; the value is read in
  // host byte order.
  std::memcpy(&value, static_cast<const unsigned char*>(ARecord) + AOffset, sizeof value);
  return value;
}

// The library's own description of a code, from code page 1251 to UTF-8.
std::string LibraryErrorDescription(const TEUSignInterface& AEU, int32_t ACode) REQUIRES(LibLock) {
  // A null description becomes an empty string, so the caller's message still formats.
  const char* description = AEU.EUGetErrorDesc(ACode);
  return description != nullptr ? Cp1251ToUtf8(description) : std::string();
}

}  // namespace

void FinalizePrroUnit() {
  TMutexLock guard(LibLock);
  // EUFinalize runs only when this process initialised the library. The flag is cleared even when
  // no interface is bound, so the next InitializeDevice calls EUInitialize again.
  if (LibInitialised) {
    if (const TEUSignInterface* eu = GetEUSignInterface()) eu->EUFinalize();
    LibInitialised = false;
  }
  // Unloading runs whether or not the library was initialised, so a load whose set-up failed later
  // is undone too.
  UnloadEUSignLibrary();
}

TPrroWorkerThread::TPrroWorkerThread(const TDeviceConfig& ADeviceConfig, TDunvelAppContext& AContext)
    : TPrroDevice(ADeviceConfig, AContext),
      FProxyAddress(GetProperty("proxy_address")),
      FProxyPort(GetIntProperty("proxy_port", 0)),
      FProxyUser(GetProperty("proxy_user")),
      FProxyPass(GetProperty("proxy_pass")),
      FKeyPath(ApplyPathRule(GetProperty("key_path"))),
      FKeyPassword(GetProperty("key_password")),
      FLibPath(GetProperty("lib_path").empty() ? ExeDir() + "lib/" : GetProperty("lib_path")),
      FCertsPath(ApplyPathRule(GetProperty("certs_path"))),
      FTimeoutMs(GetIntProperty("timeout_ms", 30000)),
      FHttpRetries(GetIntProperty("http_retries", 2)),
      FHttpRetryDelayMs(GetIntProperty("http_retry_delay_ms", 1000)),
      FServerUrl(FiscalServerUrl(*this)),
      FHttp(std::make_unique<THttpClient>()) {
  // FHttp's pointee is guarded by FExchangeLock, so it is configured under that lock like every
  // other use of the client.
  TMutexLock guard(FExchangeLock);
  FHttp->SetTimeout(FTimeoutMs);
  FHttp->SetMaxReplyBytes(kMaxReplyBytes);
  // The SOCKS5 proxy is used only when both an address and a positive port are set; the default
  // port 0 means no proxy.
  if (!FProxyAddress.empty() && FProxyPort > 0)
    FHttp->SetSocks5Proxy(FProxyAddress, FProxyPort, FProxyUser, FProxyPass);
}

TPrroWorkerThread::~TPrroWorkerThread() = default;

// FCancel is stored under FCancelLock before the wake-up. A waiter that has just checked its
// predicate under the lock therefore cannot miss both the flag and the notification.
void TPrroWorkerThread::Terminate() {
  TPrroDevice::Terminate();
  {
    TMutexLock guard(FCancelLock);
    FCancel.store(true, std::memory_order_release);
  }
  FCancelWake.NotifyAll();
}

std::string TPrroWorkerThread::ErrorText(int32_t ACode) {
  // Linear search of the table. Code 0x0002 gives its short text, ". " and its explanation; 0x0006
  // has no explanation and gives the short text alone; a code not in the table gives "".
  for (const TErrorTextRow& row : kErrorTexts) {
    if (row.Code != ACode) continue;
    return row.Explanation != nullptr ? std::string(row.Short) + ". " + row.Explanation : row.Short;
  }
  return std::string();
}

void TPrroWorkerThread::UpdateStatus(const std::string& AKeyStatus, const std::string& ARemoteStatus) {
  TMutexLock guard(FStatusLock);
  // An empty argument keeps the previous text, so UpdateStatus("Error: ...", "") leaves the remote
  // status as it was. The worker status is always stOK; a failure shows only in the texts.
  if (!AKeyStatus.empty()) FKeyStatus = AKeyStatus;
  if (!ARemoteStatus.empty()) FRemoteStatus = ARemoteStatus;
  // Published under the lock, so the registry never shows an older pair after a newer one.
  FContext.SetWorkerStatus(Name, stOK, FKeyStatus + " " + FRemoteStatus);
}

// The key file and password are checked before the library is touched. After that, every library
// step runs under LibLock. FReady is set only after all steps succeed, so any throw leaves the
// device refusing exchanges.
void TPrroWorkerThread::InitializeDevice() {
  FLogger->LogFmt(llDebug, "Initializing PRRO worker for %s.", Name);
  UpdateStatus("Checking...", "Unknown");
  if (!FileExists(FKeyPath)) throw std::runtime_error(Format("Key file not found: %s", FKeyPath));
  if (FKeyPassword.empty())
    throw std::runtime_error("Required property \"key_password\" not found in config");

  std::string owner;
  std::string expiry;
  {
    TMutexLock guard(LibLock);
    if (!LoadEUSignLibrary(FLibPath))
      throw std::runtime_error(Format("Failed to load EUSignCP library from %s", FLibPath));
    const TEUSignInterface* eu = GetEUSignInterface();
    if (eu == nullptr) throw std::runtime_error("Failed to get EUSignCP interface");
    // Stored as soon as the interface is bound, even if a later step throws, so FinalizeDevice
    // still resets the private key.
    FEU.store(eu, std::memory_order_release);

    int32_t result;
    if (!LibInitialised) {
      result = eu->EUInitialize();
      if (result != 0)
        throw std::runtime_error(Format("Failed to initialize EUSignCP library: %s", ErrorText(result)));
      LibInitialised = true;
    }

    char storePath[kStorePathChars] = {};
    int32_t v[7] = {};
    // The current store settings are read first so that only the certificate path changes; the
    // seven other values go back unchanged.
    result = eu->EUGetFileStoreSettings(storePath, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]);
    if (result != 0)
      throw std::runtime_error(
          Format("Failed to read file storage config: %d - %s", static_cast<int>(result), ErrorText(result)));
    result = eu->EUSetFileStoreSettings(FCertsPath.c_str(), v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
    if (result != 0)
      throw std::runtime_error(Format("Failed to write file storage config: %d - %s",
                                      static_cast<int>(result), LibraryErrorDescription(*eu, result)));
    FLogger->LogFmt(llInfo, "Cert path set to %s", FCertsPath);

    // The library fills the caller's storage, and gets it back whatever happens next, also after a failed
    // read. The owner text sits at a fixed offset, not necessarily aligned for a pointer.
    alignas(8) unsigned char ownerInfo[kOwnerInfoSize] = {};
    struct TOwnerInfoReturn {
      const TEUSignInterface& EU;
      void* Info;
      ~TOwnerInfoReturn() { EU.EUFreeCertOwnerInfo(Info); }
    };
    result = eu->EUReadPrivateKeyFile(FKeyPath.c_str(), FKeyPassword.c_str(), ownerInfo);
    // handBack is made right after the read, so the owner info is handed back on every exit from
    // this block, including the throw on a failed read.
    TOwnerInfoReturn handBack{*eu, ownerInfo};
    if (result != 0) {
      std::string text = ErrorText(result);
      // The key error is shown in the status before throwing; the remote status keeps its text.
      UpdateStatus("Error: " + text, "");
      throw std::runtime_error(Format("Failed to read private key from %s. Error %d: %s", FKeyPath,
                                      static_cast<int>(result), text));
    }
    // Runs while LibLock is held, which WorkOutKeyStatus requires because it also sets FKeyExpiry.
    UpdateStatus(WorkOutKeyStatus(*eu, expiry), "");
    const char* ownerText = nullptr;
    // The pointer is copied out with memcpy because kOwnerTextOffset may be unaligned. The owner
    // text is copied into owner inside this block, before handBack hands the info back, and its
    // length is capped at 4096 bytes.
    std::memcpy(&ownerText, ownerInfo + kOwnerTextOffset, sizeof ownerText);
    if (ownerText != nullptr) owner.assign(ownerText, strnlen(ownerText, 4096));
    FLogger->LogFmt(llInfo, "Private key loaded successfully for %s: %s", Name, owner);
    FLogger->LogFmt(llInfo, "Loaded key expires at %s", expiry);
  }
  // A release store, so a thread that reads true with an acquire load also sees FEU and the
  // library set-up done before it.
  FReady.store(true, std::memory_order_release);
  FLogger->LogFmt(llInfo, "PRRO worker %s initialized successfully.", Name);
}

std::string TPrroWorkerThread::WorkOutKeyStatus(const TEUSignInterface& AEU, std::string& AExpiryText) {
  void* info = nullptr;
  // A certificate that cannot be read does not fail the set-up: the key stays loaded, the status
  // reads OK and FKeyExpiry keeps its old value.
  if (AEU.EUEnumOwnCertificates(0, &info) != 0 || info == nullptr) {
    AExpiryText = "unknown (the key's certificate could not be read)";
    return "OK - Expiry date unknown";
  }
  int year = ReadWord(info, kCertEndYearOffset);
  int month = ReadWord(info, kCertEndMonthOffset);
  int day = ReadWord(info, kCertEndDayOffset);
  int hour = ReadWord(info, kCertEndHourOffset);
  int minute = ReadWord(info, kCertEndMinuteOffset);
  static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Checked before mktime, which would otherwise normalise out-of-range fields (Feb 30 into
  // March). 2024-02-29 passes; 2023-02-29 and 24:00 do not.
  bool valid = year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
               day <= kMonthDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0) && hour <= 23 &&
               minute <= 59;
  std::tm end{};
  end.tm_year = year - 1900;
  end.tm_mon = month - 1;
  end.tm_mday = day;
  end.tm_hour = hour;
  end.tm_min = minute;
  // -1 lets mktime decide whether daylight saving applies; the end time is taken as local time.
  end.tm_isdst = -1;
  // An invalid date skips mktime and is treated like a mktime failure, so both take the "Invalid
  // expiry date" path.
  std::time_t endTime = valid ? std::mktime(&end) : static_cast<std::time_t>(-1);
  if (endTime == static_cast<std::time_t>(-1)) {
    AExpiryText = Format("%04d-%02d-%02d %02d:%02d (not a valid date)", year, month, day, hour, minute);
    return "OK - Invalid expiry date";
  }
  // FKeyExpiry is set only for a date that converted.
  FKeyExpiry = std::chrono::system_clock::from_time_t(endTime);
  // The one date form the service shows operators (its token times too).
  AExpiryText = FormatShortDateTime(end.tm_year + 1900, end.tm_mon + 1, end.tm_mday, end.tm_hour, end.tm_min,
                                    end.tm_sec);

  // Whole days from now, the fraction dropped toward zero: 36 hours ahead is one day, 20 hours none.
  double seconds = std::chrono::duration<double>(FKeyExpiry - std::chrono::system_clock::now()).count();
  // Truncation makes the last day read as expired: an end 20 hours ahead gives 0 days and "Error:
  // Expired", and 10.5 days ahead gives "Warning: Expires in 10 days". Negative values truncate
  // toward zero too.
  long long days = static_cast<long long>(std::trunc(seconds / 86400.0));
  if (days <= 0) return "Error: Expired";
  if (days <= 10) return Format("Warning: Expires in %d days", static_cast<int>(days));
  return "OK - Expires at " + AExpiryText;
}

void TPrroWorkerThread::ProcessDevice() {
  // The exchanges run on the API's threads; the device thread only waits to be stopped.
  SleepFor(500);
}

void TPrroWorkerThread::FinalizeDevice() {
  const auto noExchange = [this] {
    // WaitFor evaluates the predicate with FCancelLock held; AssertHeld states that for the
    // thread-safety analysis.
    FCancelLock.AssertHeld();
    return FExchanging == 0;
  };
  {
    TMutexLock guard(FCancelLock);
    // First wait: up to kStopGraceMs for an exchange under way to end by itself, so that its
    // answer can still reach the till.
    if (!FCancelWake.WaitFor(FCancelLock, std::chrono::milliseconds(kStopGraceMs), noExchange)) {
      // The attempt is cut off; the HTTP client notices within a second. The device object must outlive
      // the exchange, which still writes its status and its reply, so its thread ends only after it.
      FAbort.store(true, std::memory_order_release);
      // Second wait after the cut-off, up to 10 s. If the exchange still runs, it is only logged
      // and the stop goes on.
      if (!FCancelWake.WaitFor(FCancelLock, std::chrono::seconds(10), noExchange))
        FLogger->LogFmt(llError, "PRRO device %s: an exchange did not end when it was cut off", Name);
    }
  }
  // Set in every case, also when the exchanges ended within the grace, so no later attempt on this
  // device starts.
  FAbort.store(true, std::memory_order_release);
  // A device whose set-up failed before binding has nothing in the library to reset.
  if (FEU.load(std::memory_order_acquire) == nullptr) return;  // this device never bound the library
  TMutexLock guard(LibLock);
  // The library holds one key for the whole process, so this stop drops the key that every other
  // PRRO device signs with as well.
  if (const TEUSignInterface* eu = GetEUSignInterface()) eu->EUResetPrivateKey();
}

}  // namespace kovira::dunvel
