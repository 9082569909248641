// The HTTP client where the server's name cannot be looked up: name servers of the test's own that never
// answer, in a network of the test's own.
#include "framework/platform/httpclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <string>

#include "tests/support/ownnetwork.h"
#include "tests/support/waituntil.h"

namespace kovira {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A lookup that never ends is bounded by the exchange's time-out and ended by a cancel, both within about a
// second; either way the request surely never went out, and no time-out is blamed on the server.
TEST(HttpClientTest, ALookupThatNeverEndsIsBoundedByTheTimeOutAndACancel) {
  const std::string skip = testing::RunWithSilentNameServers([&](testing::TSilentNameServers& nameServers) {
    const std::string url = "http://fiscal.kovira.test:8609/fs/cmd";
    THttpClient client;
    client.SetTimeout(1500);
    struct TCase {
      const char* Title;
      bool Cancel;  // set once a query has reached the name servers
    };
    for (const TCase& c : {TCase{"the time-out", false}, TCase{"a cancel", true}}) {
      SCOPED_TRACE(c.Title);
      std::atomic<bool> cancel{false};
      const int queriesBefore = nameServers.Queries();
      const auto start = Clock::now();
      auto posted = std::async(std::launch::async, [&] {
        return client.Post(url, {}, "application/octet-stream", "{}", &cancel);
      });
      EXPECT_TRUE(testing::WaitUntil([&] { return nameServers.Queries() > queriesBefore; }, 10s))
          << "the lookup must reach the test's name servers";
      if (c.Cancel) cancel = true;
      ASSERT_EQ(posted.wait_for(30s), std::future_status::ready) << "the lookup held the exchange";
      const THttpClientReply reply = posted.get();
      const auto took = Clock::now() - start;
      EXPECT_FALSE(reply.Replied);
      EXPECT_FALSE(reply.Sent) << "no connection was ever made";
      EXPECT_FALSE(reply.TimedOut) << "a name not found is no slow server";
      EXPECT_EQ(reply.Cancelled, c.Cancel);
      if (c.Cancel) {
        EXPECT_EQ(reply.Error, "cancelled");
      } else {
        EXPECT_TRUE(
            std::regex_match(reply.Error, std::regex(R"(Resolving timed out after \d+ milliseconds)")))
            << reply.Error;
        EXPECT_GE(took, 1400ms);  // libcurl's clock and this one may differ by a tick
      }
      // Without bounds the resolver keeps a lookup for minutes here (30 s for each answer, five tries).
      EXPECT_LT(took, 1500ms + 8s);
    }
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

}  // namespace
}  // namespace kovira
