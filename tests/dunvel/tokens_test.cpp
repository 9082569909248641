// The token store on a scratch folder: its file, its lazy load and repair, expiry, and many callers at once.
#include "dunvel/tokens.h"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "framework/logger.h"
#include "framework/platform/paths.h"
#include "tests/support/scratchhome.h"
#include "tests/support/waituntil.h"

namespace kovira::dunvel {
namespace {

using json = nlohmann::ordered_json;
using testing::ReadFile;
using testing::WriteFile;

const char kAdministrator[] = "administrator";

// This thread meets file permissions as dunvel's own user does. Root passes every permission bit, so a
// test run as root gives the scratch home to an ordinary user and takes that user's file permissions on
// this thread alone (setfsuid) until the scope ends.
class TOrdinaryUser {
 public:
  explicit TOrdinaryUser(const std::string& AHome) {
    if (geteuid() != 0) return;
    const uid_t nobody = 65534;
    EXPECT_EQ(chown(AHome.c_str(), nobody, nobody), 0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(AHome))
      EXPECT_EQ(lchown(entry.path().c_str(), nobody, nobody), 0) << entry.path();
    setfsuid(nobody);
    FSwitched = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == nobody;
    EXPECT_TRUE(FSwitched) << "this thread must not pass permission bits";
  }
  ~TOrdinaryUser() {
    if (FSwitched) setfsuid(0);
  }
  TOrdinaryUser(const TOrdinaryUser&) = delete;
  TOrdinaryUser& operator=(const TOrdinaryUser&) = delete;

