#include "fbclient/fbevents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "fbclient/fbconnection.h"
#include "fbclient/fberror.h"
#include "fbclient/fbquery.h"
#include "fbclient/fbtransaction.h"
#include "tests/support/firebird_fixture.h"

namespace kovira {
namespace {

using namespace std::chrono_literals;

using TCall = std::pair<std::string, int32_t>;

// Collects what the delivery thread reports: the sum per name, and each call as it came.
class TReports {
 public:
  TFbEvents::TCallback Callback() {
    return [this](const std::string& AName, int32_t ACount) {
      std::lock_guard<std::mutex> Lock(FLock);
      FCounts[AName] += ACount;
      FCalls.emplace_back(AName, ACount);
      FChanged.notify_all();
    };
  }
  // Waits until AName's sum reaches at least ACount (true) or ATimeout passes (false).
  bool WaitForAtLeast(const std::string& AName, int32_t ACount, std::chrono::milliseconds ATimeout = 10s) {
    std::unique_lock<std::mutex> Lock(FLock);
    return FChanged.wait_for(Lock, ATimeout, [&] { return FCounts[AName] >= ACount; });
  }
  int32_t Count(const std::string& AName) {
    std::lock_guard<std::mutex> Lock(FLock);
    return FCounts[AName];
  }
  // The calls since the last TakeCalls, sorted (one delivery reports its names in no fixed order).
  std::vector<TCall> TakeCalls() {
    std::lock_guard<std::mutex> Lock(FLock);
    std::vector<TCall> Result;
    Result.swap(FCalls);
    std::sort(Result.begin(), Result.end());
    return Result;
  }
  size_t CallCount() {
    std::lock_guard<std::mutex> Lock(FLock);
    return FCalls.size();
  }
  // Waits until the counts equal AExpected (true) or ATimeout passes (false).
  bool WaitFor(const std::map<std::string, int32_t>& AExpected, std::chrono::milliseconds ATimeout = 10s) {
    std::unique_lock<std::mutex> Lock(FLock);
    return FChanged.wait_for(Lock, ATimeout, [&] { return FCounts == AExpected; });
  }
  // The sums so far; starts over (the calls too).
  std::map<std::string, int32_t> Take() {
    std::lock_guard<std::mutex> Lock(FLock);
    std::map<std::string, int32_t> Result;
    Result.swap(FCounts);
    FCalls.clear();
    return Result;
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  std::map<std::string, int32_t> FCounts;  // guarded by FLock
  std::vector<TCall> FCalls;               // guarded by FLock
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
  // A second listener, on the posting connection, shows when a post has been delivered, so that "nothing
  // arrived" is read after the delivery it would have come with.
  TReports Witnessed;
  TFbEvents Witness(FPoster);
  Witness.SetNames({"sync"});
  Witness.SetCallback(Witnessed.Callback());
  Witness.Register();

  Post({"replicate", "replicate"});  // before registration: part of the baseline, never reported
  Events.Register();
  EXPECT_TRUE(Events.Registered());
  EXPECT_THROW(Events.Register(), EFbError);
  EXPECT_THROW(Events.SetNames({"x"}), EFbError);
  EXPECT_FALSE(Reports.WaitFor({{"replicate", 1}}, 300ms)) << "the baseline was reported";
  EXPECT_TRUE(Reports.Take().empty());

  // Several posts in one transaction arrive as one count: one call per name; names are told apart.
  Post({"replicate", "replicate", "replicate", "other"});
  EXPECT_TRUE(Reports.WaitFor({{"replicate", 3}, {"other", 1}}));
  EXPECT_EQ(Reports.TakeCalls(), (std::vector<TCall>{{"other", 1}, {"replicate", 3}}));
  Reports.Take();

  // A rolled-back post is never delivered: the committed post after it arrives alone.
  Post({"replicate"}, false);
  Post({"unrelated"});
  EXPECT_FALSE(Reports.WaitFor({{"replicate", 1}}, 500ms));
  EXPECT_TRUE(Reports.Take().empty());
  Post({"other"});
  EXPECT_TRUE(Reports.WaitFor({{"other", 1}}));
  EXPECT_EQ(Reports.TakeCalls(), (std::vector<TCall>{{"other", 1}}));
  Reports.Take();

  // The registration renews itself after each report.
  for (int Round = 1; Round <= 3; ++Round) {
    Post(std::vector<std::string>(Round, "replicate"));
    EXPECT_TRUE(Reports.WaitFor({{"replicate", Round}})) << "round " << Round;
    Reports.Take();
  }

  // After Cancel nothing arrives, even once the witness has had the post; a new registration starts from a
  // new baseline.
  Events.Cancel();
  EXPECT_FALSE(Events.Registered());
  Events.Cancel();  // no-op
  Post({"replicate", "sync"});
  EXPECT_TRUE(Witnessed.WaitFor({{"sync", 1}}));
  EXPECT_FALSE(Reports.WaitFor({{"replicate", 1}}, 500ms));
  EXPECT_EQ(Reports.CallCount(), 0u);
  Events.Register();
  EXPECT_FALSE(Reports.WaitFor({{"replicate", 1}}, 300ms));
  Post({"replicate", "replicate"});
  EXPECT_TRUE(Reports.WaitFor({{"replicate", 2}}));
}

// The server's first report after a registration only fixes the counts; a post committed the moment
// Register returns (a change made as a service subscribes) is still told, whether or not its name was ever
// posted before.
TEST_F(FbEvents, APostRightAfterRegisterIsReported) {
  Post({"posted_before"});
  for (const char* name : {"posted_before", "never_posted"}) {
    for (int round = 1; round <= 10; ++round) {
      TReports Reports;
      TFbEvents Events(FListener);
      Events.SetNames({name});
      Events.SetCallback(Reports.Callback());
      Events.Register();
      Post({name});
      EXPECT_TRUE(Reports.WaitFor({{name, 1}}, 5s)) << name << ", round " << round;
    }
  }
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
  // Listeners come and go while posts keep arriving: no report after destruction, no crash. The witness,
  // on the posting connection, shows when each post has been delivered.
  TReports Witnessed;
  TFbEvents Witness(FPoster);
  Witness.SetNames({"busy"});
  Witness.SetCallback(Witnessed.Callback());
  Witness.Register();
  // A post that comes with the registration's first report is taken for its baseline: post until the
  // witness reports one, then count from there.
  for (int Attempt = 0; Attempt < 5 && Witnessed.Count("busy") == 0; ++Attempt) {
    Post({"busy"});
    Witnessed.WaitForAtLeast("busy", 1, 2s);
  }
  const int32_t Primed = Witnessed.Count("busy");
  ASSERT_GT(Primed, 0) << "the witness never reported";
  std::vector<std::unique_ptr<TReports>> Rounds;  // outlive their listeners, to see any late report
  for (int Round = 0; Round < 5; ++Round) {
    Rounds.push_back(std::make_unique<TReports>());
    TReports& Reports = *Rounds.back();
    auto Events = std::make_unique<TFbEvents>(FListener);
    Events->SetNames({"busy"});
    Events->SetCallback(Reports.Callback());
    Events->Register();
    Post({"busy"});
    Events.reset();
    const size_t CallsAtDestruction = Reports.CallCount();
    Post({"busy"});
    EXPECT_TRUE(Witnessed.WaitForAtLeast("busy", Primed + 2 * (Round + 1)))
        << "round " << Round << ": witnessed " << Witnessed.Count("busy");
    EXPECT_EQ(Reports.CallCount(), CallsAtDestruction) << "round " << Round;
  }
}

}  // namespace
}  // namespace kovira
