// Requests to one PRRO device wait their turn. A request that waited longer than the device's time-out, or
// whose till gave up meanwhile, is neither signed nor sent: a till that gave up may send its document
// again, and the first copy must not then be registered beside it.
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "dunvel/dunvelconfig.h"
#include "dunvel/threadapi.h"
#include "tests/dunvel/prroexchangefixture.h"
#include "tests/support/httpclient.h"

namespace kovira::dunvel {
namespace {

std::string Document(int AOrder) {
  return "<?xml version=\"1.0\"?><CHECK><CHECKHEAD><ORDERNUM>" + std::to_string(AOrder) +
         "</ORDERNUM></CHECKHEAD></CHECK>";
}

// The order number of a document the server received; -1 for anything else.
int OrderOf(const TFiscalRequest& ARequest) {
  std::smatch m;
  if (ARequest.Target != "/fs/doc" || !std::regex_search(ARequest.Text, m, std::regex("<ORDERNUM>(\\d+)<")))
    return -1;
  return std::stoi(m[1]);
}

// Connections to APort on this machine that their client has closed and the server not yet: the kernel
// has taken in the clients' leaving.
int ClosedByClients(uint16_t APort) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const auto colon = local.find(':');
    if (state == "08" && colon != std::string::npos &&
        std::stoul(local.substr(colon + 1), nullptr, 16) == APort)
      ++count;  // CLOSE_WAIT
  }
  return count;
}

TFiscalReply Ticket(int AOrder) {
  return TFiscalReply::Xml("<?xml version=\"1.0\"?><TICKET><ORDERTAXNUM>" + std::to_string(4000 + AOrder) +
                           "</ORDERTAXNUM></TICKET>");
}

