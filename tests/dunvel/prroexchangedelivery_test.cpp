// How the PRRO fiscal exchange gets through: retries, time-outs, refused connections, signing failures,
// one exchange at a time per device, a stop during an attempt, and a SOCKS5 proxy.
#include "tests/dunvel/prroexchangefixture.h"

namespace kovira::dunvel {
namespace {

TEST_F(PrroExchangeTest, ServerErrorsAreRetriedAfterTheConfiguredPause) {
  std::atomic<int> failuresLeft{2};
  FServer.SetHandler([&](const TFiscalRequest&) {
    if (failuresLeft-- > 0) return TFiscalReply::Json("busy", 503, "Service Unavailable");
    return TFiscalReply::Json("{\"third\":true}");
  });
  TPrroWorkerThread* device = Device({{"http_retry_delay_ms", "300"}});
  TPrroResponse reply = device->RunFiscalCommand("ServerState", 0, 0);
  EXPECT_EQ(reply.StatusCode, 200);
  EXPECT_EQ(reply.Body, "{\"third\":true}\r\n");
  std::vector<TFiscalRequest> requests = FServer.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_GE(requests[i].Arrived - requests[i - 1].Arrived, 300ms);
    EXPECT_EQ(requests[i].Body, requests[0].Body) << "one signed, compressed body for every attempt";
  }
  EXPECT_EQ(Remote(), "OK");

