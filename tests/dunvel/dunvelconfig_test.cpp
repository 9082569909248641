/*
 * Checks how TDunvelConfig reads an INI file into a port and a list of device entries, and writes
 * them back as JSON either plain or with secrets masked. LoadText writes the text where the loader
 * looks under a scratch LOCALAPPDATA and loads it with standard output captured, so a case can
 * check what loading reported.
 */
#include "dunvel/dunvelconfig.h"

#include <gtest/gtest.h>

#include "tests/support/scratchhome.h"

namespace kovira {
namespace {

TDunvelConfig LoadText(const std::string& AText, std::string* AOutput = nullptr) {
  testing::TScratchHome home;
  std::string local = home.SetFolder("LOCALAPPDATA");
  testing::WriteFile(local + "/Kovira/dunvel.ini", AText);
  TDunvelConfig config("dunvel.ini");
  ::testing::internal::CaptureStdout();
  config.Load();
  std::string out = ::testing::internal::GetCapturedStdout();
  if (AOutput) *AOutput = out;
  return config;
}

TEST(DunvelConfigTest, DeviceSectionsBecomeEntries) {
  // "[Device1]" yields no entry, unlike "device", "devices" and "device_scan1"; name, type and
  // subtype keys match in any case while other keys stay as written, so "Port" and "port" are two
  // properties; comments and bare lines are skipped, and a quoted value with blanks round the
  // equals sign reads as 9100.
  TDunvelConfig config = LoadText(
      "[main]\r\nport=5000\r\n"
      "[Device1]\r\nname=ignored\r\n"
      "[device]\r\nNAME=Front\r\nType=printer\r\nSUBTYPE=dummy\r\nPort=9000\r\nport=9001\r\ntarget_dir=\r\n"
      "[devices]\r\nname=\r\ntype=scaner\r\nname=\r\n; comment=line\r\nbare line\r\n"
      "[device_scan1]\r\ntype=scaner\r\nsubtype=serial\r\nport = \"9100\"\r\n");
  EXPECT_EQ(config.Port, 5000);
  ASSERT_EQ(config.Devices.size(), 3u);

  const TDeviceConfig& front = config.Devices[0];
  EXPECT_EQ(front.Section, "device");
  EXPECT_EQ(front.Name, "Front");
  EXPECT_EQ(front.DeviceType, "printer");
  EXPECT_EQ(front.SubType, "dummy");
  EXPECT_EQ(front.Properties->Get("port"), "9001");
  EXPECT_EQ(front.Properties->Get("Port"), "9000");
  EXPECT_TRUE(front.Properties->Contains("target_dir"));
  EXPECT_EQ(front.Properties->Get("target_dir", "default"), "") << "a present empty value is not the default";
  EXPECT_EQ(front.Properties->Get("missing", "default"), "default");

  // Name and type are not stored as properties, so this entry has none and its repeated name
  // raised no duplicate.
  EXPECT_EQ(config.Devices[1].Name, "devices") << "an empty name takes the section's name";
  EXPECT_TRUE(config.Devices[1].Properties->Items().empty());
  EXPECT_EQ(config.Devices[2].Properties->Get("port"), "9100");

  TDeviceConfig copy = front;
  // Copying a TDeviceConfig copies the shared pointer, not the properties.
  EXPECT_EQ(copy.Properties.get(), front.Properties.get()) << "copies share one property set";

  auto json = config.ToJSON();
  std::vector<std::string> members;
  for (auto& [key, value] : json.items()) members.push_back(key);
  // Members follow the sections' order in the file; main has no apikey because the file sets none.
  EXPECT_EQ(members, (std::vector<std::string>{"main", "device", "devices", "device_scan1"}));
  EXPECT_FALSE(json["main"].contains("apikey"));
  EXPECT_EQ(
      json["device"].dump(),
      R"({"name":"Front","type":"printer","subtype":"dummy","Port":"9000","port":"9001","target_dir":""})");
}

TEST(DunvelConfigTest, RepeatedPropertyEndsDeviceReading) {
  std::string out;
  TDunvelConfig config = LoadText(
      "[main]\r\nport=5001\r\n"
      "[device_a]\r\ntype=printer\r\n"
      "[device_b]\r\nbaud=9600\r\nbaud=9600\r\n"
      "[device_c]\r\ntype=scales\r\n",
      &out);
  EXPECT_NE(out.find("Duplicates not allowed in dictionary. Using default settings."), std::string::npos)
      << out;
  EXPECT_EQ(config.Port, 5001) << "section main keeps what was read";
  // The duplicate in device_b ends device reading, so device_c is lost along with device_b while
  // main keeps its values.
  ASSERT_EQ(config.Devices.size(), 1u);
  EXPECT_EQ(config.Devices[0].Name, "device_a");
}

TEST(DunvelConfigTest, ExampleSectionsReadBackAsUnconfiguredDevices) {
  testing::TScratchHome home;
  home.SetFolder("LOCALAPPDATA");
  {
    TDunvelConfig fresh("dunvel.ini");
    ::testing::internal::CaptureStdout();
    fresh.Load();
    ::testing::internal::GetCapturedStdout();
    // With no file the first load finds no devices yet leaves a file behind, which the second load
    // reads as three example sections with no type and no properties.
    EXPECT_TRUE(fresh.Devices.empty());
  }
  TDunvelConfig config("dunvel.ini");
  config.Load();
  ASSERT_EQ(config.Devices.size(), 3u);
  EXPECT_EQ(config.Devices[1].Name, "device_example_prro");
  EXPECT_EQ(config.Devices[1].DeviceType, "");
  EXPECT_TRUE(config.Devices[1].Properties->Items().empty());
}

TEST(DunvelConfigTest, MaskedDocumentHidesKeyPassword) {
  TDunvelConfig config = LoadText(
      "[main]\r\napikey=abc\r\n[device_p]\r\ntype=prro\r\nkey_password=hush\r\nproxy_user=till\r\n"
      "proxy_pass=quiet\r\n");
  auto masked = config.ToMaskedJSON();
  // Only these two values are replaced by the mask; ToJSON still gives the stored text.
  EXPECT_EQ(masked["device_p"]["key_password"], TBaseConfig::kSecretMask);
  EXPECT_EQ(masked["device_p"]["proxy_pass"], TBaseConfig::kSecretMask);
  EXPECT_EQ(masked["device_p"]["proxy_user"], "till");
  EXPECT_EQ(config.ToJSON()["device_p"]["key_password"], "hush");
  EXPECT_EQ(config.ToJSON()["device_p"]["proxy_pass"], "quiet");
}

}  // namespace
}  // namespace kovira
