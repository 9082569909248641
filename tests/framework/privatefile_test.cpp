// What stands where a file is looked for, and files of secrets written whole: a file that is not there is
// told from one that cannot be reached, and a new file never replaces one that appeared meanwhile.
#include "framework/platform/privatefile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "framework/platform/paths.h"
#include "tests/support/scratchhome.h"

namespace kovira {
namespace {

using testing::ReadFile;
using testing::WriteFile;

TEST(PrivateFileTest, AFileNotThereIsToldFromOneThatCannotBeReached) {
  testing::TScratchHome home;
  const std::string root = home.Root();
  WriteFile(root + "/file", "content");
  WriteFile(root + "/blocker", "a file where a folder should be");
  std::filesystem::create_directory(root + "/folder");
  ASSERT_EQ(mkfifo((root + "/pipe").c_str(), 0600), 0);
  // Links to a volume not mounted yet, and one to a folder that is there.
  std::filesystem::create_symlink(root + "/unmounted/tokens.json", root + "/linked.json");
  std::filesystem::create_symlink(root + "/unmounted", root + "/linked");
  std::filesystem::create_symlink(root + "/folder", root + "/there");
  struct TCase {
    std::string Path;
    TFileProbe Found;
    std::string Reason;
  };
  const TCase cases[] = {
      {root + "/file", fpFile, ""},
      {root + "/none", fpMissing, ""},
      {root + "/none/tokens.json", fpMissing, ""},
      {root + "/blocker/tokens.json", fpUnreachable, "Not a directory"},
      {root + "/folder", fpUnreachable, "Is a directory"},
      // Read without waiting for a writer that never comes.
      {root + "/pipe", fpUnreachable, "not a regular file"},
      {root + "/linked.json", fpUnreachable, "a symbolic link on its way leads to nothing"},
      {root + "/linked/tokens.json", fpUnreachable, "a symbolic link on its way leads to nothing"},
      {root + "/linked/Kovira/tokens.json", fpUnreachable, "a symbolic link on its way leads to nothing"},
      {root + "/there/tokens.json", fpMissing, ""},
      {root + "/there/none/tokens.json", fpMissing, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Path);
    std::string reason;
    EXPECT_EQ(ProbeFile(c.Path, &reason), c.Found);
    EXPECT_EQ(reason, c.Reason);
    std::string text = "stale", readReason;
    EXPECT_EQ(ReadPrivateFile(c.Path, text, readReason), c.Found);
    EXPECT_EQ(readReason, c.Reason);
    EXPECT_EQ(text, c.Found == fpFile ? "content" : "");
  }
}

TEST(PrivateFileTest, ANewFileIsPrivateAndNeverReplacesOneThatIsThere) {
  testing::TScratchHome home;
  const std::string path = home.Root() + "/tokens.json";
  const mode_t old = umask(0);
  EXPECT_TRUE(CreatePrivateFile(path, "first"));
  umask(old);
  EXPECT_EQ(ReadFile(path), "first");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_FALSE(CreatePrivateFile(path, "second")) << "a file is there";
  EXPECT_EQ(ReadFile(path), "first");
  std::filesystem::create_directory(home.Root() + "/folder");
  EXPECT_FALSE(CreatePrivateFile(home.Root() + "/folder", "third")) << "so is a folder";
  EXPECT_THROW(CreatePrivateFile(home.Root() + "/none/tokens.json", "x"), std::runtime_error);

  ReplacePrivateFile(path, "replaced");
  EXPECT_EQ(ReadFile(path), "replaced");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(home.Root())) ++entries;
  EXPECT_EQ(entries, 2u) << "no temporary file is left beside them";
}

}  // namespace
}  // namespace kovira