// Holds the requests that reach the server until opened (60 s at most). Shared with the server's handler,
// whose threads may still be leaving it when the test ends.
class TGate {
 public:
  void Pass() {
    std::unique_lock<std::mutex> guard(FLock);
    FChanged.wait_for(guard, 60s, [&] { return FOpen; });
  }
  void Open() {
    {
      std::lock_guard<std::mutex> guard(FLock);
      FOpen = true;
    }
    FChanged.notify_all();
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FOpen = false;
};

// Opens the gate when the test leaves, before the requests it holds are waited for, also after a failure.
struct TOpenOnExit {
  std::shared_ptr<TGate> Gate;
  ~TOpenOnExit() { Gate->Open(); }
};

TEST_F(PrroExchangeTest, RequestsThatWaitedTooLongOrWhoseClientLeftAreNeitherSignedNorSent) {
  auto gate = std::make_shared<TGate>();
  FServer.SetHandler([gate](const TFiscalRequest& ARequest) {
    if (ARequest.Target == "/fs/cmd") gate->Pass();
    return ARequest.Target == "/fs/cmd" ? TFiscalReply::Json("{}") : Ticket(OrderOf(ARequest));
  });
  // Each attempt of the query times out and is retried until the gate opens: the device stays busy.
  TPrroWorkerThread* device =
      Device({{"timeout_ms", "500"}, {"http_retries", "100000"}, {"http_retry_delay_ms", "20"}});
  auto busy = std::async(std::launch::async, [&] { return device->RunFiscalCommand("ServerState", 0, 0); });
  ASSERT_TRUE(FServer.WaitForRequests(1, 10s));

  std::vector<std::future<TPrroResponse>> waiting;
  for (int order = 1; order <= 3; ++order)
    waiting.push_back(std::async(std::launch::async,
                                 [&, order] { return device->PostDocument(Base64Encode(Document(order))); }));
  waiting.push_back(std::async(std::launch::async, [&] { return device->RunFiscalCommand("Check", 1, 2); }));
  TOpenOnExit opener{gate};
  for (auto& reply : waiting) {
    ASSERT_EQ(reply.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(
        reply.get().Body,
        ErrorBody("Device Till is busy: the request waited more than 500 ms for its turn and was not sent",
                  503));
  }
  const std::string calls = LibraryCalls();
  gate->Open();
  ASSERT_EQ(busy.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(busy.get().StatusCode, 200);
  for (const TFiscalRequest& request : FServer.Requests()) EXPECT_EQ(request.Target, "/fs/cmd");
  EXPECT_EQ(CountOf(calls, "EUSignDataInternal"), 1) << "only the query that held the device was signed";
  std::string log = NewLog();
  for (int order = 1; order <= 3; ++order)
    EXPECT_EQ(CountOf(log, "[WARN ] Device Till did not send document " + std::to_string(order) +
                               ": it waited more than 500 ms for its turn\r\n"),
              1)
        << log;
  EXPECT_EQ(CountOf(log,
                    "[WARN ] Device Till did not send command Check: it waited more than 500 ms for its "
                    "turn\r\n"),
            1);

  // A request whose client has gone by its turn.
  const std::size_t sent = FServer.Requests().size();
  TPrroResponse gone = device->PostDocument(Base64Encode(Document(7)), [] { return false; });
  EXPECT_EQ(gone.StatusCode, 503);
  EXPECT_EQ(FServer.Requests().size(), sent);
  EXPECT_EQ(CountOf(LibraryCalls(), "EUSignDataInternal"), 1) << "nothing signed since the busy query";
  EXPECT_NE(NewLog().find("[WARN ] Device Till did not send document 7: its client went away while it waited "
                          "for its turn, so it was neither signed nor sent\r\n"),
            std::string::npos);

  // The device goes on as before.
  EXPECT_EQ(device->PostDocument(Base64Encode(Document(8))).StatusCode, 200);
  EXPECT_EQ(OrderOf(FServer.Requests().back()), 8);
}

// A fiscal server that refuses connections gets nothing of the document, which goes out again as
// http_retries allows; once its till has gone, it is not sent again, so it cannot be registered beside the
// copy the till sends later.
TEST_F(PrroExchangeTest, ADocumentIsNotSentAgainForATillThatGaveUp) {
  TFiscalServer later([](const TFiscalRequest& ARequest) { return Ticket(OrderOf(ARequest)); },
                      TFiscalServer::TStart::Refusing);
  TPrroWorkerThread* device = Device({{"fiscal_port", std::to_string(later.Port())},
                                      {"http_retries", "100000"},
                                      {"http_retry_delay_ms", "20"}},
                                     "Later");
  std::atomic<bool> tillWaits{true};
  auto posted = std::async(std::launch::async, [&] {
    return device->PostDocument(Base64Encode(Document(5)), [&] { return tillWaits.load(); });
  });
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return CountOf(NewLog(), "[WARN ] Request for device Later failed with socket error: ") >= 2; },
      10s));
  tillWaits = false;
  ASSERT_EQ(posted.wait_for(30s), std::future_status::ready);
  later.Listen();
  const TPrroResponse reply = posted.get();
  EXPECT_EQ(reply.Body,
            ErrorBody("The client went away before the document was sent again; it was not sent", 503));
  EXPECT_EQ(CountOf(NewLog(),
                    "[WARN ] Device Later did not send document 5 again: its client went away, and no attempt "
                    "reached the fiscal server\r\n"),
            1);

  // The device goes on; the till's next copy is the one registered.
  EXPECT_EQ(device->PostDocument(Base64Encode(Document(5))).StatusCode, 200);
  ASSERT_EQ(later.Requests().size(), 1u);
  EXPECT_EQ(OrderOf(later.Requests()[0]), 5);
}

