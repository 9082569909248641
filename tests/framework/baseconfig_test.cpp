/*
 * Tests TIniFile's reading and writing rules, then how TBaseConfig finds, creates and reports its
 * configuration file. The TIniFile cases work on text in memory through LoadFromText and ToText.
 * The TBaseConfig cases use TScratchHome to point the folder environment variables at a scratch
 * tree. They then check which file Load reads, what default it writes, and what it prints on
 * standard output.
 */
#include "framework/baseconfig.h"

#include <gtest/gtest.h>

#include "framework/inifile.h"
#include "framework/platform/paths.h"
#include "tests/support/scratchhome.h"

namespace kovira {
namespace {

using testing::ReadFile;
using testing::TScratchHome;
using testing::WriteFile;

// The file name is never opened because LoadFromText supplies the content.
TEST(IniFileTest, ReadingRules) {
  TIniFile ini("unused");
  // The text mixes CRLF and LF line ends, and its first key line comes before any section.
  ini.LoadFromText(
      "\xEF\xBB\xBF"
      "ignored=before any section\r\n"
      "[Main]\r\n"
      "  Port = 8080  \r\n"
      ";port=9\r\n"
      "dq=\"quoted value\"\r\n"
      "sq='single'\r\n"
      "mixed=\"not stripped'\r\n"
      "lonequote=\"\r\n"
      "no equals sign\r\n"
      "empty=\r\n"
      "dup=first\r\n"
      "dup=second\n"
      "\r\n"
      "[other]\r\n"
      "x=1");
  EXPECT_EQ(ini.SectionNames(), (std::vector<std::string>{"Main", "other"}));
  // Section and key lookups ignore case, and blanks around the key and the value are trimmed.
  EXPECT_EQ(ini.ReadInteger("MAIN", "port", 1), 8080);
  EXPECT_EQ(ini.ReadString("main", "dq", ""), "quoted value");
  EXPECT_EQ(ini.ReadString("main", "sq", ""), "single");
  // Quotes are stripped only when the first and last characters are the same kind, and a lone
  // quote is one character rather than a pair, so it stays.
  EXPECT_EQ(ini.ReadString("main", "mixed", ""), "\"not stripped'");
  EXPECT_EQ(ini.ReadString("main", "lonequote", ""), "\"");
  EXPECT_EQ(ini.ReadValue("main", "empty"), std::optional<std::string>(""));
  // Of repeated keys, the first one read wins.
  EXPECT_EQ(ini.ReadString("main", "dup", ""), "first");
  EXPECT_EQ(ini.ReadValue("main", "ignored"), std::nullopt);
  EXPECT_EQ(ini.ReadValue("main", ";port"), std::nullopt) << "comment lines are not keys";
  EXPECT_EQ(ini.ReadInteger("other", "x", 0), 1);
  EXPECT_EQ(ini.FindSection("main")->Lines.size(), 8u) << "repeated keys are kept as read";
}

TEST(IniFileTest, IntegerReadsFallBackOnUnusableValues) {
  // Any value that is not a whole decimal int falls back to 99: empty, trailing letters, hex,
  // fractions and 2147483648, which is past the int range. INT_MIN itself is accepted, written as
  // -2147483647 - 1 because the literal 2147483648 does not fit an int.
  struct Case {
    const char* Value;
    int Expected;
  } cases[] = {{"42", 42},  {" -7 ", -7},       {"+5", 5},
               {"", 99},    {"12abc", 99},      {"0x10", 99},
               {"1.5", 99}, {"2147483648", 99}, {"-2147483648", -2147483647 - 1}};
  for (const auto& c : cases) {
    TIniFile ini("unused");
    ini.LoadFromText(std::string("[s]\nk=") + c.Value + "\n");
    EXPECT_EQ(ini.ReadInteger("s", "k", 99), c.Expected) << "value \"" << c.Value << "\"";
  }
}

// Section and key names match regardless of case, so B/ONE overwrites b/one in place. A key
// starting with ; is written as a bare comment line, and sections appear in first-written order,
// separated by a blank line.
TEST(IniFileTest, WritesSectionsInFirstWrittenOrderWithCommentKeys) {
  TIniFile ini("unused");
  ini.WriteString("b", "one", "1");
  ini.WriteString("a", "; commented", "value");
  ini.WriteString("b", ";plain comment", "");
  ini.WriteString("B", "ONE", "changed");
  EXPECT_EQ(ini.ToText(), "[b]\r\none=changed\r\n;plain comment\r\n\r\n[a]\r\n; commented=value\r\n");
}

TEST(IniFileTest, WrittenValuesReadBackAsTheyWere) {
  // Reading trims blanks and strips one pair of quotes, so these would come back altered if written bare.
  struct Case {
    std::string Key, Value, Line;
  } cases[] = {
      {"plain", "127.0.0.1;10.0.0.0/8", "plain=127.0.0.1;10.0.0.0/8"},
      {"lead", "  padded", "lead=\"  padded\""},
      {"trail", "padded\t", "trail=\"padded\t\""},
      {"dq", "\"quoted\"", "dq=\"\"quoted\"\""},
      {"sq", "'single'", "sq=\"'single'\""},
      {"pair", "\"\"", "pair=\"\"\"\""},
      {"lone", "\"", "lone=\""},
      {"cr", "a\rb\r", "cr=\"a\rb\r\""},
      {"empty", "", "empty="},
      {"[k", "v]", "[k=\"v]\""},  // bare, the whole line would read as a section header
  };
  TIniFile ini("unused");
  // WriteString quotes a value whenever reading it bare would alter it: blanks, tab or CR at
  // either end, a value already wrapped in one kind of quote, or a line that would look like a
  // section header. A lone quote is left bare because reading strips only pairs.
  for (const Case& c : cases) ini.WriteString("s", c.Key, c.Value);
  const std::string text = ini.ToText();
  TIniFile again("unused");
  again.LoadFromText(text);
  EXPECT_EQ(again.SectionNames(), std::vector<std::string>{"s"});
  for (const Case& c : cases) {
    // Bracketing each expected line with CRLF makes the search match whole lines only.
    EXPECT_NE(text.find("\r\n" + c.Line + "\r\n"), std::string::npos) << c.Key << " in " << text;
    EXPECT_EQ(again.ReadValue("s", c.Key), c.Value) << c.Key;
  }
}

// Names with line breaks, blanks at either end or an equals sign, keys spanning lines and values
// with line breaks all throw, because on reading they would split into other keys or sections.
TEST(IniFileTest, RefusesWhatNoIniFileCanHold) {
  struct Case {
    std::string Section, Key, Value;
  } cases[] = {
      {"s\nforged", "k", "v"},  {" s", "k", "v"},        {"s\r", "k", "v"},
      {"s", "", "v"},           {"s", " k", "v"},        {"s", "k\t", "v"},
      {"s", "k=v", "v"},        {"s", "k\n[x]\ny", "v"}, {"s", "k", "v\n[main]\napikey=forged"},
      {"s", ";comment\nk", ""},
  };
  for (const Case& c : cases) {
    TIniFile ini("unused");
    ini.WriteString("s", "k", "before");
    EXPECT_THROW(ini.WriteString(c.Section, c.Key, c.Value), std::invalid_argument)
        << "[" << c.Section << "] " << c.Key << "=" << c.Value;
    // The throw must come before any change, so the earlier k=before is all that remains.
    EXPECT_EQ(ini.ToText(), "[s]\r\nk=before\r\n") << "nothing may change";
  }
  // Comment keys are never read back, so "=" and blanks in them stay allowed.
  TIniFile ini("unused");
  EXPECT_NO_THROW(ini.WriteString("s", "; a=b ", ""));
}

// Inherits TBaseConfig's constructors unchanged, so the test can build one with just a file name.
class TTestConfig : public TBaseConfig {
 public:
  using TBaseConfig::TBaseConfig;
};

// The exact text Load writes when no file is found, with CRLF line ends and its comment lines
// included.
const char kDefaultMain[] =
    "[main]\r\n"
    "port=4600\r\n"
    "apikey=\r\n"
    ";whitelist=127.0.0.1;192.168.0.0/24;192.168.1.1-10\r\n"
    "whitelist=127.0.0.1\r\n"
    ";file can be full path, or just filename\r\n"
    "logfile=kovira.log\r\n";

TEST(BaseConfigTest, CreatesDefaultFileInFirstSetFolderAndReadsItBack) {
  TScratchHome home;
  home.UnsetAll();
  std::string app = home.SetFolder("APPDATA");
  home.SetFolder("ProgramData");
  // Only APPDATA and ProgramData are usable, so APPDATA is the first folder with a value and
  // receives the new file.
  setenv("LOCALAPPDATA", "", 1);  // set but empty counts as not set

  ::testing::internal::CaptureStdout();
  TTestConfig config("unit-test.ini");
  config.Load();
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string path = app + "/Kovira/unit-test.ini";
  EXPECT_EQ(out, "Configuration file not found. Creating a default one at: \"" + path + "\"\n");
  EXPECT_EQ(ReadFile(path), kDefaultMain);

  // Reading this file checks several rules at once: the lookup ignores case, the commented apikey
  // does not override the empty one, and one pair of quotes is stripped while the blanks inside
  // them stay.
  WriteFile(path, "[MAIN]\r\nPORT=5000\r\napikey=\r\n;apikey=secret\r\nwhitelist = ' 10.0.0.0/8 '\r\n");
  TTestConfig again("unit-test.ini");
  ::testing::internal::CaptureStdout();
  again.Load();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(again.Port, 5000);
  EXPECT_EQ(again.ApiKey, "");
  EXPECT_EQ(again.Whitelist, " 10.0.0.0/8 ");
  EXPECT_EQ(again.LogFile, "kovira.log") << "a missing key keeps its default";
}

// LOCALAPPDATA is searched before APPDATA, which comes before ProgramData: first APPDATA beats
// ProgramData, then LOCALAPPDATA beats both once it holds a file.
TEST(BaseConfigTest, CandidateOrderAndNoRewrite) {
  TScratchHome home;
  std::string local = home.SetFolder("LOCALAPPDATA");
  std::string app = home.SetFolder("APPDATA");
  std::string pd = home.SetFolder("ProgramData");
  const std::string name = "order-test.ini";
  WriteFile(pd + "/Kovira/" + name, "[main]\r\nport=3\r\n");
  WriteFile(app + "/Kovira/" + name, "[main]\r\nport=2\r\n");
  {
    TTestConfig config(name);
    config.Load();
    EXPECT_EQ(config.Port, 2);
  }
  WriteFile(local + "/Kovira/" + name, "[main]\r\nport=x1\r\n");
  TTestConfig config(name);
  config.Load();
  // Port stays 4600 because x1 is not a usable integer, so ReadInteger returns the default.
  EXPECT_EQ(config.Port, 4600) << "an unusable number keeps the default";
  EXPECT_EQ(ReadFile(local + "/Kovira/" + name), "[main]\r\nport=x1\r\n") << "a read file is never rewritten";
}

// When no folder holds the file, the copy beside the executable is read, and no default is created
// in LOCALAPPDATA.
TEST(BaseConfigTest, FileBesideExecutableIsFoundWhenNoFolderHasOne) {
  TScratchHome home;
  home.SetFolder("LOCALAPPDATA");
  home.Unset("APPDATA");
  home.Unset("ProgramData");
  std::string path = ExeDir() + "beside-test.ini";
  WriteFile(path, "[other]\r\nx=1\r\n");
  TTestConfig config("beside-test.ini");
  config.Load();
  // The file is removed before the checks, so a failing check leaves nothing beside the
  // executable.
  std::remove(path.c_str());
  EXPECT_EQ(config.Port, 4600) << "no section main: defaults";
  EXPECT_FALSE(FileExists(std::string(std::getenv("LOCALAPPDATA")) + "/Kovira/beside-test.ini"));
}

TEST(BaseConfigTest, NoVariableSetCreatesBesideExecutable) {
  TScratchHome home;
  home.UnsetAll();
  TTestConfig config("exe-dir-test.ini");
  // With no variable set, the config directory is ExeDir itself, which already ends in a
  // separator.
  EXPECT_EQ(config.GetConfigDir(), ExeDir());
  ::testing::internal::CaptureStdout();
  config.Load();
  ::testing::internal::GetCapturedStdout();
  std::string path = ExeDir() + "exe-dir-test.ini";
  EXPECT_EQ(ReadFile(path), kDefaultMain);
  std::remove(path.c_str());
}

// LOCALAPPDATA names a regular file, so no folder can be made under it; Load prints the error and
// keeps its defaults instead of failing.
TEST(BaseConfigTest, UnmakeableFolderRunsOnDefaults) {
  TScratchHome home;
  WriteFile(home.Root() + "/file", "x");
  setenv("LOCALAPPDATA", (home.Root() + "/file").c_str(), 1);
  TTestConfig config("nofolder.ini");
  ::testing::internal::CaptureStdout();
  config.Load();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Error: Could not create directory \"" + home.Root() +
                     "/file/Kovira/\". Using defaults without saving configuration."),
            std::string::npos)
      << out;
  EXPECT_EQ(config.Port, 4600);
}

TEST(BaseConfigTest, JsonAndMaskedJson) {
  TTestConfig config("x.ini");
  // ToJSON nests everything under main, in the fixed order port, logfile, apikey, whitelist.
  EXPECT_EQ(config.ToJSON().dump(),
            R"({"main":{"port":4600,"logfile":"kovira.log","apikey":"","whitelist":"127.0.0.1"}})");
  EXPECT_EQ(config.ToMaskedJSON().dump(), config.ToJSON().dump()) << "an empty key is shown as empty";
  config.ApiKey = "s3cret";
  // A non-empty key is shown as kSecretMask, so its value never appears in the masked output.
  EXPECT_EQ(config.ToMaskedJSON().dump(),
            R"({"main":{"port":4600,"logfile":"kovira.log","apikey":"********","whitelist":"127.0.0.1"}})");
}

}  // namespace
}  // namespace kovira
