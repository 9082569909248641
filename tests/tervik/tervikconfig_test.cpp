/*
 * Checks that TTervikConfig loads tervik.ini from a scratch LOCALAPPDATA folder and keeps defaults
 * for missing or unparsable keys. It also checks that the config serializes to JSON with a fixed
 * key order, and that the masked JSON hides the password.
 */
#include "tervik/tervikconfig.h"

#include <gtest/gtest.h>

#include "tests/support/scratchhome.h"

namespace kovira::tervik {
namespace {

TEST(TervikConfigTest, SectionsFallBackAndIdleTimeoutWraps) {
  // An explicit empty dsn yields "", and "abc" leaves retryinterval at 10. The value 4294967357 is
  // 2^32 + 61, so expecting 61 shows idletimeout wrapping to 32 bits.
  struct Case {
    const char* Text;
    int RetryInterval;
    int IdleTimeout;
    const char* Dsn;
  } cases[] = {
      {"[main]\r\n", 10, 60, "localhost:kovira"},
      {"[database]\r\nretryinterval=0\r\ndsn=\r\n", 0, 60, ""},
      {"[database]\r\nretryinterval=abc\r\n[remote]\r\nidletimeout=4294967357\r\n", 10, 61,
       "localhost:kovira"},
      {"[remote]\r\nidletimeout=-5\r\n", 10, -5, "localhost:kovira"},
  };
  for (const auto& c : cases) {
    testing::TScratchHome home;
    std::string local = home.SetFolder("LOCALAPPDATA");
    testing::WriteFile(local + "/Kovira/tervik.ini", c.Text);
    TTervikConfig config("tervik.ini");
    config.Load();
    EXPECT_EQ(config.RetryInterval, c.RetryInterval) << c.Text;
    EXPECT_EQ(config.IdleTimeout, c.IdleTimeout) << c.Text;
    EXPECT_EQ(config.Dsn, c.Dsn) << c.Text;
    // No case sets port, so it stays at 4602.
    EXPECT_EQ(config.Port, 4602);
  }
}

TEST(TervikConfigTest, DocumentOrderAndMaskedPassword) {
  TTervikConfig config("tervik.ini");
  // The exact dump string pins the key order, which is not alphabetical. The plain JSON carries
  // the password unmasked.
  EXPECT_EQ(
      config.ToJSON().dump(),
      R"({"main":{"port":4602,"logfile":"tervik.log","apikey":"","whitelist":"127.0.0.1"},)"
      R"("database":{"dsn":"localhost:kovira","user":"SYSDBA","password":"fbadminpw","retryinterval":10},)"
      R"("remote":{"idletimeout":60}})");
  EXPECT_EQ(config.ToMaskedJSON()["database"]["password"], TBaseConfig::kSecretMask);
}

}  // namespace
}  // namespace kovira::tervik
