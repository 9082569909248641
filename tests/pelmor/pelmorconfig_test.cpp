/*
 * Checks that a pelmor.ini holding only a [main] section loads with the database settings at their
 * defaults. It also checks that ToJSON writes both sections in a fixed key order, adding the
 * logfile and whitelist defaults. TScratchHome redirects LOCALAPPDATA, so the file is read from a
 * scratch Kovira folder.
 */
#include "pelmor/pelmorconfig.h"

#include <gtest/gtest.h>

#include "tests/support/scratchhome.h"

namespace kovira::pelmor {
namespace {

TEST(PelmorConfigTest, OnlyMainSectionGivesDatabaseDefaults) {
  testing::TScratchHome home;
  std::string local = home.SetFolder("LOCALAPPDATA");
  testing::WriteFile(local + "/Kovira/pelmor.ini", "[main]\r\nport=7100\r\napikey=k\r\n");
  TPelmorConfig config("pelmor.ini");
  config.Load();
  EXPECT_EQ(config.Port, 7100);
  EXPECT_EQ(config.Dsn, "localhost:kovira");
  EXPECT_EQ(config.User, "SYSDBA");
  EXPECT_EQ(config.Password, "fbadminpw");
  EXPECT_EQ(config.RetryInterval, 10);
  EXPECT_EQ(
      config.ToJSON().dump(),
      R"({"main":{"port":7100,"logfile":"pelmor.log","apikey":"k","whitelist":"127.0.0.1"},)"
      R"("database":{"dsn":"localhost:kovira","user":"SYSDBA","password":"fbadminpw","retryinterval":10}})");
}

}  // namespace
}  // namespace kovira::pelmor
