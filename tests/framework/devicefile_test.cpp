#include "framework/platform/devicefile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>

#include "framework/platform/sockets.h"
#include "tests/support/printerport.h"
#include "tests/support/scratchhome.h"

namespace kovira {
namespace {

using testing::ReadFile;
using testing::TPrinterPipe;
using testing::TScratchHome;
using testing::WriteFile;

// The message of what AFunction throws, or "" when it throws nothing.
template <class Function>
std::string Thrown(Function AFunction) {
  try {
    AFunction();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return std::string();
}

class DeviceFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(InitSockets()); }  // a reader that goes is an error, not SIGPIPE
  TScratchHome FHome;
};

TEST_F(DeviceFileTest, OpensOnlyWhatExistsAndOnlyOnce) {
  TDeviceFile file;
  std::string error;
  const std::string missing = FHome.Root() + "/lp0";
  EXPECT_FALSE(file.Open(missing, &error));
  EXPECT_EQ(error, "No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(missing)) << "a device file is never created";

  TPrinterPipe pipe(FHome.Root() + "/pipe");
  pipe.CloseReader();
  EXPECT_FALSE(file.Open(pipe.Path(), &error)) << "a pipe without reader fails at once instead of hanging";
  EXPECT_EQ(error, "nobody is reading the device");

  const std::string port = FHome.Root() + "/port";
  WriteFile(port, "");
  ASSERT_TRUE(file.Open(port, &error)) << error;
  TDeviceFile second;
  EXPECT_FALSE(second.Open(port, &error));
  EXPECT_EQ(error, "the device is in use by another writer");
  file.WriteAll("receipt", 1000, {});
  file.Close();
  EXPECT_TRUE(second.Open(port, &error)) << error;
  EXPECT_EQ(ReadFile(port), "receipt");
}

TEST_F(DeviceFileTest, AWriteThatCannotFinishEndsWithItsReason) {
  const std::string job(200 * 1024, 'x');
  const std::regex progress(R"(\((\d+) of 204800 bytes written\)$)");
  struct TCase {
    const char* Title;
    bool CloseReader;
    bool Stop;
    std::string Reason;
  };
  for (const TCase& c :
       {TCase{"a reader that never reads", false, false, "the device took no bytes for 300 ms"},
        TCase{"a stop while waiting", false, true, "stopped"},
        TCase{"a reader that went away", true, false, "Broken pipe"}}) {
    SCOPED_TRACE(c.Title);
    TPrinterPipe pipe(FHome.Root() + "/pipe");
    TDeviceFile file;
    std::string error;
    ASSERT_TRUE(file.Open(pipe.Path(), &error)) << error;
    if (c.CloseReader) pipe.CloseReader();
    std::atomic<int> asked{0};
    std::string message =
        Thrown([&] { file.WriteAll(job, 300, [&](int) { return c.Stop && ++asked > 1; }); });
    EXPECT_EQ(message.substr(0, c.Reason.size()), c.Reason) << message;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(message, match, progress)) << message;
    if (!c.CloseReader) {
      EXPECT_EQ(std::stoul(match[1]), pipe.Pending()) << "the count is what the pipe holds";
    }
  }
}

TEST_F(DeviceFileTest, NewFilesNeverReplaceOldOnes) {
  const std::string path = FHome.Root() + "/print.txt";
  std::string error;
  EXPECT_EQ(WriteNewFile(path, "first", &error), TNewFileResult::nfCreated);
  EXPECT_EQ(WriteNewFile(path, "second", &error), TNewFileResult::nfExists);
  EXPECT_EQ(ReadFile(path), "first");
  const std::string nowhere = FHome.Root() + "/missing/print.txt";
  EXPECT_EQ(WriteNewFile(nowhere, "x", &error), TNewFileResult::nfFailed);
  EXPECT_EQ(error, "No such file or directory");
}

}  // namespace
}  // namespace kovira