  // Every attempt failing: one warning per attempt, the last one's reason in the reply.
  failuresLeft = 100;
  reply = device->RunFiscalCommand("ServerState", 0, 0);
  EXPECT_EQ(reply.StatusCode, 500);
  EXPECT_EQ(reply.Body, ErrorBody("Socket Error after all retries: Service Unavailable", 500));
  EXPECT_EQ(Remote(), "Connection Error");
  std::string log = NewLog();
  for (const char* attempt : {"1/2", "2/2", "3/2"})
    EXPECT_EQ(
        CountOf(log, std::string("[WARN ] Request for device Till failed with server error 503. Retrying (") +
                         attempt + ")...\r\n"),
        attempt == std::string("3/2") ? 1 : 2)
        << log;
  EXPECT_EQ(FServer.Requests().size(), 6u);
}

TEST_F(PrroExchangeTest, AttemptCountsTimeOutsAndRefusedConnections) {
  FServer.SetHandler([](const TFiscalRequest&) { return TFiscalReply::Json("busy", 502, "Bad Gateway"); });
  // No attempt at all.
  TPrroResponse reply = Device({{"http_retries", "-1"}}, "None")->RunFiscalCommand("ServerState", 0, 0);
  EXPECT_EQ(reply.StatusCode, 500);
  EXPECT_EQ(reply.Body,
            ErrorBody("Socket Error after all retries: no attempt made (http_retries is below 0)", 500));
  EXPECT_EQ(FServer.Requests().size(), 0u);

  // One attempt, no pause.
  reply = Device({{"http_retries", "0"}, {"http_retry_delay_ms", "20000"}}, "One")
              ->RunFiscalCommand("ServerState", 0, 0);
  EXPECT_EQ(reply.Body, ErrorBody("Socket Error after all retries: Bad Gateway", 500));
  EXPECT_EQ(FServer.Requests().size(), 1u);
  EXPECT_NE(
      NewLog().find("[WARN ] Request for device One failed with server error 502. Retrying (1/0)...\r\n"),
      std::string::npos);

  // A server that does not answer in time: every attempt times out.
  FServer.SetHandler([](const TFiscalRequest&) {
    TFiscalReply reply = TFiscalReply::Json("{}");
    reply.DelayMs = 5000;
    return reply;
  });
  auto start = std::chrono::steady_clock::now();
  reply =
      Device({{"timeout_ms", "300"}, {"http_retries", "1"}}, "Slow")->RunFiscalCommand("ServerState", 0, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(reply.StatusCode, 504);
  EXPECT_EQ(reply.Body, ErrorBody("Request Timeout after all retries", 504));
  EXPECT_EQ(Remote("Slow"), "Timeout");
  EXPECT_EQ(FServer.Requests().size(), 3u);

  // Nothing listening.
  int closedPort = testing::FreeTcpPort();
  reply = Device({{"fiscal_port", std::to_string(closedPort)}, {"http_retries", "1"}}, "Off")
              ->RunFiscalCommand("ServerState", 0, 0);
  EXPECT_EQ(reply.StatusCode, 500);
  EXPECT_TRUE(
      reply.Body.starts_with("{ \"result\" : \"Error\", \"message\" : \"Socket Error after all retries: "))
      << reply.Body;
  EXPECT_NE(reply.Body.find("onnect"), std::string::npos) << reply.Body;
  EXPECT_EQ(Remote("Off"), "Connection Error");
  EXPECT_EQ(CountOf(NewLog(), "[WARN ] Request for device Off failed with socket error: "), 2);
}

TEST_F(PrroExchangeTest, SigningFailuresAnswerWithoutSending) {
  struct TCase {
    testing::TStubKey Key;
    std::string Body;
  };
  testing::TStubKey refused, empty;
  refused.SignError = 0x21;
  empty.SignEmpty = true;
  for (const TCase& c :
       {TCase{refused, ErrorBody("Failed to sign data. Error: Помилка бібліотеки", 500)},
        TCase{empty, ErrorBody("EUSign library returned success but provided no signature data.", 500)}}) {
    testing::WriteStubKey(FKeyPath, c.Key);
    TPrroWorkerThread* device = Device();
    TPrroResponse reply = device->PostDocument(Base64Encode("<CHECK/>"));
    EXPECT_EQ(reply.StatusCode, 500);
    EXPECT_EQ(reply.Body, c.Body);
    EXPECT_EQ(Remote(), "Internal Error");
    FDevices.clear();
  }
  EXPECT_EQ(FServer.Requests().size(), 0u);
}

TEST_F(PrroExchangeTest, OneDeviceExchangesOneAtATimeWhileDevicesRunSideBySide) {
  std::string secondKey = FDir + "/Key-7.dat";
  testing::WriteStubKey(secondKey);
  std::mutex lock;
  std::condition_variable changed;
  std::set<std::string> waiting;
  // Each request waits (at most 3 s) until a request of the other device is there too.
  FServer.SetHandler([&](const TFiscalRequest& ARequest) {
    std::unique_lock<std::mutex> guard(lock);
    std::string device = ARequest.Text.find("\"1\"") != std::string::npos ? "A" : "B";
    waiting.insert(device);
    changed.notify_all();
    changed.wait_for(guard, 3s, [&] { return waiting.size() == 2; });
    return TFiscalReply::Json("{}");
  });
  TPrroWorkerThread* a = Device({}, "TillA");
  TPrroWorkerThread* b = Device({{"key_path", secondKey}}, "TillB");
  auto start = std::chrono::steady_clock::now();
  std::vector<std::future<TPrroResponse>> replies;
  for (int i = 0; i < 3; ++i)
    replies.push_back(
        std::async(std::launch::async, [&] { return a->RunFiscalCommand("LastShiftTotals", 1, 0); }));
  replies.push_back(
      std::async(std::launch::async, [&] { return b->RunFiscalCommand("LastShiftTotals", 2, 0); }));
  for (auto& reply : replies) EXPECT_EQ(reply.get().StatusCode, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms)
      << "the two devices' requests met at the server";
  EXPECT_EQ(FServer.Requests().size(), 4u);
  EXPECT_EQ(FServer.MaxConcurrent(), 2) << "never two of one device at once";
}

// A stop is not held by a fiscal server that hangs, yet an attempt under way may be registering a document:
// the answer that comes within the stop's grace reaches the till that sent it, instead of a "cancelled"
// that would make it send the document again.
TEST_F(PrroExchangeTest, AStopLetsAnAttemptUnderWayAnswerAndEndsOneThatHangs) {
  FServer.SetHandler([](const TFiscalRequest& ARequest) {
    TFiscalReply reply =
        TFiscalReply::Xml("<?xml version=\"1.0\"?><TICKET><ORDERTAXNUM>4001</ORDERTAXNUM></TICKET>");
    reply.DelayMs = ARequest.Text.find("hangs") != std::string::npos ? 60000 : 1500;
    return reply;
  });
  TPrroWorkerThread* answering = Device({{"timeout_ms", "120000"}}, "Front");
  TPrroWorkerThread* hanging = Device({{"timeout_ms", "120000"}}, "Back");
  auto answered = std::async(std::launch::async, [&] {
    return answering->PostDocument(Base64Encode("<?xml version=\"1.0\"?><CHECK>answers</CHECK>"));
  });
  auto cut = std::async(std::launch::async, [&] {
    return hanging->PostDocument(Base64Encode("<?xml version=\"1.0\"?><CHECK>hangs</CHECK>"));
  });
  ASSERT_TRUE(FServer.WaitForRequests(2, 5s));
  const auto start = std::chrono::steady_clock::now();
  answering->Terminate();
  hanging->Terminate();
  EXPECT_EQ(answering->RunFiscalCommand("ServerState", 0, 0).StatusCode, 503) << "no new exchange begins";

  ASSERT_EQ(answered.wait_for(5s), std::future_status::ready);
  TPrroResponse ticket = answered.get();
  EXPECT_EQ(ticket.StatusCode, 200);
  EXPECT_NE(ticket.Body.find(R"("ordertaxnum" : "4001")"), std::string::npos) << ticket.Body;

  ASSERT_EQ(cut.wait_for(std::chrono::milliseconds(TPrroWorkerThread::kStopGraceMs) + 5s),
            std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(TPrroWorkerThread::kStopGraceMs) + 3s);
  TPrroResponse reply = cut.get();
  EXPECT_EQ(reply.StatusCode, 503);
  EXPECT_EQ(reply.Body, ErrorBody("Request cancelled: the service is stopping" + kMayBeRegistered, 503))
      << "the document was cut off after it went out";
  EXPECT_EQ(FServer.Requests().size(), 2u);
}

TEST_F(PrroExchangeTest, Socks5ProxyCarriesTheExchangeWithItsCredentials) {
  testing::TSocks5Proxy proxy("cashier", "p@ss:word");
  TPrroWorkerThread* device = Device({{"proxy_address", "127.0.0.1"},
                                      {"proxy_port", std::to_string(proxy.Port())},
                                      {"proxy_user", "cashier"},
                                      {"proxy_pass", "p@ss:word"}});
  EXPECT_EQ(device->RunFiscalCommand("ServerState", 0, 0).StatusCode, 200);
  ASSERT_TRUE(testing::WaitUntil([&] { return proxy.Sessions().size() == 1; }, 5s));
  std::vector<testing::TSocks5Proxy::TSession> sessions = proxy.Sessions();
  EXPECT_EQ(sessions[0].User, "cashier");
  EXPECT_EQ(sessions[0].Password, "p@ss:word");
  EXPECT_TRUE(sessions[0].Accepted);
  EXPECT_EQ(sessions[0].TargetHost, "127.0.0.1");
  EXPECT_EQ(sessions[0].TargetPort, FServer.Port());
  EXPECT_EQ(FServer.Requests().size(), 1u);
  FDevices.clear();

  // Wrong credentials: the proxy refuses, and that is a connection failure.
  Device({{"proxy_address", "127.0.0.1"},
          {"proxy_port", std::to_string(proxy.Port())},
          {"proxy_user", "cashier"},
          {"proxy_pass", "wrong"},
          {"http_retries", "0"}});
  EXPECT_EQ(FDevices.back()->RunFiscalCommand("ServerState", 0, 0).StatusCode, 500);
  EXPECT_EQ(FServer.Requests().size(), 1u);
  FDevices.clear();

  // A port that is no number, or 0, configures no proxy.
  for (const char* port : {"abc", "0"}) {
    Device({{"proxy_address", "127.0.0.1"}, {"proxy_port", port}});
    EXPECT_EQ(FDevices.back()->RunFiscalCommand("ServerState", 0, 0).StatusCode, 200);
    FDevices.clear();
  }
  EXPECT_TRUE(testing::WaitUntil([&] { return proxy.Sessions().size() == 2; }, 5s));
  EXPECT_FALSE(proxy.Sessions()[1].Accepted);
  EXPECT_EQ(proxy.Sessions().size(), 2u);
  EXPECT_EQ(FServer.Requests().size(), 3u);
}

}  // namespace
}  // namespace kovira::dunvel
