// The PRRO worker's set-up with the stand-in signature library really loaded: failures and their texts,
// the key status, the library's error texts, several devices in one process.
#include "dunvel/devices/deviceprro.h"

#include <gtest/gtest.h>

#include <regex>

#include "framework/platform/paths.h"
#include "tests/dunvel/prrofixture.h"
#include "tests/support/fiscalserver.h"

namespace kovira::dunvel {
namespace {

using testing::TFiscalServer;

// ErrorText maps a library error code to its text; any code the table lacks, including 0, 0x0100,
// 0x000E and negative numbers, gives an empty string. The texts for 0x0018 (24) and 0xFFFF (65535)
// come back in the set-up messages below, as "Error 24" and as the reason initialisation was
// refused.
TEST(PrroErrorTextTest, ShortTextAndExplanationByCode) {
  struct TCase {
    int32_t Code;
    std::string Text;
  };
  for (const TCase& c : {
           TCase{0x0018,
                 "Виникла помилка при відкритті особистого ключа (невірний пароль чи ключ пошкоджений). "
                 "Особистий "
                 "ключ зчитаний з носія або пошкоджений або вказано невірний пароль його захисту"},
           TCase{0x0001, "Операція не підтримується"},
           TCase{0x0006, "Виникла помилка при виділенні пам'яті"},
           TCase{0x0031,
                 "Виникла помилка при роботі з файловим сховищем сертифікатів та СВС. Не вірно вказаний "
                 "каталог "
                 "файлового сховища або каталог не існує "},
           TCase{0x0043,
                 "Сертифікат TSP-сервера не знайдено. Сертифікат TSP-сервера, яким підписано отриману "
                 "позначку часу  "
                 "не знайдено у файловому сховищі"},
           TCase{0x0033,
                 "Сертифікат не знайдено. Сертифікат не знайдено жодними з доступних засобів. Послідовність "
                 "пошуку – "
                 "файлове сховище, протокол OCSP, LDAP-каталог"},
           TCase{0xFFFF, "Невідома помилка. Відмова бібліотеки"},
           TCase{0, ""},
           TCase{0x0100, ""},
           TCase{0x000E, ""},
           TCase{-1, ""},
           TCase{-65535, ""},
       }) {
    // Streaming the code makes a failing case show which code it was.
    EXPECT_EQ(TPrroWorkerThread::ErrorText(c.Code), c.Text) << c.Code;
  }
}

// Each test gets a fresh fixture, so every set-up below starts from a new device list and a new
// trace of library calls.
class PrroSetUpTest : public PrroFixture {};

TEST_F(PrroSetUpTest, SetUpLoadsTheKeyLogsItsOwnerAndHandsTheLibraryBackAtTheEnd) {
  // The default configuration names a readable key, and the status shows that key's path as its
  // device. The returned pointer is kept only until the end.
  TPrroWorkerThread* device = Start(Config("Till"));
  EXPECT_EQ(Status("Till").Status, stOK);
  EXPECT_EQ(Status("Till").Device, FKeyPath);
  std::string log = NewLog();
  std::vector<std::string> lines = {
      "[DEBUG] Initializing PRRO worker for Till.\r\n",
      "[INFO ] Cert path set to " + FDir + "/certs\r\n",
      "[INFO ] Private key loaded successfully for Till: Test Cashier\r\n",
      "[INFO ] Loaded key expires at ",
      "[INFO ] PRRO worker Till initialized successfully.\r\n",
      "[INFO ] Device Till initialized successfully.\r\n",
  };
  // Each search starts where the last match was found, so the log must hold these lines in this
  // order. "Loaded key expires at " is matched as a prefix because the date after it varies.
  std::size_t at = 0;
  for (const std::string& line : lines) {
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << log;
  }
  // A successful set-up makes these six calls and no others, in this order, with the owner's info
  // freed right after the certificates are listed.
  EXPECT_EQ(LibraryCalls(),
            "EUInitialize\nEUGetFileStoreSettings\nEUSetFileStoreSettings\nEUReadPrivateKeyFile\n"
            "EUEnumOwnCertificates\nEUFreeCertOwnerInfo\n");

  // Stopping the worker resets the private key but leaves the library initialised. EUFinalize
  // comes only from FinalizePrroUnit, as the next two checks show.
  FDevices.clear();
  EXPECT_EQ(Status("Till").WorkerName, "") << "the record leaves with the thread";
  EXPECT_TRUE(LibraryCalls().ends_with("EUFreeCertOwnerInfo\nEUResetPrivateKey\n")) << LibraryCalls();
  FinalizePrroUnit();
  EXPECT_TRUE(LibraryCalls().ends_with("EUResetPrivateKey\nEUFinalize\n")) << LibraryCalls();
  (void)device;
}

// Each case fails at a different step, and Calls shows how far into the library it got. Cases that
// fail on a path, the password or loading the library make no library call at all.
TEST_F(PrroSetUpTest, EveryFailureOfTheSetUpShowsItsText) {
  std::string garbageKey = FDir + "/not-a-key.dat";
  testing::WriteFile(garbageKey, "this is no key\n");
  const std::string wrongPassword =
      "Виникла помилка при відкритті особистого ключа (невірний пароль чи ключ пошкоджений). Особистий ключ "
      "зчитаний з носія або пошкоджений або вказано невірний пароль його захисту";
  struct TCase {
    std::string Title;
    TProps Props;
    std::string Fail;  // EUSIGN_STUB_FAIL
    std::string Message;
    std::string Calls;  // the library's calls, when the case reaches it
  };
  // For the password, an "<absent>" value and an empty one give the same message. Without a key
  // path, the shown path is the executable's folder itself.
  const std::vector<TCase> cases = {
      {"no key file",
       {{"key_path", FDir + "/missing.dat"}},
       "",
       "Key file not found: " + FDir + "/missing.dat",
       ""},
      {"no key path", {{"key_path", "<absent>"}}, "", "Key file not found: " + ExeDir(), ""},
      {"no password",
       {{"key_password", "<absent>"}},
       "",
       "Required property \"key_password\" not found in config",
       ""},
      {"empty password",
       {{"key_password", ""}},
       "",
       "Required property \"key_password\" not found in config",
       ""},
      {"library missing",
       {{"lib_path", FDir + "/nolib/"}},
       "",
       "Failed to load EUSignCP library from " + FDir + "/nolib/",
       ""},
      {"library lacking an export",
       {{"lib_path", testing::IncompleteSignatureStubDir()}},
       "",
       "Failed to load EUSignCP library from " + testing::IncompleteSignatureStubDir(),
       ""},
      {"initialisation refused",
       {},
       "EUInitialize=65535",
       "Failed to initialize EUSignCP library: Невідома помилка. Відмова бібліотеки",
       "EUInitialize\n"},
      {"store settings unreadable",
       {},
       "EUGetFileStoreSettings=3",
       "Failed to read file storage config: 3 - Виникла помилка при завантаженні базових бібліотек. Одна з "
       "базових "
       "бібліотек не завантажена або виникла помилка при її ініціалізації",
       "EUInitialize\nEUGetFileStoreSettings\n"},
      {"store folder missing (the library's own text, from code page 1251)",
       {{"certs_path", FDir + "/nocerts"}},
       "",
       "Failed to write file storage config: 49 - Каталог сховища не існує",
       "EUInitialize\nEUGetFileStoreSettings\nEUSetFileStoreSettings\n"},
      {"wrong password",
       {{"key_password", "guess"}},
       "",
       "Failed to read private key from " + FKeyPath + ". Error 24: " + wrongPassword,
       "EUInitialize\nEUGetFileStoreSettings\nEUSetFileStoreSettings\nEUReadPrivateKeyFile\nEUFreeCertOwnerIn"
       "fo\n"},
      {"not a key",
       {{"key_path", garbageKey}},
       "",
       "Failed to read private key from " + garbageKey +
           ". Error 19: Виникла помилка при зчитуванні особистого ключа з носія ключової інформації. "
           "Особистий ключ "
           "на НКІ відсутній або пошкоджений",
       "EUInitialize\nEUGetFileStoreSettings\nEUSetFileStoreSettings\nEUReadPrivateKeyFile\nEUFreeCertOwnerIn"
       "fo\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Title);
    // Each case starts with no trace file and with EUSIGN_STUB_FAIL set or cleared, so one case's
    // forced failure cannot reach the next. The value "EUInitialize=65535" makes that call return
    // 0xFFFF, whose table text ends the message.
    std::filesystem::remove(FTracePath);
    if (c.Fail.empty())
      ::unsetenv("EUSIGN_STUB_FAIL");
    else
      ::setenv("EUSIGN_STUB_FAIL", c.Fail.c_str(), 1);
    // The log's current length is taken before the start, and stdout is captured, because a failed
    // library load is reported on the console as well as in the log.
    FLogStart = testing::ReadFile(FLogger->FilePath()).size();
    ::testing::internal::CaptureStdout();
    // Every case expects stError, the same message in the status and in the ERROR log line, and
    // exactly the listed calls.
    Start(Config("Till", c.Props));
    std::string console = ::testing::internal::GetCapturedStdout();
    TWorkerStatus status = Status("Till");
    EXPECT_EQ(status.Status, stError);
    EXPECT_EQ(status.StatusMessage, c.Message);
    EXPECT_NE(NewLog().find("[ERROR] Failed to initialize device Till: " + c.Message + "\r\n"),
              std::string::npos)
        << NewLog();
    EXPECT_EQ(LibraryCalls(), c.Calls);
    // Loading tries lib_path joined with libEUSignCP.so, then the bare file name, and both
    // failures are printed.
    if (c.Title == "library missing") {
      EXPECT_NE(console.find("LoadLibrary failed for: " + FDir + "/nolib/libEUSignCP.so\n"),
                std::string::npos)
          << console;
      EXPECT_NE(console.find("LoadLibrary failed fallback for: libEUSignCP.so\n"), std::string::npos)
          << console;
    }
    // The lock and the library are left as a next set-up needs them.
    FDevices.clear();
    // The device list is cleared and the unit finalised after each case, so every case starts from
    // an uninitialised library.
    FinalizePrroUnit();
  }
  ::unsetenv("EUSIGN_STUB_FAIL");
  // A correct configuration after all the failures must still come up "Running", which shows the
  // failures left nothing behind.
  Start(Config("Till"));
  EXPECT_EQ(Status("Till").StatusMessage, "Running");
}

TEST_F(PrroSetUpTest, RelativeKeyAndCertificatePathsAreTakenFromTheExecutablesFolder) {
  struct TCase {
    std::string KeyPath;
    std::string Shown;
  };
  // Relative paths are joined to ExeDir() and normalised, so "keys/../keys/Key-6.dat" shows as
  // ExeDir()+"keys/Key-6.dat". Slash-rooted, backslash-rooted and drive-letter paths are shown
  // unchanged, and so is "keys/a:b.dat" because of its colon.
  for (const TCase& c :
       {TCase{"keys/../keys/Key-6.dat", ExeDir() + "keys/Key-6.dat"},
        TCase{"Key-6.dat", ExeDir() + "Key-6.dat"}, TCase{"/srv/keys/Key-6.dat", "/srv/keys/Key-6.dat"},
        TCase{"\\\\server\\keys\\Key-6.dat", "\\\\server\\keys\\Key-6.dat"},
        TCase{"C:\\keys\\Key-6.dat", "C:\\keys\\Key-6.dat"}, TCase{"keys/a:b.dat", "keys/a:b.dat"}}) {
    SCOPED_TRACE(c.KeyPath);
    Start(Config("Till", {{"key_path", c.KeyPath}}));
    EXPECT_EQ(Status("Till").StatusMessage, "Key file not found: " + c.Shown);
    FDevices.clear();
  }
  // The store folder follows the same rule: a relative folder that does not exist reaches the library so.
  Start(Config("Till", {{"certs_path", "no-such-certs"}}));
  // Error 49 here carries the library's own text, not ErrorText(0x0031), which is a different text
  // for the same code.
  EXPECT_EQ(Status("Till").StatusMessage,
            "Failed to write file storage config: 49 - Каталог сховища не існує");
  EXPECT_EQ(Status("Till").Status, stError);
}

// The key status shows once an exchange publishes it beside the remote status.
class PrroKeyStatusTest : public PrroFixture {
 protected:
  // Writes a stub key with the given expiry and starts the device against the local fiscal server.
  // It runs one ServerState exchange, since the status shows the key only after an exchange, then
  // stops the device so the next call starts fresh.
  std::string KeyStatusFor(const std::string& AExpires) {
    testing::TStubKey key;
    key.Expires = AExpires;
    testing::WriteStubKey(FKeyPath, key);
    TPrroWorkerThread* device = Start(Config("Till", {{"fiscal_port", std::to_string(FServer.Port())}}));
    EXPECT_EQ(device->RunFiscalCommand("ServerState", 0, 0).StatusCode, 200);
    std::string message = Status("Till").StatusMessage;
    EXPECT_EQ(Status("Till").Status, stOK) << "the key's state is told in words; the device works on";
    FDevices.clear();
    // A trailing " OK" is cut off (three characters), so the patterns match only the key's part of
    // the message.
    if (message.ends_with(" OK")) message.resize(message.size() - 3);
    return message;
  }
  TFiscalServer FServer;
};

TEST_F(PrroKeyStatusTest, ThresholdsOfTheKeysValidity) {
  struct TCase {
    std::string Expires;
    std::string Pattern;
  };
  for (const TCase& c : {
           // Under a day left counts as expired (+20h). The days are whole days, so +36h gives 1
           // and +10d3h gives 10. By +11d1h the key is OK with its date, and an expiry at midnight
           // is shown without a time.
           TCase{"-1d", "Error: Expired"},
           TCase{"+20h", "Error: Expired"},
           TCase{"+36h", "Warning: Expires in 1 days"},
           TCase{"+10d3h", "Warning: Expires in 10 days"},
           // An hour past the threshold: the key is written a moment before its days are counted.
           TCase{"+11d1h", R"(OK - Expires at \d{4}-\d\d-\d\d( \d\d:\d\d:00)?)"},
           TCase{"2099-05-17 14:30", R"(OK - Expires at 2099-05-17 14:30:00)"},
           TCase{"2099-05-17 00:00", R"(OK - Expires at 2099-05-17)"},
           TCase{"none", "OK - Expiry date unknown"},
           TCase{"2099-13-01 10:00", "OK - Invalid expiry date"},
           TCase{"2099-02-30 10:00", "OK - Invalid expiry date"},
           TCase{"2099-05-17 24:00", "OK - Invalid expiry date"},
       }) {
    // regex_match must match the whole message, so any extra text after the key's part fails the
    // case.
    EXPECT_TRUE(std::regex_match(KeyStatusFor(c.Expires), std::regex(c.Pattern))) << c.Expires;
  }
  // The log of all these starts together shows how each expiry was logged: a valid one in full
  // with seconds, an impossible date as written with "(not a valid date)", and a missing one as
  // "unknown".
  std::string log = NewLog();
  EXPECT_NE(log.find("[INFO ] Loaded key expires at 2099-05-17 14:30:00\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[INFO ] Loaded key expires at 2099-13-01 10:00 (not a valid date)\r\n"),
            std::string::npos);
  EXPECT_NE(log.find("[INFO ] Loaded key expires at unknown"), std::string::npos);
}

TEST_F(PrroKeyStatusTest, WrongPasswordShowsTheLibrarysTextAndNoExchangeIsSigned) {
  TPrroWorkerThread* device =
      Start(Config("Till", {{"key_password", "guess"}, {"fiscal_port", std::to_string(FServer.Port())}}));
  std::string failure = Status("Till").StatusMessage;
  ASSERT_TRUE(failure.starts_with("Failed to read private key from ")) << failure;

  // A device whose set-up failed refuses to sign. It answers 500 with a JSON error, sends nothing
  // to the server and makes no EUSignDataInternal call.
  TPrroResponse reply = device->RunFiscalCommand("ServerState", 0, 0);
  EXPECT_EQ(reply.StatusCode, 500);
  EXPECT_EQ(
      reply.Body,
      "{ \"result\" : \"Error\", \"message\" : \"PRRO device Till cannot sign: its set-up has not completed "
      "(see its status)\", \"status_code\" : 500 }");
  EXPECT_EQ(Status("Till").Status, stError) << "the set-up's failure stays on show";
  EXPECT_EQ(Status("Till").StatusMessage, failure);
  // The refusal is counted as an event even though the set-up failure stays the status.
  EXPECT_EQ(Status("Till").TotalEvents, 1) << "a refused request still counts";
  EXPECT_EQ(FServer.Requests().size(), 0u);
  EXPECT_EQ(LibraryCalls().find("EUSignDataInternal"), std::string::npos);
}

TEST_F(PrroKeyStatusTest, SeveralDevicesShareOneInitialisationAndTheKeyReadLast) {
  std::string secondKey = FDir + "/Key-7.dat";
  testing::TStubKey key;
  key.Owner = "Second Till";
  key.Password = "other";
  testing::WriteStubKey(secondKey, key);
  std::string port = std::to_string(FServer.Port());
  TPrroWorkerThread* first = Start(Config("Till1", {{"fiscal_port", port}}));
  Start(Config("Till2", {{"fiscal_port", port}, {"key_path", secondKey}, {"key_password", "other"}}));
  std::string calls = LibraryCalls();
  // Counts each occurrence by searching again from one past the last match. Exactly one means the
  // second device reused the initialised library.
  std::size_t initialisations = 0;
  for (std::size_t at = calls.find("EUInitialize"); at != std::string::npos;
       at = calls.find("EUInitialize", at + 1))
    ++initialisations;
  EXPECT_EQ(initialisations, 1u) << calls;

  // The library holds one key for the process: the first device now signs with the key read last.
  ASSERT_EQ(first->RunFiscalCommand("ServerState", 0, 0).StatusCode, 200);
  // The first device's request reaches the server signed by the second key's owner.
  ASSERT_EQ(FServer.Requests().size(), 1u);
  EXPECT_EQ(FServer.Requests()[0].Signer, "Second Till");

  // And either device's stop drops it for both.
  FDevices.pop_back();
  // After the second device is removed, the first device's signing fails with the library's text
  // for a key that was not read. That shows the reset on stop reaches every device in the process.
  TPrroResponse reply = first->RunFiscalCommand("ServerState", 0, 0);
  EXPECT_EQ(reply.StatusCode, 500);
  EXPECT_NE(reply.Body.find("Failed to sign data. Error: Ключ не зчитано"), std::string::npos) << reply.Body;
}

}  // namespace
}  // namespace kovira::dunvel
