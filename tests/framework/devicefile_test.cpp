#include "framework/platform/devicefile.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/platform/sockets.h"
#include "tests/support/printerport.h"
#include "tests/support/scratchhome.h"
#include "tests/support/smalldisk.h"
#include "tests/support/waituntil.h"

namespace kovira {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TPrinterPipe;
using testing::TScratchHome;
using testing::TSmallDisk;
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

// The names in a folder, hidden ones included.
std::vector<std::string> FolderNames(const std::string& ADir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(ADir))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(DeviceFileTest, NewFilesNeverReplaceOldOnesAndLeaveNothingElse) {
  const std::string folder = FHome.Root() + "/receipts";
  std::filesystem::create_directories(folder);
  const std::string path = folder + "/print.txt";
  // What a program collecting the receipts sees: the name must come with the whole file behind it, never
  // appear and then be written to.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE), 0);
  std::string error;
  EXPECT_EQ(WriteNewFile(path, "first", &error), TNewFileResult::nfCreated);
  std::vector<std::uint32_t> seen;  // the events of the receipt's own name
  alignas(inotify_event) char events[4096];
  for (ssize_t length; (length = ::read(watch, events, sizeof events)) > 0;)
    for (ssize_t at = 0; at < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (event->len > 0 && std::string(event->name) == "print.txt") seen.push_back(event->mask);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  ::close(watch);
  EXPECT_EQ(seen, std::vector<std::uint32_t>{IN_CREATE});
  EXPECT_EQ(WriteNewFile(path, "second", &error), TNewFileResult::nfExists);
  EXPECT_EQ(ReadFile(path), "first");
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  EXPECT_EQ(FolderNames(folder), std::vector<std::string>{"print.txt"}) << "no file written on the way";
  const std::string nowhere = FHome.Root() + "/missing/print.txt";
  EXPECT_EQ(WriteNewFile(nowhere, "x", &error), TNewFileResult::nfFailed);
  EXPECT_EQ(error, "No such file or directory");

  // A disk that fills up under the write keeps neither the receipt nor any part of it.
  TSmallDisk disk(FHome.Root() + "/disk", 256 * 1024);
  if (!disk.Mounted()) GTEST_SKIP() << "a full disk needs one of its own: " << disk.Why();
  ASSERT_TRUE(disk.Fill(8192));
  EXPECT_EQ(WriteNewFile(disk.Path() + "/print.txt", std::string(64 * 1024, 'x'), &error),
            TNewFileResult::nfFailed);
  EXPECT_EQ(error, "No space left on device");
  std::vector<std::string> left = FolderNames(disk.Path());
  EXPECT_EQ(
      std::count_if(left.begin(), left.end(),
                    [](const std::string& AName) { return AName.find("print.txt") != std::string::npos; }),
      0);
}

// A parallel port's driver cannot tell when its busy printer will take bytes again: every wait answers at
// once that it can, and the write then takes nothing. No such device can be made here, so the wait is
// stood in for, over a named pipe that is full for real.
class TWaitsAnswerAtOnce : public TDeviceFile {
 public:
  std::atomic<int> Waits{0};

 protected:
  int WaitWritable(int, int) override {
    ++Waits;
    return 1;
  }
};

TEST_F(DeviceFileTest, ABusyDeviceThatCannotSayWhenIsWaitedForNotSpunOn) {
  const std::string job = std::string(200 * 1024, 'x') + std::string("\x1D\x56\x42\x00", 4);
  std::string error;

  // Busy for good: given up after its time-out, with the reason, having been asked only once.
  {
    TPrinterPipe pipe(FHome.Root() + "/lp");
    TWaitsAnswerAtOnce port;
    ASSERT_TRUE(port.Open(pipe.Path(), &error)) << error;
    std::atomic<int> stopAsked{0};
    std::string message = Thrown([&] {
      port.WriteAll(job, 1500, [&](int) {
        ++stopAsked;
        return false;
      });
    });
    EXPECT_EQ(message.substr(0, 36), "the device took no bytes for 1500 ms") << message;
    EXPECT_LE(port.Waits, 2) << "a device whose waits say nothing is not asked again and again";
    EXPECT_LE(stopAsked, 1500 / TDeviceFile::kFirstBusyPauseMs + 2) << "one question per pause at most";
    // A stop still ends the wait between two pauses.
    message = Thrown([&] { port.WriteAll(job, 30000, [&](int) { return ++stopAsked > 3; }); });
    EXPECT_EQ(message.substr(0, 8), "stopped ") << message;
  }

  // Busy for a while: the printer takes bytes again and the job arrives whole.
  TPrinterPipe pipe(FHome.Root() + "/lp2");
  TWaitsAnswerAtOnce port;
  ASSERT_TRUE(port.Open(pipe.Path(), &error)) << error;
  std::string received;
  std::thread printer([&] {
    ASSERT_TRUE(testing::WaitUntil([&] { return pipe.Pending() > 0; }, 10s));
    std::this_thread::sleep_for(500ms);  // busy printing for a while
    received = pipe.ReadJobs(1, 30s);
  });
  EXPECT_EQ(Thrown([&] { port.WriteAll(job, 30000, {}); }), "");
  printer.join();
  EXPECT_TRUE(received == job) << received.size();
}

TEST_F(DeviceFileTest, WhetherADeviceWouldOpenIsToldWithoutTakingIt) {
  TPrinterPipe read(FHome.Root() + "/read");
  TPrinterPipe unread(FHome.Root() + "/unread");
  unread.CloseReader();
  const std::string held = FHome.Root() + "/held";
  WriteFile(held, "");
  TDeviceFile holder;
  std::string error;
  ASSERT_TRUE(holder.Open(held, &error)) << error;
  struct TCase {
    std::string Path;
    std::string Problem;
  };
  for (const TCase& c : {TCase{FHome.Root() + "/usb/lp0", "No such file or directory"},
                         TCase{unread.Path(), "nobody is reading the device"}, TCase{read.Path(), ""},
                         TCase{held, ""}, TCase{FHome.Root(), "Is a directory"}, TCase{"/dev/null", ""}}) {
    SCOPED_TRACE(c.Path);
    EXPECT_EQ(DeviceOpenProblem(c.Path), c.Problem);
  }
  EXPECT_FALSE(std::filesystem::exists(FHome.Root() + "/usb")) << "nothing is created";
  holder.WriteAll("still mine", 1000, {});
  EXPECT_EQ(ReadFile(held), "still mine");
}

TEST_F(DeviceFileTest, WhetherAFolderTakesANewFileIsToldBeforeWriting) {
  WriteFile(FHome.Root() + "/file", "");
  EXPECT_EQ(FolderWriteProblem(FHome.Root(), 1000), "");
  EXPECT_EQ(FolderWriteProblem(FHome.Root() + "/missing", 1), "No such file or directory");
  EXPECT_EQ(FolderWriteProblem(FHome.Root() + "/file", 1), "not a folder");

  TSmallDisk disk(FHome.Root() + "/disk", 256 * 1024);
  if (disk.SetReadOnly(true)) {
    EXPECT_EQ(FolderWriteProblem(disk.Path(), 1),
              disk.Mounted() ? "Read-only file system" : "Permission denied");
    ASSERT_TRUE(disk.SetReadOnly(false));
  }
  if (!disk.Mounted()) GTEST_SKIP() << "a full disk needs one of its own: " << disk.Why();
  ASSERT_TRUE(disk.Fill(8192));
  EXPECT_EQ(FolderWriteProblem(disk.Path(), 8192), "");
  EXPECT_EQ(FolderWriteProblem(disk.Path(), 8193), "the disk is full (8192 bytes free, 8193 needed)");
  // Each file takes whole blocks: two small files fit in two pages, three do not.
  EXPECT_EQ(FolderWriteProblem(disk.Path(), 30, 2), "");
  EXPECT_EQ(FolderWriteProblem(disk.Path(), 30, 3), "the disk is full (8192 bytes free, 12288 needed)");
  disk.Unfill();
  EXPECT_EQ(FolderWriteProblem(disk.Path(), 8193), "");
}

}  // namespace
}  // namespace kovira
