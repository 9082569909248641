// Clients that send their requests slowly, against a real server on loopback whose bounds are small enough
// to reach in a test: a head that trickles in, a body that trickles, stops or lags, each cut off at its
// bound while an ordinary client is served beside them; and a body budget that counts what has arrived,
// never what a client announces.
#include <functional>

#include "tests/framework/httpserverfixture.h"
#include "tests/support/waituntil.h"

namespace kovira {
namespace {

using test::TRawConnection;
using Clock = std::chrono::steady_clock;

constexpr unsigned kHeadSeconds = 3;
constexpr unsigned kSlackSeconds = 3;
constexpr std::size_t kPace = 64 * 1024;  // the least a body must bring a second
constexpr unsigned kBodySeconds = 5;
constexpr unsigned kPerAddress = 4;
const char kSlowBody[] = R"({"error":"Request body too slow"})";

double SecondsSince(Clock::time_point AStart) {
  return std::chrono::duration<double>(Clock::now() - AStart).count();
}

// One client of a test that sends slowly, until the server closes its connection.
struct TSlowClient {
  std::unique_ptr<TRawConnection> Connection;
  Clock::time_point Start = Clock::now();  // its bound is measured from here
  std::size_t Sent = 0;                    // what the schedule has sent
  double ClosedAfter = -1;                 // seconds from Start; negative while open
};

// What client AIndex sends next, ASeconds after its start with ASent bytes of the schedule out already.
using TNext = std::function<std::string(std::size_t AIndex, double ASeconds, std::size_t ASent)>;

// Every ATick, 40 s at most, until the server has closed every client: notes when each was closed, sends
// each open one what ANext gives, then runs AEachTick.
void SendUntilClosed(std::vector<TSlowClient>& AClients, std::chrono::milliseconds ATick, const TNext& ANext,
                     const std::function<void()>& AEachTick = {}) {
  const auto start = Clock::now();
  for (auto next = start; SecondsSince(start) < 40; next += ATick) {
    bool open = false;
    for (std::size_t i = 0; i < AClients.size(); ++i) {
      TSlowClient& client = AClients[i];
      if (client.ClosedAfter >= 0) continue;
      if (client.Connection->ClosedByServer(0)) {
        client.ClosedAfter = SecondsSince(client.Start);
        continue;
      }
      open = true;
      const std::string piece = ANext(i, SecondsSince(client.Start), client.Sent);
      if (!piece.empty()) client.Sent += client.Connection->Send(piece, 1000);
    }
    if (!open) return;
    if (AEachTick) AEachTick();
    std::this_thread::sleep_until(next + ATick);
  }
}

class SlowClientsTest : public HttpServerTest {
 protected:
  // Uploads have no bound on the whole body, only on its pace.
  THttpServerOptions SlowOptions() {
    THttpServerOptions options = SmallCapOptions();
    options.MaxBodyBytes = 4u << 20;
    options.MaxConnectionsPerAddress = kPerAddress;
    options.HeadTimeoutSeconds = kHeadSeconds;
    options.MinBodyBytesPerSecond = kPace;
    options.BodySlackSeconds = kSlackSeconds;
    options.BodyTimeoutSeconds = kBodySeconds;
    options.Admit = [](THttpRequest& ARequest, THttpAdmission& AAdmission) {
      if (ARequest.Url.rfind("/upload", 0) == 0) AAdmission.BodySeconds = 0;
    };
    options.LogRefusal = [this](const std::string& AClientIP, const std::string& AText) {
      std::lock_guard lock(FRefusalsLock);
      FRefusals.push_back(AClientIP + ": " + AText);
    };
    return options;
  }

  std::vector<std::string> Refusals() {
    std::lock_guard lock(FRefusalsLock);
    return FRefusals;
  }

  // Once the clients are gone, so is every connection and byte held for them.
  void ExpectNothingHeld() {
    EXPECT_TRUE(testing::WaitUntil([&] { return FServer->Connections() == 0; }, 10s))
        << FServer->Connections();
    EXPECT_TRUE(testing::WaitUntil([&] { return FServer->BufferedBytes() == 0; }, 10s))
        << FServer->BufferedBytes();
  }