// Twenty tills post at once over the API while the fiscal server holds the first document; half of them give
// up and close their connections. Their documents are never sent; the others' are sent once each.
class PrroApiQueueTest : public PrroExchangeTest {
 protected:
  void SetUp() override {
    PrroExchangeTest::SetUp();
    ConfigInstance = std::make_unique<TDunvelConfig>("dunvel.ini");
    ConfigInstance->Port = 0;
    ConfigInstance->Whitelist = "127.0.0.1";
    FApi = StartThread<THttpServerThread>(&FContext, FTokens);
    ASSERT_TRUE(testing::WaitUntil([&] { return FApi->ActivePort() != 0; }, 10s));
    test::THttpClientResult reply =
        test::Get("http://127.0.0.1:" + std::to_string(FApi->ActivePort()) + "/api/admin/initialise");
    ASSERT_EQ(reply.Status, 201) << reply.Body;
    FToken = nlohmann::json::parse(reply.Body).value("admin_token", "");
  }
  void TearDown() override {
    FApi.reset();  // the API goes before the devices it calls
    PrroExchangeTest::TearDown();
  }
  std::string PostRequest(int AOrder) const {
    const std::string body = nlohmann::json{{"xmlcontent", Base64Encode(Document(AOrder))}}.dump();
    return "POST /api/prro/Till/doc HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-KEY: " + FToken +
           "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  TTokenStore FTokens{FHome.Root() + "/local/Kovira/tokens.json"};
  TOwnedThread<THttpServerThread> FApi;
  std::string FToken;
};

TEST_F(PrroApiQueueTest, DocumentsOfTillsThatGaveUpAreNotSent) {
  constexpr int kTills = 20;
  auto gate = std::make_shared<TGate>();
  TOpenOnExit opener{gate};
  FServer.SetHandler([gate](const TFiscalRequest& ARequest) {
    if (OrderOf(ARequest) == 0) gate->Pass();
    return Ticket(OrderOf(ARequest));
  });
  Device({{"timeout_ms", "60000"}, {"http_retries", "0"}});

  std::vector<std::unique_ptr<test::TRawConnection>> tills;
  for (int order = 0; order < kTills; ++order) {
    tills.push_back(std::make_unique<test::TRawConnection>(FApi->ActivePort()));
    ASSERT_TRUE(tills.back()->Connected());
    const std::string request = PostRequest(order);
    ASSERT_EQ(tills.back()->Send(request), request.size());
    // The first one occupies the device before the others come.
    if (order == 0) {
      ASSERT_TRUE(FServer.WaitForRequests(1, 10s));
    }
  }
  // Every request has reached the device.
  ASSERT_TRUE(testing::WaitUntil([&] { return Status("Till").TotalEvents == kTills; }, 10s))
      << Status("Till").TotalEvents;
  for (int order = 1; order < kTills; order += 2) tills[order].reset();  // these tills give up
  ASSERT_TRUE(testing::WaitUntil([&] { return ClosedByClients(FApi->ActivePort()) == kTills / 2; }, 10s));
  gate->Open();

  for (int order = 0; order < kTills; order += 2) {
    SCOPED_TRACE(order);
    ASSERT_TRUE(tills[order]->ClosedByServer(30000));
    const std::string& reply = tills[order]->Received();
    EXPECT_EQ(test::RawStatus(reply), 200) << reply;
    EXPECT_NE(reply.find("\"ordertaxnum\" : \"" + std::to_string(4000 + order) + "\""), std::string::npos)
        << reply;
  }
  // Every request has had its turn.
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return CountOf(NewLog(), "its client went away while it waited for its turn") == kTills / 2; },
      30s))
      << NewLog();
  std::map<int, int> copies;
  for (const TFiscalRequest& request : FServer.Requests()) ++copies[OrderOf(request)];
  for (int order = 0; order < kTills; ++order) EXPECT_EQ(copies[order], order % 2 == 0 ? 1 : 0) << order;
  EXPECT_EQ(FServer.Requests().size(), static_cast<std::size_t>(kTills / 2));
  EXPECT_EQ(CountOf(LibraryCalls(), "EUSignDataInternal"), kTills / 2);
}

}  // namespace
}  // namespace kovira::dunvel