 private:
  bool FSwitched = false;
};

TEST(TokenTimeTest, OneFixedFormWrittenAndReadBack) {
  struct TCase {
    TTokenTime Time;
    std::string Text;
  };
  const TCase cases[] = {
      {0, "1899-12-30"},
      {TokenTime(2024, 2, 29), "2024-02-29"},  // midnight: no time part
      {TokenTime(2024, 2, 29, 0, 0, 1), "2024-02-29 00:00:01"},
      {TokenTime(2031, 12, 31, 23, 59, 59), "2031-12-31 23:59:59"},
      {TokenTime(1800, 1, 1, 12), "1800-01-01 12:00:00"},
      {TokenTime(1899, 12, 29, 18), "1899-12-29 18:00:00"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(FormatTokenTime(c.Time), c.Text);
    EXPECT_EQ(ParseTokenTime(c.Text), c.Time);
  }
  EXPECT_LT(TokenTime(1899, 12, 29, 18), 0);
  EXPECT_EQ(TokenTime(1899, 12, 31), 86400);

  // Blanks around and before the time, and fields of one digit, are read too.
  EXPECT_EQ(ParseTokenTime(" 2030-1-2 3:04 "), TokenTime(2030, 1, 2, 3, 4));
  EXPECT_EQ(ParseTokenTime("2030-01-02  10:00"), TokenTime(2030, 1, 2, 10));
  EXPECT_EQ(ReadTokenTime("2030-01-02T10:00"), TokenTime(2030, 1, 2, 10));
  for (const char* bad : {"", "2030", "2030-01", "30-01-02", "2030-00-10", "2030-13-01", "2030-02-30",
                          "2031-02-29", "2030-01-02 24:00", "2030-01-02 10:60", "2030-01-02 10:00:60",
                          "2030-01-02T10:00", "2030-01-02 10", "2030-01-02 10:00:00.5", "02.01.2030", "x"})
    EXPECT_EQ(ParseTokenTime(bad), std::nullopt) << bad;
  // Blanks are the only characters around or inside that are passed over.
  const std::string controls[] = {"2030-01-02\t",
                                  "\t2030-01-02",
                                  "2030-01-02\n10:00",
                                  "2030-01-02\r\n",
                                  std::string("2030-01-02\0", 11),
                                  std::string("\0 2030-01-02", 12)};
  for (const std::string& bad : controls) EXPECT_EQ(ParseTokenTime(bad), std::nullopt) << LogInput(bad);

  // The clock: local time now, to the second.
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  TTokenTime expected =
      TokenTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  EXPECT_LE(std::abs(TokenTimeNow() - expected), 2);
}

TEST(TokenFilePathTest, FirstSetFolderVariableDecides) {
  testing::TScratchHome home;
  home.UnsetAll();
  EXPECT_EQ(TokenFilePath(), ExeDir() + "tokens.json");
  std::string pd = home.SetFolder("ProgramData");
  EXPECT_EQ(TokenFilePath(), pd + "/Kovira/tokens.json");
  std::string app = home.SetFolder("APPDATA");
  EXPECT_EQ(TokenFilePath(), app + "/Kovira/tokens.json");
  std::string local = home.SetFolder("LOCALAPPDATA");
  EXPECT_EQ(TokenFilePath(), local + "/Kovira/tokens.json");
  setenv("LOCALAPPDATA", "", 1);
  EXPECT_EQ(TokenFilePath(), app + "/Kovira/tokens.json") << "an empty variable is skipped";
}

class TokenStoreTest : public ::testing::Test {
 protected:
  // One log per process: ctest runs the cases side by side, and what a case reads back must be its own.
  static void SetUpTestSuite() { InitLogger(testing::ProcessLogPath("dunvel_tokens_test")); }
  void SetUp() override { FLogStart = ReadFile(FLogger->FilePath()).size(); }
  std::string NewLog() const { return ReadFile(FLogger->FilePath()).substr(FLogStart); }
  static std::size_t Count(const std::string& AText, const std::string& APart) {
    std::size_t n = 0;
    for (std::size_t pos = AText.find(APart); pos != std::string::npos; pos = AText.find(APart, pos + 1)) ++n;
    return n;
  }
  json FileDocument() const { return json::parse(ReadFile(FPath)); }

  testing::TScratchHome FHome;
  // The folder does not exist yet: the first save creates it.
  std::string FPath = FHome.Root() + "/local/Kovira/tokens.json";
  std::size_t FLogStart = 0;
};

TEST_F(TokenStoreTest, FirstInitialisationWritesOnePrivateLineWithTheAdministrator) {
  TTokenStore store(FPath);
  TTokenInfo info;
  EXPECT_FALSE(store.TokenDatabaseExists());
  EXPECT_FALSE(store.ValidateToken("ANYTHING", info)) << "no file: every token is refused";
  EXPECT_TRUE(store.ListActiveTokens().empty());

  std::string token;
  ASSERT_TRUE(store.InitialiseTokenDatabase(token));
  EXPECT_TRUE(std::regex_match(
      token, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << token;
  EXPECT_TRUE(store.TokenDatabaseExists());

  std::string text = ReadFile(FPath);
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line";
  json entry = FileDocument()["tokens"][token];
  EXPECT_EQ(entry["role"], kAdministrator);
  EXPECT_EQ(entry["description"], "Initial administrator token");
  EXPECT_EQ(ParseTokenTime(entry["created"].get<std::string>()).has_value(), true) << entry;
  EXPECT_EQ(entry["expires"], 0);
  EXPECT_EQ(json(entry).dump(), json({{"role", entry["role"]},
                                      {"description", entry["description"]},
                                      {"created", entry["created"]},
                                      {"expires", 0}})
                                    .dump())
      << "members in their order";
  struct stat st {};
  ASSERT_EQ(stat(FPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(store.ValidateToken(token, info));
  EXPECT_EQ(info.Role, kAdministrator);

  std::string again = "stale";
  EXPECT_FALSE(store.InitialiseTokenDatabase(again));
  EXPECT_EQ(again, "");
  EXPECT_FALSE(TTokenStore(FPath).InitialiseTokenDatabase(again)) << "another store sees the file too";
  EXPECT_EQ(ReadFile(FPath), text) << "a refused initialisation writes nothing";
  EXPECT_EQ(Count(NewLog(), "[INFO ] Initialised token DB in \"" + FPath + "\"\r\n"), 1u);
}

TEST_F(TokenStoreTest, TokensAreExactAndEverySaveIsLoggedAndPrivate) {
  TTokenStore store(FPath);
  std::string admin;
  ASSERT_TRUE(store.InitialiseTokenDatabase(admin));
  std::string worker = store.CreateToken("worker", "Till 3", 0);
  TTokenInfo info;
  ASSERT_TRUE(store.ValidateToken(worker, info));
  EXPECT_EQ(info.Role, "worker");
  EXPECT_EQ(info.Description, "Till 3");
  std::string lower = worker;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_FALSE(store.ValidateToken(lower, info)) << "tokens are compared exactly";
  EXPECT_FALSE(store.RevokeToken(lower));

  // Whatever the process's umask, a rewritten file stays private.
  chmod(FPath.c_str(), 0644);
  mode_t old = umask(0);
  EXPECT_TRUE(store.RevokeToken(worker));
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(FPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(store.ValidateToken(worker, info));
  EXPECT_FALSE(FileDocument()["tokens"].contains(worker));
  EXPECT_EQ(Count(NewLog(), "Initialised token DB in"), 3u) << "initialise, create and revoke each save";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(std::filesystem::path(FPath).parent_path()),
                          std::filesystem::directory_iterator()),
            1)
      << "no temporary file is left beside it";
}

TEST_F(TokenStoreTest, BrokenFilesAreRefusedUntilRepairedWithoutARestart) {
  std::filesystem::create_directories(std::filesystem::path(FPath).parent_path());
  const std::string good =
      R"({"tokens":{"AAAA-1":{"role":"worker","description":"d","created":"2024-01-01","expires":0}}})";
  struct TCase {
    std::string Text;
    bool Throws;  // true: the load fails with an error; false: the store stays empty and unloaded
  };
  const TCase cases[] = {
      {"{\"tokens\":{\"AAAA-1\":{\"role\":\"worker\"", true},
      {"", true},
      {R"({"tokens":{"AAAA-1":"worker"}})", true},
      {R"({"tokens":{"AAAA-0":{"role":"worker"},"AAAA-1":[1]}})", true},
      // JSON, but with a number no double holds: the reader refuses it with an error of another kind.
      {R"({"tokens":{"AAAA-1":{"role":"worker","expires":1e999999}}})", true},
      // Values nested deeper than a token file ever is; kept as written, they would take the stack.
      {R"({"tokens":{"AAAA-1":{"role":"worker","expires":)" + std::string(200000, '[') +
           std::string(200000, ']') + "}}}",
       true},
      {"[1,2]", false},
      {R"({"tokens":[]})", false},
      {R"({"other":{}})", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    WriteFile(FPath, c.Text);
    TTokenStore store(FPath);
    TTokenInfo info;
    const std::size_t errorsBefore = Count(NewLog(), "[ERROR] ");
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (c.Throws) {
        try {
          store.ValidateToken("AAAA-1", info);
          ADD_FAILURE() << "a broken file must fail the operation";
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(std::string(e.what()).find("AAAA"), std::string::npos)
              << "the error shows nothing of the file's content: " << e.what();
          EXPECT_EQ(std::string(e.what()).find("999"), std::string::npos) << e.what();
        }
      } else {
        EXPECT_FALSE(store.ValidateToken("AAAA-1", info));
      }
    }
    // Every request tries the file again: the reason is logged once, not once a request.
    EXPECT_EQ(Count(NewLog(), "[ERROR] ") - errorsBefore, c.Throws ? 1u : 0u) << NewLog();
    std::string token;
    EXPECT_FALSE(store.InitialiseTokenDatabase(token)) << "the file exists";
    EXPECT_THROW(store.CreateToken("worker", "x", 0), std::runtime_error)
        << "a table that did not load is never written over the file";

    WriteFile(FPath, good);
    EXPECT_TRUE(store.ValidateToken("AAAA-1", info)) << "the repaired file is read by the next operation";
    EXPECT_EQ(info.Role, "worker");
  }
  EXPECT_NE(NewLog().find("[ERROR] The token file \"" + FPath + "\" is not valid JSON"), std::string::npos);
}

TEST_F(TokenStoreTest, HandWrittenEntriesAndExpiry) {
  std::filesystem::create_directories(std::filesystem::path(FPath).parent_path());
  TTokenTime now = TokenTimeNow();
  std::string past = FormatTokenTime(now - 60);
  std::string future = FormatTokenTime(now + 3600);
  // Comments, a trailing comma, a repeated member and "T" between date and time, as a person may write.
  WriteFile(
      FPath,
      "// edited by hand\r\n{\"tokens\": {\r\n"
      "  \"EMPTY\": {\"role\": \"worker\", \"description\": \"a\", \"created\": \"\", \"expires\": \"\"},\r\n"
      "  \"ZERO\": {\"role\": \"worker\", \"expires\": 0},\r\n"
      "  \"NUMBER\": {\"role\": 7, \"description\": [], \"expires\": 45000},\r\n"
      "  \"TEXT\": {\"role\": \"worker\", \"expires\": \"next Tuesday\"},\r\n"
      "  \"OLD\": {\"role\": \"worker\", \"expires\": \"1800-01-01\"},\r\n"
      "  \"EPOCH\": {\"role\": \"worker\", \"expires\": \"1899-12-30T00:00:00\"},\r\n"
      "  \"MIDNIGHT\": {\"role\": \"worker\", \"created\": \"2024-05-01T00:00:00\", \"created\": "
      "\"2024-05-01 00:00:00\", \"expires\": \"" +
          future +
          "\"},\r\n"
          "  \"EXPIRED\": {\"role\": \"worker\", \"expires\": \"" +
          past +
          "\"}, /* gone soon */\r\n"
          "}}\r\n");
  TTokenStore store(FPath);

  TTokenTable listed = store.ListActiveTokens();
  std::set<std::string> names;
  for (const auto& [token, info] : listed) names.insert(token);
  EXPECT_EQ(names, (std::set<std::string>{"EMPTY", "ZERO", "NUMBER", "TEXT", "MIDNIGHT"}))
      << "an expired token is left out (also one that expired before 1899-12-30); one that never expires "
         "is listed, and so is one whose expiry cannot be read";
  EXPECT_EQ(listed["NUMBER"].Role, "") << "a member of another type reads as empty";
  EXPECT_EQ(listed["NUMBER"].ExpiresAsWritten, nlohmann::json(45000));
  EXPECT_EQ(listed["MIDNIGHT"].Created, TokenTime(2024, 5, 1));
  EXPECT_NE(ReadFile(FPath).find("EXPIRED"), std::string::npos) << "listing removes nothing";

  TTokenInfo info;
  for (const char* token : {"EMPTY", "ZERO", "MIDNIGHT"})
    EXPECT_TRUE(store.ValidateToken(token, info)) << token << " never expires (or not yet)";
  for (const char* token : {"NUMBER", "TEXT"})
    EXPECT_FALSE(store.ValidateToken(token, info)) << token << ": nobody can tell when it expires";
  EXPECT_EQ(NewLog().find("Initialised token DB"), std::string::npos) << "nothing was written so far";

  EXPECT_FALSE(store.ValidateToken("EXPIRED", info));
  json tokens = FileDocument()["tokens"];
  EXPECT_FALSE(tokens.contains("EXPIRED")) << "an expired token is removed from the file";
  EXPECT_EQ(tokens["MIDNIGHT"]["created"], "2024-05-01") << "midnight has no time part";
  EXPECT_EQ(tokens["MIDNIGHT"]["expires"], future);
  EXPECT_EQ(tokens["OLD"]["expires"], "1800-01-01") << "an expiry before 1899-12-30 is kept as it was";
  EXPECT_EQ(tokens["TEXT"]["created"], "1899-12-30");
  EXPECT_EQ(tokens["TEXT"]["expires"], "next Tuesday") << "an expiry that cannot be read is kept as written";
  EXPECT_EQ(tokens["NUMBER"]["expires"], 45000);
  EXPECT_FALSE(store.ValidateToken("EXPIRED", info));
  EXPECT_EQ(Count(NewLog(), "Initialised token DB"), 1u) << "the second refusal writes nothing";
  // Only 0 means never: a date before 1899-12-30 has passed like any other, and so has the date-time
  // 1899-12-30 00:00:00, although the moment it names is the one that stands for never.
  for (const char* token : {"OLD", "EPOCH"}) {
    EXPECT_FALSE(store.ValidateToken(token, info)) << token;
    EXPECT_FALSE(FileDocument()["tokens"].contains(token)) << token;
  }

  // A token created with an expiry in the past is stored, left out of the list, and refused.
  std::string stale = store.CreateToken("worker", "late", now - 1);
  EXPECT_TRUE(FileDocument()["tokens"].contains(stale));
  EXPECT_EQ(store.ListActiveTokens().count(stale), 0u);
  EXPECT_FALSE(store.ValidateToken(stale, info));
  // A year mistyped into the past (1025 for 2025) gives a token that has expired, never one that lasts.
  std::string typo = store.CreateToken("worker", "typo", TokenTime(1025, 12, 31));
  EXPECT_EQ(store.ListActiveTokens().count(typo), 0u);
  EXPECT_FALSE(store.ValidateToken(typo, info));
  std::string fresh = store.CreateToken("probationer", "soon", now + 60);
  EXPECT_TRUE(store.ValidateToken(fresh, info));
  EXPECT_EQ(info.Expires, now + 60);
}

// A role or an expiry edited by hand that the store cannot take exactly as one of its own fails closed:
// the token authenticates nothing, stays listed for an administrator to revoke, is said once in the log
// by its description, and is written back as it stood.
TEST_F(TokenStoreTest, HandEditedRolesAndExpiriesFailClosed) {
  struct TCase {
    const char* Role;     // JSON text, or null for a token without the member
    const char* Expires;  // the same
    bool Usable;
    const char* Problem;  // what its WARN line says, when it is not usable
  };
  const TCase cases[] = {
      {R"("administrator")", nullptr, true, ""},
      {R"("worker")", "0", true, ""},
      {R"("probationer")", R"("")", true, ""},
      {R"("worker")", R"("2999-12-31T23:59:59")", true, ""},
      {R"("worker")", R"("2999-12-31 23:59")", true, ""},
      {R"("worker")", R"(" 2999-1-2  3:04 ")", true, ""},
      // Every number that is zero means never, however it is written.
      {R"("worker")", "-0", true, ""},
      {R"("worker")", "0.0", true, ""},
      {R"("worker")", "-0.0", true, ""},
      {R"("worker")", "0e0", true, ""},
      {R"("Probationer")", "0", false, R"(its role "Probationer" is none of)"},
      {R"("probationer ")", "0", false, R"(its role "probationer " is none of)"},
      {R"("")", "0", false, R"(its role "" is none of)"},
      {"7", "0", false, "its role 7 is none of"},
      {R"("Empty")", "0", false, R"(its role "Empty" is none of)"},
      {nullptr, "0", false, "it has no role"},
      {R"("worker")", R"("2020-01-01T00:00:00Z")", false,
       R"(its expiry "2020-01-01T00:00:00Z" cannot be read as a date and time)"},
      {R"("worker")", "45000", false, "its expiry 45000 cannot be read"},
      {R"("worker")", "-1", false, "its expiry -1 cannot be read"},
      {R"("worker")", "0.5", false, "its expiry 0.5 cannot be read"},
      {R"("worker")", R"("2999-12-31\u0000")", false, R"(its expiry "2999-12-31\\u0000" cannot be read)"},
      {R"("worker")", R"("next Tuesday")", false, R"(its expiry "next Tuesday" cannot be read)"},
      {R"("worker")", R"("  ")", false, R"(its expiry "  " cannot be read)"},
      {R"("worker")", "null", false, "its expiry null cannot be read"},
      {R"("worker")", "true", false, "its expiry true cannot be read"},
      {R"("worker")", R"({"at":"2030-01-01"})", false, R"(its expiry {"at":"2030-01-01"} cannot be read)"},
      {R"("Worker")", R"("soon")", false,
       R"(its role "Worker" is none of "administrator", "worker", "probationer"; its expiry "soon" cannot)"},
  };
  auto tokenOf = [](std::size_t AIndex) {
    return Format("00000000-0000-4000-8000-%012d", static_cast<int>(AIndex));
  };
  auto descriptionOf = [](std::size_t AIndex) { return Format("till %d", static_cast<int>(AIndex)); };
  std::string file = "{\"tokens\":{";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    file += Format("%s\"%s\":{\"description\":\"%s\"", i == 0 ? "" : ",", tokenOf(i), descriptionOf(i));
    if (cases[i].Role != nullptr) file += Format(",\"role\":%s", cases[i].Role);
    if (cases[i].Expires != nullptr) file += Format(",\"expires\":%s", cases[i].Expires);
    file += "}";
  }
  file += "}}\r\n";
  std::filesystem::create_directories(std::filesystem::path(FPath).parent_path());
  WriteFile(FPath, file);

  {
    TTokenStore store(FPath);
    const TTokenTable listed = store.ListActiveTokens();
    const std::string log = NewLog();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const TCase& c = cases[i];
      SCOPED_TRACE(Format("%s %s", c.Role ? c.Role : "-", c.Expires ? c.Expires : "-"));
      TTokenInfo info;
      EXPECT_EQ(store.ValidateToken(tokenOf(i), info), c.Usable);
      EXPECT_EQ(listed.count(tokenOf(i)), 1u) << "an administrator sees it, and may revoke it";
      const std::string described =
          "The token described as \"" + descriptionOf(i) + "\" authenticates nothing: ";
      EXPECT_EQ(Count(log, described), c.Usable ? 0u : 1u) << log;
      if (!c.Usable) {
        EXPECT_NE(log.find("[WARN ] " + described + c.Problem), std::string::npos) << log;
      }
      EXPECT_EQ(log.find(tokenOf(i)), std::string::npos) << "the token itself is never logged";
    }
    // A save for another reason writes every token back as it stood.
    store.CreateToken("worker", "another till", 0);
  }
  const json tokens = FileDocument()["tokens"];
  TTokenStore again(FPath);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const TCase& c = cases[i];
    SCOPED_TRACE(Format("%s %s", c.Role ? c.Role : "-", c.Expires ? c.Expires : "-"));
    TTokenInfo info;
    EXPECT_EQ(again.ValidateToken(tokenOf(i), info), c.Usable) << "the same after a save and a new start";
    if (!c.Usable && c.Expires != nullptr && c.Role != nullptr && std::string(c.Role) == R"("worker")") {
      EXPECT_EQ(tokens[tokenOf(i)]["expires"], json::parse(c.Expires));
    }
  }
  EXPECT_TRUE(again.RevokeToken(tokenOf(5)));
  EXPECT_FALSE(again.ListActiveTokens().count(tokenOf(5)));
}

// A revocation that cannot be saved is no revocation: the token stays valid in memory as in the file, the
// caller is told so, and a retry once the file can be written does it. So do creations and the removal of
// expired tokens: nothing changes unless the file says so.
TEST_F(TokenStoreTest, ChangesThatCannotBeSavedChangeNothing) {
  TTokenStore store(FPath);
  std::string admin;
  ASSERT_TRUE(store.InitialiseTokenDatabase(admin));
  const std::string till = store.CreateToken("worker", "Till 3", 0);
  const std::string stale = store.CreateToken("worker", "Till 4", TokenTimeNow() + 1);
  const std::string saved = ReadFile(FPath);

  // The token file's folder gives way to a file: nothing can be written there any more.
  const std::string folder = std::filesystem::path(FPath).parent_path().string();
  std::filesystem::rename(folder, folder + ".away");
  WriteFile(folder, "in the way");

  try {
    store.RevokeToken(till);
    ADD_FAILURE() << "a revocation that was not saved must fail";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "The token was not revoked and stays valid: the token file cannot be written");
  }
  TTokenInfo info;
  EXPECT_TRUE(store.ValidateToken(till, info)) << "still valid, as the file says";
  EXPECT_TRUE(store.ListActiveTokens().count(till));
  EXPECT_THROW(store.RevokeToken(till), std::runtime_error)
      << "the retry fails the same way, never 'not found'";
  EXPECT_THROW(store.CreateToken("worker", "Till 5", 0), std::runtime_error);
  EXPECT_EQ(store.ListActiveTokens().size(), 3u) << "the token not saved is not kept";

  // Expired a second later: refused without an error, also when its removal cannot be saved.
  ASSERT_TRUE(testing::WaitUntil([&] { return !store.ValidateToken(stale, info); }, std::chrono::seconds(5)));
  EXPECT_EQ(store.ListActiveTokens().size(), 2u);
  // Each check of the expired token tries its removal again, as often as a client sends it.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(store.ValidateToken(stale, info));
  EXPECT_NE(NewLog().find("[ERROR] Cannot "), std::string::npos) << NewLog();
  EXPECT_EQ(Count(NewLog(), "[ERROR] "), 1u) << "a write that keeps failing is said once while it lasts";

  std::filesystem::remove(folder);
  std::filesystem::rename(folder + ".away", folder);
  EXPECT_EQ(ReadFile(FPath), saved) << "the file is as it was";
  EXPECT_TRUE(store.RevokeToken(till)) << "the retry with room does it";
  EXPECT_FALSE(store.ValidateToken(till, info));
  EXPECT_FALSE(store.ValidateToken(stale, info));
  const TTokenTable after = TTokenStore(FPath).ListActiveTokens();
  EXPECT_EQ(after.count(till), 0u);
  EXPECT_EQ(after.count(stale), 0u) << "the check after the disk had room removed the expired token";
  EXPECT_EQ(after.count(admin), 1u);
}

TEST_F(TokenStoreTest, FailedWritesChangeNothingAndSayWhy) {
  // The folder's parent cannot be written: the file is not there, and cannot be made.
  const std::string parent = FHome.Root() + "/local";
  std::filesystem::create_directories(parent);
  TOrdinaryUser user(FHome.Root());
  chmod(parent.c_str(), 0500);
  TTokenStore store(FPath);
  std::string token = "stale";
  EXPECT_THROW(store.InitialiseTokenDatabase(token), std::runtime_error);
  EXPECT_EQ(token, "");
  EXPECT_FALSE(store.TokenDatabaseExists());
  EXPECT_TRUE(store.ListActiveTokens().empty()) << "the unsaved administrator token is not kept";
  EXPECT_NE(NewLog().find("[ERROR] Cannot "), std::string::npos) << NewLog();
}

// A file the store cannot reach may hold every token of the shop: it is no missing file. Each operation
// fails and tries it again, why is logged once, no new store takes its place, and the file counts as soon
// as it is mended, without a restart.
TEST_F(TokenStoreTest, AFileThatCannotBeReachedIsNoMissingFile) {
  const std::string folder = std::filesystem::path(FPath).parent_path().string();
  struct TCase {
    const char* Name;
    const char* Reason;
    std::function<void()> Break, Mend;
  };
  const TCase cases[] = {
      {"a folder on its way that dunvel may not search", "Permission denied",
       [&] { chmod(folder.c_str(), 0); }, [&] { chmod(folder.c_str(), 0700); }},
      {"a file in place of its folder", "Not a directory",
       [&] {
         std::filesystem::rename(folder, folder + ".away");
         WriteFile(folder, "in the way");
       },
       [&] {
         std::filesystem::remove(folder);
         std::filesystem::rename(folder + ".away", folder);
       }},
      {"a folder in place of the file", "Is a directory",
       [&] {
         std::filesystem::rename(FPath, FPath + ".away");
         std::filesystem::create_directory(FPath);
       },
       [&] {
         std::filesystem::remove(FPath);
         std::filesystem::rename(FPath + ".away", FPath);
       }},
      // Last: the folder stays a link afterwards.
      {"a link to a volume not mounted yet", "a symbolic link on its way leads to nothing",
       [&] {
         std::filesystem::rename(folder, folder + ".volume");
         std::filesystem::create_symlink(folder + ".mounted", folder);
       },
       [&] { std::filesystem::rename(folder + ".volume", folder + ".mounted"); }},
  };
  TOrdinaryUser user(FHome.Root());
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove(FPath);
    std::string admin;
    ASSERT_TRUE(TTokenStore(FPath).InitialiseTokenDatabase(admin));
    const std::string saved = ReadFile(FPath);
    c.Break();

    TTokenStore store(FPath);
    TTokenInfo info;
    const std::size_t errorsBefore = Count(NewLog(), "[ERROR] ");
    for (int attempt = 0; attempt < 3; ++attempt) {
      try {
        store.ValidateToken(admin, info);
        ADD_FAILURE() << "a token check must fail, never answer 'not found'";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "The token file cannot be read") << "the path stays in the log";
      }
      EXPECT_THROW(store.TokenDatabaseExists(), std::runtime_error) << "nor is it 'no store'";
      std::string token = "stale";
      EXPECT_THROW(store.InitialiseTokenDatabase(token), std::runtime_error);
      EXPECT_EQ(token, "");
      EXPECT_THROW(store.CreateToken("worker", "x", 0), std::runtime_error);
      EXPECT_THROW(store.ListActiveTokens(), std::runtime_error);
    }
    const std::string log = NewLog();
    EXPECT_EQ(Count(log, "[ERROR] ") - errorsBefore, 1u) << "said once, not once an operation: " << log;
    EXPECT_NE(log.find("[ERROR] Cannot read the token file \"" + FPath + "\": " + c.Reason + "\r\n"),
              std::string::npos)
        << log;