  std::mutex FRefusalsLock;
  std::vector<std::string> FRefusals;  // guarded by FRefusalsLock
};

std::size_t CountWith(const std::vector<std::string>& ALines, const std::string& APart) {
  std::size_t count = 0;
  for (const std::string& line : ALines) count += line.find(APart) != std::string::npos;
  return count;
}

// Heads from one address up to its connection limit, each trickling in its own way: the address is locked
// out only until their bound, when each is closed without an answer; a client elsewhere is served all along.
TEST_F(SlowClientsTest, HeadsThatTrickleInAreClosedAtTheirBound) {
  StartServer(SlowOptions());
  const char kAttacker[] = "127.0.0.2";
  struct THead {
    const char* Name;
    std::string First;  // sent at once
    std::string Piece;  // then every 300 ms
    bool Logged;        // a connection that sent nothing is closed as an idle one, without a line
  };
  const THead heads[kPerAddress] = {
      {"a header line every 300 ms", "GET /alive HTTP/1.1\r\nHost: x\r\n", "X-Slow: 1\r\n", true},
      {"the request line a byte at a time", "GET /", "a", true},
      {"the second request of a kept-alive connection",
       "GET /alive HTTP/1.1\r\nHost: x\r\n\r\nGET /alive HTTP/1.1\r\nHost: x\r\n", "X-Slow: 1\r\n", true},
      {"nothing at all", "", "", false},
  };
  std::vector<TSlowClient> clients;
  for (const THead& head : heads) {
    TSlowClient client{std::make_unique<TRawConnection>(FServer->Port(), kAttacker)};
    ASSERT_TRUE(client.Connection->Connected());
    client.Connection->Send(head.First);
    if (head.First.find("\r\n\r\n") != std::string::npos) {
      // Its first request is answered; the bound of the next one runs from that answer.
      ASSERT_TRUE(testing::WaitUntil(
          [&] {
            client.Connection->Receive(20);
            return client.Connection->Received().find("GET /alive ") != std::string::npos;
          },
          5s));
      client.Start = Clock::now();
    }
    clients.push_back(std::move(client));
  }
  // The address is full: one more is closed at once. A client at another address is served.
  TRawConnection turnedAway(FServer->Port(), kAttacker);
  EXPECT_TRUE(turnedAway.ClosedByServer(2000));
  ExpectServing();

  SendUntilClosed(clients, 300ms,
                  [&](std::size_t AIndex, double, std::size_t) { return heads[AIndex].Piece; });
  std::size_t logged = 0;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(heads[i].Name);
    // Never before the bound (give or take the moment the test took to read a first answer), and not
    // long after it.
    EXPECT_GE(clients[i].ClosedAfter, kHeadSeconds - 0.25);
    EXPECT_LE(clients[i].ClosedAfter, 15.0);
    EXPECT_EQ(test::RawStatus(clients[i].Connection->Received()), i == 2 ? 200 : 0)
        << "no answer to a head that never ended: " << clients[i].Connection->Received();
    logged += heads[i].Logged;
  }
  // The address is open again.
  TRawConnection after(FServer->Port(), kAttacker);
  after.Send("GET /alive HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(after.ClosedByServer(5000));
  EXPECT_EQ(test::RawStatus(after.Received()), 200) << after.Received();

  const std::vector<std::string> refusals = Refusals();
  EXPECT_EQ(CountWith(refusals, std::string(kAttacker) + ": HTTP request from " + kAttacker +
                                    ": its line and headers were not in within 3 s; connection closed"),
            logged)
      << ::testing::PrintToString(refusals);
  EXPECT_EQ(refusals.size(), logged) << ::testing::PrintToString(refusals);
  ExpectNothingHeld();
}

// Bodies that trickle, stop or lag: each is answered 408 at its bound, whether its connection's thread sees
// it late (a byte arrives) or the watch does (nothing arrives); an upload at a steady pace past the bound of
// a whole ordinary body is taken.
TEST_F(SlowClientsTest, BodiesThatComeTooSlowlyAreRefusedAtTheirBound) {
  THttpServerOptions options = SlowOptions();
  options.MaxConnectionsPerAddress = 0;
  StartServer(options);
  const std::string chunk(8 * 1024, 'x');
  // What to send at ASeconds after the first byte, ASent bytes of the body being out already.
  using TSchedule = std::function<std::string(double ASeconds, std::size_t ASent)>;
  auto byteEvery300ms = [](double ASeconds, std::size_t ASent) {
    return ASeconds >= 0.3 * static_cast<double>(ASent) ? std::string("x") : std::string();
  };
  auto burstThen = [](std::size_t ABurst, TSchedule AThen) -> TSchedule {
    return [ABurst, AThen](double ASeconds, std::size_t ASent) {
      return ASent == 0 ? std::string(ABurst, 'x') : AThen(ASeconds, ASent - ABurst);
    };
  };
  auto atPace = [&chunk](std::size_t ABytesPerSecond, std::size_t ATotal) -> TSchedule {
    return [=](double ASeconds, std::size_t ASent) {
      const double due =
          std::min(static_cast<double>(ATotal), ASeconds * static_cast<double>(ABytesPerSecond));
      return static_cast<double>(ASent) + static_cast<double>(chunk.size()) <= due ? chunk : std::string();
    };
  };
  auto nothing = [](double, std::size_t) { return std::string(); };
  struct TBody {
    const char* Name;
    std::string Head;
    TSchedule Next;
    int Status;
    double MinSeconds;  // when the answer comes, from the first byte of the request
  };
  auto head = [](const std::string& APath, const std::string& AFraming) {
    return "POST " + APath + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + AFraming + "\r\n\r\n";
  };
  const std::size_t kUpload = 96 * chunk.size();  // at twice the least pace: 6 s, past the ordinary bound
  const std::vector<TBody> bodies = {
      {"a byte every 300 ms of an announced 1 MiB", head("/echo", "Content-Length: 1048576"), byteEvery300ms,
       408, kSlackSeconds},
      {"a chunk's bytes every 300 ms", head("/echo", "Transfer-Encoding: chunked"),
       [&](double ASeconds, std::size_t ASent) {
         return ASent == 0 ? std::string("100000\r\n") : byteEvery300ms(ASeconds, ASent - 8);
       },
       408, kSlackSeconds},
      // 2 MiB would pay for 32 s at the least pace; what comes early makes up for the slack only.
      {"2 MiB at once, then nothing", head("/echo", "Content-Length: 4194304"), burstThen(2u << 20, nothing),
       408, kSlackSeconds},
      {"2 MiB at once, then a byte every 300 ms", head("/echo", "Content-Length: 4194304"),
       burstThen(2u << 20, byteEvery300ms), 408, kSlackSeconds},
      {"twice the least pace, past the bound of a whole body", head("/echo", "Content-Length: 1048576"),
       atPace(2 * kPace, 1u << 20), 408, kBodySeconds},
      {"an upload at twice the least pace", head("/upload", "Content-Length: " + std::to_string(kUpload)),
       atPace(2 * kPace, kUpload), 200, 0},
  };
  std::vector<TSlowClient> clients;
  for (const TBody& body : bodies) {
    clients.push_back(TSlowClient{std::make_unique<TRawConnection>(FServer->Port())});
    clients.back().Connection->Send(body.Head);
  }
  bool served = false;
  auto next = [&](std::size_t AIndex, double ASeconds, std::size_t ASent) {
    return bodies[AIndex].Next(ASeconds, ASent);
  };
  SendUntilClosed(clients, 50ms, next, [&] {
    if (served || SecondsSince(clients[0].Start) < 1) return;
    ExpectServing();  // while every one of them is still under way
    std::size_t sent = 0;
    for (const TSlowClient& client : clients) sent += client.Sent;
    EXPECT_LE(FServer->BufferedBytes(), sent) << "what has arrived, and no more";
    served = true;
  });
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const TBody& body = bodies[i];
    SCOPED_TRACE(body.Name);
    const std::string& reply = clients[i].Connection->Received();
    EXPECT_EQ(test::RawStatus(reply), body.Status) << reply;
    if (body.Status == 408) {
      EXPECT_TRUE(reply.ends_with(std::string("\r\n\r\n") + kSlowBody)) << reply;
      // Never before the bound (measured from before the client's first byte), and not long after it.
      EXPECT_GE(clients[i].ClosedAfter, body.MinSeconds - 0.05);
      EXPECT_LE(clients[i].ClosedAfter, 20.0);
    } else {
      EXPECT_EQ(clients[i].Sent, kUpload);
      EXPECT_NE(reply.find("\r\n\r\nPOST /upload " + std::string(chunk.size(), 'x')), std::string::npos);
    }
  }
  const std::vector<std::string> refusals = Refusals();
  EXPECT_EQ(CountWith(refusals, "127.0.0.1: HTTP request body from 127.0.0.1 came too slowly ("), 5u)
      << ::testing::PrintToString(refusals);
  EXPECT_EQ(refusals.size(), 5u) << ::testing::PrintToString(refusals);
  ExpectServing();
  ExpectNothingHeld();
}

// Bodies announced and never sent hold none of the budget; what has arrived is held as it comes, and the
// cost of what a handler builds from a body only once the body is in, until it is answered.
TEST_F(SlowClientsTest, TheBodyBudgetCountsWhatHasArrived) {
  THttpServerOptions options = SmallCapOptions();
  options.MaxBodyBytes = 2u << 20;
  options.MaxBufferedBytes = 1u << 20;
  options.Admit = [](THttpRequest&, THttpAdmission& AAdmission) { AAdmission.BodyCost = 4; };
  StartServer(options);
  constexpr std::size_t kKiB = 1024;

  std::vector<std::unique_ptr<TRawConnection>> announced;
  for (int i = 0; i < 8; ++i) {
    announced.push_back(std::make_unique<TRawConnection>(FServer->Port()));
    announced.back()->Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n");
  }
  const auto small = Request("POST", Url("/echo"), std::string(64 * kKiB, 's'));
  EXPECT_EQ(small.Status, 200) << "announced lengths hold nothing: " << small.Body;
  EXPECT_EQ(FServer->BufferedBytes(), 0u);

  // One of them sends 384 KiB of its body: that much is held while it arrives.
  EXPECT_EQ(announced[0]->Send(std::string(384 * kKiB, 'p')), 384 * kKiB);
  EXPECT_TRUE(testing::WaitUntil([&] { return FServer->BufferedBytes() == 384 * kKiB; }, 5s))
      << FServer->BufferedBytes();
  // A 128 KiB body whose handler is held costs four times its length while handled.
  auto held = std::async(std::launch::async,
                         [&] { return Request("POST", Url("/slow"), std::string(128 * kKiB, 'h')); });
  ASSERT_TRUE(FGate.WaitEntered(1));
  EXPECT_EQ(FServer->BufferedBytes(), 384 * kKiB + 4 * 128 * kKiB);
  // 64 KiB more arrive (960 KiB held), but four times that is beyond the budget once in; 16 KiB is not.
  const auto busy = Request("POST", Url("/echo"), std::string(64 * kKiB, 'b'));
  EXPECT_EQ(busy.Status, 503);
  EXPECT_EQ(busy.Body, R"({"error":"Server is busy"})");
  EXPECT_EQ(busy.Header("Retry-After"), "1");
  EXPECT_EQ(Request("POST", Url("/echo"), std::string(16 * kKiB, 'o')).Status, 200);

  FGate.Open();
  EXPECT_EQ(held.get().Status, 200);
  EXPECT_TRUE(testing::WaitUntil([&] { return FServer->BufferedBytes() == 384 * kKiB; }, 5s))
      << FServer->BufferedBytes();
  announced.clear();
  ExpectNothingHeld();
}

}  // namespace
}  // namespace kovira
