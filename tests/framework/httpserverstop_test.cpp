// Handlers that run long, hang or fail, clients that never read or give up, and many at once: serving
// goes on, and a stop ends in bounded time with every reply that was due delivered.
#include <map>

#include "tests/framework/httpserverfixture.h"

namespace kovira {
namespace {

TEST_F(HttpServerTest, HandlerExceptionBecomes500AndServingGoesOn) {
  StartServer();
  const auto reply = Get(Url("/throw"));
  EXPECT_EQ(reply.Status, 500);
  EXPECT_EQ(reply.ContentType, "application/json");
  const auto json = nlohmann::json::parse(reply.Body, nullptr, false);
  ASSERT_TRUE(json.is_object()) << reply.Body;
  EXPECT_EQ(json["error"], "Internal server error");
  EXPECT_EQ(json["message"], "broken \"handler\"\nsecond line");
  ExpectServing();
}

TEST_F(HttpServerTest, SlowHandlersDoNotBlockOthers) {
  StartServer();
  constexpr int kSlow = 8;
  std::vector<std::future<test::THttpClientResult>> slow;
  for (int i = 0; i < kSlow; ++i)
    slow.push_back(std::async(std::launch::async, [&] { return Get(Url("/slow")); }));
  ASSERT_TRUE(FGate.WaitEntered(kSlow));
  ExpectServing();  // answered while every slow handler is still held
  FGate.Open();
  for (auto& reply : slow) EXPECT_EQ(reply.get().Body, "slow done");
}

TEST_F(HttpServerTest, ManyConcurrentClients) {
  StartServer();
  constexpr int kThreads = 24, kRequests = 20;
  std::vector<std::future<int>> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.push_back(std::async(std::launch::async, [this, t] {
      int good = 0;
      for (int r = 0; r < kRequests; ++r) {
        const std::string path = "/c?t=" + std::to_string(t) + "&r=" + std::to_string(r);
        const std::string body =
            RandomBytes(100 + static_cast<std::size_t>(r) * 50, static_cast<unsigned>(t * 100 + r));
        const auto reply = Request("PUT", Url(path), body);
        good += reply.Status == 200 && reply.Body == "PUT " + path + " " + body;
      }
      return good;
    }));
  }
  for (auto& worker : workers) EXPECT_EQ(worker.get(), kRequests);
}

TEST_F(HttpServerTest, StopWaitsForRunningHandlerAndDeliversItsReply) {
  StartServer();
  const uint16_t port = FServer->Port();
  auto reply = std::async(std::launch::async, [&] { return Get(Url("/slow")); });
  ASSERT_TRUE(FGate.WaitEntered(1));
  auto stopped = std::async(std::launch::async, [&] { FServer->Stop(); });
  EXPECT_EQ(stopped.wait_for(300ms), std::future_status::timeout) << "Stop returned while a handler ran";
  EXPECT_FALSE(FServer->Running());
  FGate.Open();
  stopped.get();
  const auto result = reply.get();
  EXPECT_EQ(result.Status, 200) << result.Error;
  EXPECT_EQ(result.Body, "slow done");
  EXPECT_THROW(SendRaw(port, "GET / HTTP/1.0\r\n\r\n"), std::runtime_error);  // nobody listens any more
  FServer->Stop();
  EXPECT_FALSE(FServer->Running());
}

// A handler that does not return (a database that does not answer) holds the stop 5 s at most. What the
// handler returns into later (the request, the server's state, the library) is still alive then, its
// reply still reaches the client, and the rest is freed afterwards: under AddressSanitizer any use of
// freed memory on that path fails the test.
TEST_F(HttpServerTest, StopGivesUpOnAHungHandlerWithoutFreeingWhatItReturnsInto) {
  THttpServerOptions options = SmallCapOptions();
  options.StopWaitMilliseconds = 300;
  StartServer(options);
  auto reply = std::async(std::launch::async, [&] { return Get(Url("/slow")); });
  ASSERT_TRUE(FGate.WaitEntered(1));
  const int lingeringBefore = THttpServer::LingeringServers();

  auto stopped = std::async(std::launch::async, [&] { FServer->Stop(); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << "Stop waited for the hung handler";
  EXPECT_FALSE(FServer->Running());
  FServer.reset();
  EXPECT_EQ(THttpServer::LingeringServers(), lingeringBefore + 1);

  FGate.Open();  // the handler returns after its server object is gone
  const auto result = reply.get();
  EXPECT_EQ(result.Status, 200) << result.Error;
  EXPECT_EQ(result.Body, "slow done");
  EXPECT_TRUE(testing::WaitUntil([&] { return THttpServer::LingeringServers() == lingeringBefore; }, 10s));
}

TEST_F(HttpServerTest, ClientThatNeverReadsCannotHoldUpStop) {
  THttpServerOptions options = SmallCapOptions();
  options.StopWaitMilliseconds = 200;
  StartServer(options);
  // A client that asks for a large reply and never reads it: the reply can never be sent in full.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(FServer->Port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  testing::WaitUntil([&] { return HandlerCalls() != 0; }, 10s);
  ASSERT_EQ(HandlerCalls(), 1u);

  auto stopped = std::async(std::launch::async, [&] { FServer->Stop(); });
  EXPECT_EQ(stopped.wait_for(20s), std::future_status::ready) << "Stop waited on a client that does not read";
  ::close(fd);
  stopped.get();
  EXPECT_FALSE(FServer->Running());
}

TEST_F(HttpServerTest, ClientGivingUpDuringHandlerDoesNotHoldUpStop) {
  StartServer();
  auto reply = std::async(std::launch::async, [&] { return Get(Url("/slow"), {}, {5000, 200}); });
  ASSERT_TRUE(FGate.WaitEntered(1));
  EXPECT_EQ(reply.get().Status, 0);  // timed out: the connection is gone before the reply exists
  FGate.Open();
  ExpectServing();
  FServer->Stop();  // would wait forever if the abandoned reply were still counted
  EXPECT_FALSE(FServer->Running());
}

// A handler that holds its request (waiting for a device, say) can tell a client that still waits from one
// that gave up, before it does work nobody will hear of.
TEST_F(HttpServerTest, HandlersTellAClientThatWaitsFromOneThatGaveUp) {
  std::mutex lock;
  std::condition_variable changed;
  int entered = 0;
  bool look = false;
  std::map<std::string, bool> connected;
  THttpServerOptions options;
  options.BindAddress = "127.0.0.1";
  THttpServer server(options, [&](THttpRequest& ARequest, THttpResponse& AResponse) {
    std::unique_lock guard(lock);
    ++entered;
    changed.notify_all();
    changed.wait_for(guard, 20s, [&] { return look; });
    // The client's leaving reaches this side of the loopback connection a moment after it closed.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    bool open = ARequest.ClientConnected();
    while (open && ARequest.Url == "/leaves" && std::chrono::steady_clock::now() < deadline) {
      changed.wait_for(guard, 20ms);
      open = ARequest.ClientConnected();
    }
    connected[ARequest.Url] = open;
    AResponse.Body = "seen";
  });
  ASSERT_TRUE(server.Start());
  test::TRawConnection stays(server.Port());
  auto leaves = std::make_unique<test::TRawConnection>(server.Port());
  stays.Send("GET /stays HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  leaves->Send("POST /leaves HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody");
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, 20s, [&] { return entered == 2; }));
  }
  leaves.reset();
  {
    std::lock_guard guard(lock);
    look = true;
  }
  changed.notify_all();
  ASSERT_TRUE(stays.ClosedByServer(20000));
  EXPECT_EQ(RawStatus(stays.Received()), 200);
  server.Stop();
  std::lock_guard guard(lock);
  EXPECT_TRUE(connected.at("/stays"));
  EXPECT_FALSE(connected.at("/leaves"));
  EXPECT_TRUE(THttpRequest().ClientConnected()) << "a request from no connection cannot tell, and says so";
}

}  // namespace
}  // namespace kovira
