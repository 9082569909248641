/*
 * Tests TSharedAppContext, the shared record of worker states that GetStatusJSON renders. The
 * cases cover the member order of the status document and how an empty message, a repeated
 * registration and event counts update an entry. They also check that names match exactly, that
 * removal works, and that counters stay exact when four threads update and read at once.
 */
#include "framework/appcontext.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

namespace kovira {
namespace {

// Matches a whole value made of a four-digit year, two-digit month and day, one space, then hours,
// minutes and seconds joined by colons; the anchors reject any fraction or zone after it.
const std::regex kStamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$)");

TEST(AppContextTest, StatusDocumentMembersInOrder) {
  TSharedAppContext context;
  // A fresh context still has the workers member, as an empty array rather than null.
  EXPECT_EQ(context.GetStatusJSON()["workers"], nlohmann::ordered_json::array());

  // All three calls use one name and so update one entry: the second message survives because the
  // third call passes an empty one, while the status moves to OK.
  context.SetWorkerStatus("DBWorker", stWarning, "");
  context.SetWorkerStatus("DBWorker", stWarning, "Connecting");
  context.SetWorkerStatus("DBWorker", stOK, "");
  auto doc = context.GetStatusJSON();
  std::vector<std::string> keys;
  for (auto& [key, value] : doc.items()) keys.push_back(key);
  // Keys come back in insertion order, not sorted, because the document is built as an
  // ordered_json.
  EXPECT_EQ(keys, (std::vector<std::string>{"startupTimestamp", "currentTimestamp", "workers"}));
  EXPECT_TRUE(std::regex_match(doc["startupTimestamp"].get<std::string>(), kStamp));
  ASSERT_EQ(doc["workers"].size(), 1u);
  const auto& w = doc["workers"][0];
  keys.clear();
  for (auto& [key, value] : w.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"workerName", "status", "statusMessage", "device", "deviceType",
                                      "deviceSubtype", "lastActivity", "totalEvents", "lastEventTimestamp"}));
  EXPECT_EQ(w["status"], "OK");
  EXPECT_EQ(w["statusMessage"], "Connecting") << "an empty message keeps the last one";
  EXPECT_EQ(w["totalEvents"], 0);
  // A worker that never received events shows the literal n/a instead of a timestamp.
  EXPECT_EQ(w["lastEventTimestamp"], "n/a");
}

TEST(AppContextTest, EventsRegistrationAndRemoval) {
  TSharedAppContext context;
  context.AddWorkerEvents("ghost", 5);
  // AddWorkerEvents only updates an existing entry, whereas SetWorkerStatus above creates one.
  EXPECT_TRUE(context.GetStatusJSON()["workers"].empty()) << "events of an unknown worker create no entry";

  context.RegisterWorker("Scale", "/dev/ttyS1", "scales", "", stUnknown, "Starting");
  context.AddWorkerEvents("Scale", 3);
  context.AddWorkerEvents("Scale", 2);
  TWorkerStatus status = context.GetWorkerStatus("Scale");
  EXPECT_EQ(status.TotalEvents, 5);
  // Adding events stamps LastEventTime, so it is later than a default TDateTime.
  EXPECT_GT(status.LastEventTime, TDateTime{});
  // This registration passes an empty message, so Starting from the first one remains, while the
  // device is replaced.
  context.RegisterWorker("Scale", "/dev/ttyS2", "scales", "x", stOK, "");
  status = context.GetWorkerStatus("Scale");
  EXPECT_EQ(status.TotalEvents, 0) << "registering again resets the count";
  EXPECT_GT(status.LastEventTime, TDateTime{}) << "but keeps the last event time";
  EXPECT_EQ(status.StatusMessage, "Starting");
  EXPECT_EQ(status.Device, "/dev/ttyS2");

  // The lowercase name does not find the Scale entry, so a second entry is created.
  context.SetWorkerStatus("scale", stError, "other entry");
  EXPECT_EQ(context.GetStatusJSON()["workers"].size(), 2u) << "names are compared exactly";
  context.RemoveWorker("Scale");
  context.RemoveWorker("never-there");
  auto workers = context.GetStatusJSON()["workers"];
  ASSERT_EQ(workers.size(), 1u);
  EXPECT_EQ(workers[0]["workerName"], "scale");
  EXPECT_EQ(workers[0]["status"], "Error");
  // An unknown name yields a default TWorkerStatus, whose WorkerName is empty.
  EXPECT_EQ(context.GetWorkerStatus("missing").WorkerName, "");
}

TEST(AppContextTest, ConcurrentUpdatesAndReads) {
  TSharedAppContext context;
  std::vector<std::thread> threads;
  // Each thread owns one worker name, so every entry must end at exactly 1000 events; calling
  // GetStatusJSON every hundredth step mixes reads in with the writes.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&context, t] {
      std::string name = "Executor-" + std::to_string(t);
      context.SetWorkerStatus(name, stOK, "run");
      for (int i = 0; i < 1000; ++i) {
        context.AddWorkerEvents(name, 1);
        if (i % 100 == 0) context.GetStatusJSON();
      }
    });
  for (auto& thread : threads) thread.join();
  auto doc = context.GetStatusJSON();
  ASSERT_EQ(doc["workers"].size(), 4u);
  for (const auto& w : doc["workers"]) EXPECT_EQ(w["totalEvents"], 1000);
}

}  // namespace
}  // namespace kovira