    c.Mend();
    EXPECT_EQ(ReadFile(FPath), saved) << "nothing was written in its place";
    ASSERT_TRUE(store.ValidateToken(admin, info)) << "the mended file counts at once";
    EXPECT_EQ(info.Role, kAdministrator);
    EXPECT_TRUE(store.TokenDatabaseExists());
  }
}

TEST_F(TokenStoreTest, ConcurrentInitialisationsGiveOneStoredAdministrator) {
  for (int round = 0; round < 5; ++round) {
    std::filesystem::remove(FPath);
    TTokenStore store(FPath);
    std::vector<std::string> results(8);
    std::vector<int> created(8, 0);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i)
      threads.emplace_back([&, i] { created[i] = store.InitialiseTokenDatabase(results[i]) ? 1 : 0; });
    for (auto& t : threads) t.join();
    int winners = 0;
    std::string winner;
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (created[i] == 1) {
        ++winners;
        winner = results[i];
      } else {
        EXPECT_EQ(results[i], "");
      }
    }
    ASSERT_EQ(winners, 1);
    json tokens = FileDocument()["tokens"];
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_TRUE(tokens.contains(winner));
    TTokenInfo info;
    EXPECT_TRUE(TTokenStore(FPath).ValidateToken(winner, info));
  }
}

