// Built only under AddressSanitizer. LeakSanitizer must report an object of the Firebird layer that our code
// loses while it holds its handle, and must never report what the client library allocates once and keeps
// for the process (tests/lsan.supp), whether or not a symbolizer names the functions: a fresh machine may
// have none.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/childprocess.h"
#include "tests/support/firebird_fixture.h"

namespace kovira {
namespace {

class FbLeakCheck : public test::TFirebirdTest {
 protected:
  // Runs fbleakchild with only the sanitizer settings given here (the suites' own are not inherited).
  int RunChild(const std::string& AMode, const std::string& AWhere, bool ASymbolized, std::string* AOutput) {
    return testing::RunToEnd(
        {"/usr/bin/env",
         "ASAN_OPTIONS=detect_leaks=1:exitcode=23:symbolize=" + std::string(ASymbolized ? "1" : "0"),
         "LSAN_OPTIONS=suppressions=" + std::string(KOVIRA_SOURCE_DIR) + "/tests/lsan.supp",
         KOVIRA_LEAK_CHILD, AMode, AWhere, Db().Dsn()},
        AOutput, std::chrono::seconds(120));
  }
};

TEST_F(FbLeakCheck, OneTimeAllocationsOfTheClientLibraryAreNotReported) {
  for (bool Symbolized : {true, false}) {
    SCOPED_TRACE(Symbolized ? "symbolised" : "without a symbolizer");
    std::string Output;
    EXPECT_EQ(RunChild("none", "main", Symbolized, &Output), 0) << Output;
    EXPECT_EQ(Output.find("LeakSanitizer"), std::string::npos) << Output;
    EXPECT_NE(Output.find("lost 0 bytes"), std::string::npos) << Output;
  }
}

TEST_F(FbLeakCheck, AnObjectOfTheLayerThatOurCodeLosesIsReported) {
  // Function: the child's function that lost it, which a symbolised report names. Where: lost on the main
  // thread, whose stack ends in the C library, or on a thread of its own, whose stack ends in the C++
  // library.
  const struct {
    const char* Mode;
    const char* Where;
    const char* Function;
  } Cases[] = {{"connection", "main", "LoseConnection"},
               {"transaction", "main", "LoseTransaction"},
               {"query", "main", "LoseQuery"},
               {"events", "main", "LoseEvents"},
               {"query", "thread", "LoseQuery"}};
  for (const auto& Case : Cases) {
    for (bool Symbolized : {true, false}) {
      SCOPED_TRACE(std::string(Case.Mode) + " on " + Case.Where +
                   (Symbolized ? ", symbolised" : ", without a symbolizer"));
      std::string Output;
      ASSERT_EQ(RunChild(Case.Mode, Case.Where, Symbolized, &Output), 23) << Output;
      std::string::size_type Lost = Output.find("lost ");
      ASSERT_NE(Lost, std::string::npos) << Output;
      const std::string Bytes = Output.substr(Lost + 5, Output.find(' ', Lost + 5) - Lost - 5);
      // The object itself: a direct leak, or an indirect one where it and what it holds point at each other.
      EXPECT_NE(Output.find(" leak of " + Bytes + " byte(s) in 1 object(s)"), std::string::npos) << Output;
      if (Symbolized) {
        EXPECT_EQ(Output.find("invalid path to external symbolizer"), std::string::npos)
            << "no llvm-symbolizer where the sanitizer looks for it (scripts/setup.sh installs it)\n"
            << Output;
        EXPECT_NE(Output.find(Case.Function), std::string::npos) << Output;
      } else {
        EXPECT_EQ(Output.find(Case.Function), std::string::npos) << Output;
      }
    }
  }
}

}  // namespace
}  // namespace kovira
