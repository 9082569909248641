#include "fbclient/fbevents.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "fbclient/fbconnection.h"
#include "fbclient/fberror.h"
#include "fbclient/fbquery.h"
#include "fbclient/fbtransaction.h"
#include "tests/support/firebird_fixture.h"

namespace kovira {
namespace {

using namespace std::chrono_literals;

// Collects what the delivery thread reports.
class TReports {
 public:
  TFbEvents::TCallback Callback() {
    return [this](const std::string& AName, int32_t ACount) {
      std::lock_guard<std::mutex> Lock(FLock);
      FCounts[AName] += ACount;
      ++FCalls;
      FChanged.notify_all();
    };
  }
  // Waits until the counts equal AExpected (true) or ATimeout passes (false).
  bool WaitFor(const std::map<std::string, int32_t>& AExpected, std::chrono::milliseconds ATimeout = 10s) {
    std::unique_lock<std::mutex> Lock(FLock);
    return FChanged.wait_for(Lock, ATimeout, [&] { return FCounts == AExpected; });
  }
  std::map<std::string, int32_t> Take() {
    std::lock_guard<std::mutex> Lock(FLock);
    std::map<std::string, int32_t> Result;
    Result.swap(FCounts);
    return Result;
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  std::map<std::string, int32_t> FCounts;  // guarded by FLock
  int FCalls = 0;                          // guarded by FLock
};

class FbEvents : public test::TFirebirdTest {
 protected:
  void SetUp() override {
    test::TFirebirdTest::SetUp();
    if (HasFatalFailure()) return;
    Db().Configure(FListener);
    FListener.Connect();
    Db().Configure(FPoster);
    FPoster.Connect();
  }
  void TearDown() override {
    // The database is dropped only once nobody is attached to it.
    FListener.Disconnect();
    FPoster.Disconnect();
    test::TFirebirdTest::TearDown();
  }
  // Posts the events in one transaction, committed or rolled back.
  void Post(const std::vector<std::string>& ANames, bool ACommit = true) {
    std::string Sql = "EXECUTE BLOCK AS BEGIN ";
    for (const std::string& Name : ANames) Sql += "POST_EVENT '" + Name + "'; ";
    Sql += "END";
    TFbTransaction Tr(FPoster);
    Tr.Start();
    TFbQuery Q(FPoster, Tr);
    Q.SetSQL(Sql);
    Q.ExecSQL();
    if (ACommit)
      Tr.Commit();
    else
      Tr.Rollback();
  }

  TFbConnection FListener, FPoster;
};

TEST_F(FbEvents, CountsPostsPerCommitAndSkipsTheBaseline) {
  TReports Reports;
  TFbEvents Events(FListener);
  Events.SetNames({"replicate", "other"});
  Events.SetCallback(Reports.Callback());
  Post({"replicate", "replicate"});  // before registration: part of the baseline, never reported
  Events.Register();
  EXPECT_TRUE(Events.Registered());
  EXPECT_THROW(Events.Register(), EFbError);
  EXPECT_THROW(Events.SetNames({"x"}), EFbError);
  EXPECT_FALSE(Reports.WaitFor({{"replicate", 1}}, 300ms)) << "the baseline was reported";
  EXPECT_TRUE(Reports.Take().empty());

  // Several posts in one transaction arrive as one count; names are told apart.
  Post({"replicate", "replicate", "replicate", "other"});
  EXPECT_TRUE(Reports.WaitFor({{"replicate", 3}, {"other", 1}}));
  Reports.Take();

  // A rolled-back post is never delivered.
  Post({"replicate"}, false);
  Post({"unrelated"});
  EXPECT_FALSE(Reports.WaitFor({{"replicate", 1}}, 500ms));
  EXPECT_TRUE(Reports.Take().empty());

  // The registration renews itself after each report.
  for (int Round = 1; Round <= 3; ++Round) {
    Post(std::vector<std::string>(Round, "replicate"));
    EXPECT_TRUE(Reports.WaitFor({{"replicate", Round}})) << "round " << Round;
    Reports.Take();
  }

  // After Cancel nothing arrives; a new registration starts from a new baseline.
  Events.Cancel();
  EXPECT_FALSE(Events.Registered());
  Events.Cancel();  // no-op
  Post({"replicate"});
  EXPECT_FALSE(Reports.WaitFor({{"replicate", 1}}, 500ms));
  Events.Register();
  EXPECT_FALSE(Reports.WaitFor({{"replicate", 1}}, 300ms));
  Post({"replicate", "replicate"});
  EXPECT_TRUE(Reports.WaitFor({{"replicate", 2}}));
}

TEST_F(FbEvents, RegisterNeedsConnectionAndNames) {
  TFbEvents Events(FListener);
  EXPECT_THROW(Events.Register(), EFbError);  // no names
  EXPECT_THROW(Events.SetNames({""}), EFbError);
  EXPECT_THROW(Events.SetNames(std::vector<std::string>(16, "x")), EFbError);
  Events.SetNames({"a"});
  FListener.Disconnect();
  EXPECT_THROW(Events.Register(), EFbError);
  EXPECT_FALSE(Events.Registered());
}

TEST_F(FbEvents, DestroyingWhileDeliveriesArriveIsSafe) {
  // Listeners come and go while posts keep arriving: no report after destruction, no crash.
  for (int Round = 0; Round < 5; ++Round) {
    TReports Reports;
    auto Events = std::make_unique<TFbEvents>(FListener);
    Events->SetNames({"busy"});
    Events->SetCallback(Reports.Callback());
    Events->Register();
    Post({"busy"});
    Events.reset();
    Post({"busy"});
  }
}

}  // namespace
}  // namespace kovira
