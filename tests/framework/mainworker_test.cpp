// The main worker's order of start and stop, and its start-up failure policy down to the service runner's
// exit code.
#include "framework/mainworker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/logger.h"
#include "framework/serviceprogram.h"
#include "framework/threadowner.h"
#include "tests/support/childprocess.h"
#include "tests/support/scratchhome.h"

namespace kovira {
namespace {

using namespace std::chrono_literals;

// What the steps did, in order, as several threads append to it.
class TJournal {
 public:
  void Add(const std::string& AEvent) EXCLUDES(FLock) {
    TMutexLock guard(FLock);
    FEvents.push_back(AEvent);
  }
  std::vector<std::string> Events() EXCLUDES(FLock) {
    TMutexLock guard(FLock);
    return FEvents;
  }

 private:
  TMutex FLock;
  std::vector<std::string> FEvents GUARDED_BY(FLock);
};

// A worker thread that runs until it is told to stop and notes when it has ended.
class TWaiter : public TThread {
 public:
  TWaiter(std::string AName, TJournal& AJournal) : FName(std::move(AName)), FJournal(AJournal) {}

 protected:
  void Execute() override {
    while (!Terminated()) SleepFor(60000);
    FJournal.Add(FName + " ended");
  }

 private:
  const std::string FName;
  TJournal& FJournal;
};

// Three workers a, b, c; the one named by AFailing starts its thread and then throws, as a worker that
// fails half way through its start-up does.
class TTestMainWorker : public TMainWorker {
 public:
  TTestMainWorker(TJournal& AJournal, const std::string& AFailing)
      : TMainWorker({"test: main worker starting", "test: main worker finished"}), FJournal(AJournal) {
    for (const char* name : {"a", "b", "c"}) {
      std::string step = name;
      AddStep({step,
               [this, step, AFailing] {
                 FJournal.Add("start " + step);
                 FWorkers.push_back(StartThread<TWaiter>(step, FJournal));
                 if (step == AFailing) throw std::runtime_error("cannot open " + step);
               },
               [this, step] { FJournal.Add("interrupt " + step); },
               [this, step] {
                 FJournal.Add("stop " + step);
                 FWorkers.pop_back();  // the last one started is the one this step stops
               }});
    }
  }
  ~TTestMainWorker() override { WaitFor(); }

 private:
  TJournal& FJournal;
  std::vector<TOwnedThread<TWaiter>> FWorkers;  // touched by the main worker's thread only
};

class MainWorkerSkeletonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitLogger(testing::ProcessLogPath("mainworker_test")); }
  void SetUp() override { FLogStart = testing::ReadFile(FLogger->FilePath()).size(); }
  std::string NewLog() const { return testing::ReadFile(FLogger->FilePath()).substr(FLogStart); }

  std::size_t FLogStart = 0;
};

TEST_F(MainWorkerSkeletonTest, StartsInOrderAndStopsInReverseAfterAskingAllFirst) {
  TJournal journal;
  auto worker = StartThread<TTestMainWorker>(journal, "");
  EXPECT_TRUE(worker->WaitStarted());
  EXPECT_FALSE(worker->Finished()) << "a started service runs until it is stopped";
  worker->Terminate();
  worker->WaitFor();
  EXPECT_EQ(journal.Events(), (std::vector<std::string>{"start a", "start b", "start c", "interrupt c",
                                                        "interrupt b", "interrupt a", "stop c", "c ended",
                                                        "stop b", "b ended", "stop a", "a ended"}));
  std::string log = NewLog();
  EXPECT_NE(log.find("[INFO ] test: main worker finished"), std::string::npos) << log;
  EXPECT_EQ(log.find("start-up failed"), std::string::npos) << log;
}

TEST_F(MainWorkerSkeletonTest, AFailedStartIsLoggedStopsWhatWasBuiltAndIsReported) {
  struct TCase {
    const char* Failing;
    std::vector<std::string> Events;
  };
  const TCase cases[] = {
      {"a", {"start a", "interrupt a", "stop a", "a ended"}},
      {"b", {"start a", "start b", "interrupt b", "interrupt a", "stop b", "b ended", "stop a", "a ended"}},
      {"c",
       {"start a", "start b", "start c", "interrupt c", "interrupt b", "interrupt a", "stop c", "c ended",
        "stop b", "b ended", "stop a", "a ended"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Failing);
    FLogStart = testing::ReadFile(FLogger->FilePath()).size();
    TJournal journal;
    auto worker = StartThread<TTestMainWorker>(journal, c.Failing);
    // Nobody asks it to stop: the failure alone ends it, once everything built has stopped.
    EXPECT_FALSE(worker->WaitStarted());
    EXPECT_EQ(journal.Events(), c.Events);
    EXPECT_TRUE(testing::WaitUntil([&] { return worker->Finished(); }, 5s));
    std::string log = NewLog();
    std::string failure =
        std::string("[ERROR] Worker start-up failed (") + c.Failing + "): cannot open " + c.Failing + "\r\n";
    std::size_t failed = log.find(failure);
    ASSERT_NE(failed, std::string::npos) << log;
    EXPECT_LT(failed, log.find("[INFO ] test: main worker finished")) << log;
  }
}

// A service whose main worker cannot start one of its workers.
class TFailingDaemon : public TBaseDaemon {
 public:
  explicit TFailingDaemon(TJournal& AJournal)
      : TBaseDaemon({"test: daemon starting", "test: daemon stopped", "test: daemon shut down"}),
        FJournal(AJournal) {}

 protected:
  std::unique_ptr<TMainWorker> CreateWorker() override {
    return std::make_unique<TTestMainWorker>(FJournal, "b");
  }

 private:
  TJournal& FJournal;
};

TEST_F(MainWorkerSkeletonTest, AFailedStartEndsTheServiceRunWithANonZeroExitCode) {
  TJournal journal;
  TFailingDaemon daemon(journal);
  std::string program = "kovira_test", run = "--run";
  char* argv[] = {program.data(), run.data(), nullptr};
  EXPECT_EQ(RunService({"kovira_test", "Kovira Test", "", false}, daemon, 2, argv), 1);
  EXPECT_EQ(journal.Events(), (std::vector<std::string>{"start a", "start b", "interrupt b", "interrupt a",
                                                        "stop b", "b ended", "stop a", "a ended"}));
  std::string log = NewLog();
  EXPECT_EQ(log.find("Daemon started"), std::string::npos) << log;
  EXPECT_NE(log.find("[INFO ] test: daemon stopped"), std::string::npos) << log;
}

}  // namespace
}  // namespace kovira
