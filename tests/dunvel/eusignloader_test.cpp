// The signature library binding, with the stand-in library really loaded.
#include "dunvel/devices/eusignloader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <regex>

#include "dunvel/devices/deviceprro.h"
#include "tests/support/signaturestub.h"

namespace kovira::dunvel {
namespace {

using testing::IncompleteSignatureStubDir;
using testing::SignatureStubDir;

// Every loader call takes LibLock, as the PRRO worker does, because the bound library is shared by
// the whole process.
class EUSignLoaderTest : public ::testing::Test {
 protected:
  // Runs after every case so the next case starts with no library bound; a bound library would
  // make Load answer true without looking at the folder.
  void TearDown() override { FinalizePrroUnit(); }

  // Loads under LibLock as the PRRO worker does, and answers what the loader wrote on standard output.
  bool Load(const std::string& AFolder, std::string* AOutput) {
    ::testing::internal::CaptureStdout();
    // Capture ends outside the lock, so the lock covers only LoadEUSignLibrary.
    bool loaded;
    {
      TMutexLock guard(LibLock);
      loaded = LoadEUSignLibrary(AFolder);
    }
    *AOutput = ::testing::internal::GetCapturedStdout();
    return loaded;
  }
  const TEUSignInterface* Interface() {
    TMutexLock guard(LibLock);
    return GetEUSignInterface();
  }
};

TEST_F(EUSignLoaderTest, BindsEveryEntryPointOnceAndUnloads) {
  std::string output;
  ASSERT_TRUE(Load(SignatureStubDir(), &output));
  EXPECT_EQ(output, "") << "nothing is said about a load that worked";
  const TEUSignInterface* eu = Interface();
  ASSERT_NE(eu, nullptr);
  // Each of the 16 entry points must be resolved, so no null call slips into the table.
  const void* entries[] = {reinterpret_cast<const void*>(eu->EUInitialize),
                           reinterpret_cast<const void*>(eu->EUIsInitialized),
                           reinterpret_cast<const void*>(eu->EUFinalize),
                           reinterpret_cast<const void*>(eu->EUSetSettings),
                           reinterpret_cast<const void*>(eu->EUShowCertificates),
                           reinterpret_cast<const void*>(eu->EUResetPrivateKey),
                           reinterpret_cast<const void*>(eu->EUFreeCertOwnerInfo),
                           reinterpret_cast<const void*>(eu->EUGetErrorDesc),
                           reinterpret_cast<const void*>(eu->EUSignDataInternal),
                           reinterpret_cast<const void*>(eu->EUGetFileStoreSettings),
                           reinterpret_cast<const void*>(eu->EUSetFileStoreSettings),
                           reinterpret_cast<const void*>(eu->EUReadPrivateKeyFile),
                           reinterpret_cast<const void*>(eu->EUEnumOwnCertificates),
                           reinterpret_cast<const void*>(eu->EUFreeCertificatesArray),
                           reinterpret_cast<const void*>(eu->EUGetJKSPrivateKey),
                           reinterpret_cast<const void*>(eu->EUGetJKSPrivateKeyFile)};
  for (const void* entry : entries) EXPECT_NE(entry, nullptr);
  // Calling through the table runs the loaded library's code, which answers 0 here.
  EXPECT_EQ(eu->EUInitialize(), 0) << "the table reaches the library's own code";

  // A second load from a folder that does not exist still succeeds and hands back the same table.
  ASSERT_TRUE(Load("/no/such/folder/", &output)) << "a bound library is not loaded again";
  EXPECT_EQ(output, "");
  EXPECT_EQ(Interface(), eu);

  {
    TMutexLock guard(LibLock);
    UnloadEUSignLibrary();
  }
  EXPECT_EQ(Interface(), nullptr);
  // RTLD_NOLOAD returns a handle only for a module already resident, so nullptr shows the unload
  // released it.
  EXPECT_EQ(dlopen((SignatureStubDir() + "libEUSignCP.so").c_str(), RTLD_LAZY | RTLD_NOLOAD), nullptr)
      << "the module is released";
}

TEST_F(EUSignLoaderTest, MissingLibraryIsLookedForInTheFolderThenByBareNameAndSaidSo) {
  std::string output;
  // A folder without a trailing separator is a prefix of the file name, as configured.
  EXPECT_FALSE(Load("/no/such/folder", &output));
  EXPECT_EQ(Interface(), nullptr);
  // The folder is joined to the file name without a separator, and each failed attempt prints the
  // loader's error text; dots are escaped to match only themselves.
  std::regex expected(
      "LoadLibrary failed for: /no/such/folderlibEUSignCP\\.so\n"
      "Error: /no/such/folderlibEUSignCP\\.so: cannot open shared object file: No such file or directory\n"
      "LoadLibrary failed fallback for: libEUSignCP\\.so\n"
      "Error: libEUSignCP\\.so: cannot open shared object file: No such file or directory\n");
  EXPECT_TRUE(std::regex_match(output, expected)) << output;
}

TEST_F(EUSignLoaderTest, LibraryLackingAnExportIsRefusedAndStaysLoaded) {
  std::string output;
  // This library opens but lacks an export, so the load fails without output and no table is
  // published.
  EXPECT_FALSE(Load(IncompleteSignatureStubDir(), &output));
  EXPECT_EQ(output, "") << "the missing export is not named on the console";
  EXPECT_EQ(Interface(), nullptr);
  {
    TMutexLock guard(LibLock);
    UnloadEUSignLibrary();
  }
  // A successful RTLD_NOLOAD lookup adds a reference, so the handle is closed once to leave the
  // module's count as it was.
  void* stillLoaded =
      dlopen((IncompleteSignatureStubDir() + "libEUSignCP.so").c_str(), RTLD_LAZY | RTLD_NOLOAD);
  EXPECT_NE(stillLoaded, nullptr) << "an unload after a refused load does nothing";
  if (stillLoaded != nullptr) dlclose(stillLoaded);

  // A later call starts again and binds a complete library.
  EXPECT_TRUE(Load(SignatureStubDir(), &output));
  EXPECT_NE(Interface(), nullptr);
}

}  // namespace
}  // namespace kovira::dunvel