// Creations and revocations are written one at a time while checks go on beside them; a check that finds
// a token expired removes it when no change is being written. The file ends holding every change.
TEST_F(TokenStoreTest, ConcurrentChangesAndChecksLoseNothing) {
  TTokenStore store(FPath);
  std::string admin;
  ASSERT_TRUE(store.InitialiseTokenDatabase(admin));
  std::vector<std::string> doomed;
  for (int n = 0; n < 20; ++n) doomed.push_back(store.CreateToken("worker", "doomed", 0));
  std::vector<std::string> expired;
  for (int n = 0; n < 5; ++n) expired.push_back(store.CreateToken("worker", "expired", TokenTimeNow() - 60));
  const int kThreads = 6, kEach = 15;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      TTokenInfo info;
      for (int n = 0; n < kEach; ++n) {
        made[i].push_back(store.CreateToken("worker", "t" + std::to_string(i), 0));
        EXPECT_TRUE(store.ValidateToken(admin, info));
        EXPECT_TRUE(store.ValidateToken(made[i].back(), info));
        EXPECT_FALSE(store.ValidateToken(expired[static_cast<std::size_t>(n) % expired.size()], info));
      }
    });
  threads.emplace_back([&] {
    TTokenInfo info;
    for (const std::string& token : doomed) {
      EXPECT_TRUE(store.RevokeToken(token));
      EXPECT_FALSE(store.ValidateToken(token, info));
      EXPECT_FALSE(store.RevokeToken(token));
    }
  });
  threads.emplace_back([&] {
    for (int n = 0; n < kEach; ++n) EXPECT_GE(store.ListActiveTokens().size(), 1u);
  });
  for (auto& t : threads) t.join();
  TTokenInfo info;
  for (const std::string& token : expired) EXPECT_FALSE(store.ValidateToken(token, info));
  std::set<std::string> all;
  for (const auto& list : made) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach)) << "every token is new";
  all.insert(admin);
  std::set<std::string> stored;
  const json file = FileDocument();
  for (const auto& [token, value] : file["tokens"].items()) stored.insert(token);
  EXPECT_EQ(stored, all) << "the file holds every token made and none revoked or expired";
}

}  // namespace
}  // namespace kovira::dunvel
