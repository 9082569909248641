// Clients that send their requests slowly, against a real server on loopback whose bounds are small enough
// to reach in a test: a head that trickles in, a body that trickles, stops or lags, each cut off at its
// bound while an ordinary client is served beside them; answers read too slowly; a body budget that counts
// what has arrived, never what a client announces; and connections that only wait for a request, holding
// every slot, which give their slots up to new ones.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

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

// A client's socket from AAddress, connected to the server on APort, with a receive buffer of
// AReceiveBuffer bytes (0 = the system's); -1 when it cannot connect.
int ConnectFrom(const char* AAddress, uint16_t APort, int AReceiveBuffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (AReceiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &AReceiveBuffer, sizeof AReceiveBuffer);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, AAddress, &source.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(APort);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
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

// Heads from one address up to its connection limit, each trickling in its own way: each is closed without
// an answer at its bound; a client elsewhere is served all along.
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

// A client that reads its answers slowly once its receive buffer is full: a large answer it takes at a
// trickle, or small ones to requests it sent all at once. Each is closed once it falls behind the least
// pace by the slack, while a client that takes a large answer at once, and an ordinary one, are served.
TEST_F(SlowClientsTest, AnswersTakenTooSlowlyCloseTheirConnection) {
  StartServer(SlowOptions());
  const char kReader[] = "127.0.0.2";
  struct TReader {
    const char* Name;
    std::string Requests;
  };
  std::string pipelined;
  while (pipelined.size() < (2u << 20)) pipelined += "GET /alive HTTP/1.1\r\nHost: x\r\n\r\n";
  const TReader readers[] = {
      {"a large answer", "GET /big HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"many small answers to requests sent at once", pipelined},
  };
  struct TOpen {
    int Fd;
    std::size_t Sent = 0;
    std::size_t Read = 0;
    double ClosedAfter = -1;
  };
  std::vector<TOpen> open;
  for (std::size_t i = 0; i < std::size(readers); ++i) {
    const int fd =
        ConnectFrom(kReader, FServer->Port(), 4096);  // what it does not read stays with the server
    ASSERT_GE(fd, 0);
    open.push_back(TOpen{fd});
  }
  const auto start = Clock::now();
  bool served = false;
  // Both read 256 bytes every 100 ms, far below the least pace; what the server takes of their requests
  // is sent as it takes it.
  while (SecondsSince(start) < 40) {
    bool any = false;
    for (std::size_t i = 0; i < open.size(); ++i) {
      TOpen& reader = open[i];
      if (reader.ClosedAfter >= 0) continue;
      const std::string& requests = readers[i].Requests;
      if (reader.Sent < requests.size()) {
        const ssize_t n = ::send(reader.Fd, requests.data() + reader.Sent, requests.size() - reader.Sent,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) reader.Sent += static_cast<std::size_t>(n);
      }
      char buffer[256];
      const ssize_t n = ::recv(reader.Fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        reader.ClosedAfter = SecondsSince(start);
        continue;
      }
      if (n > 0) reader.Read += static_cast<std::size_t>(n);
      any = true;
    }
    if (!any) break;
    if (!served && SecondsSince(start) >= 1) {
      ExpectServing();  // while both are still under way
      const auto big = Get(Url("/big"));
      EXPECT_EQ(big.Body.size(), 32u << 20) << "an answer taken at once is taken whole";
      served = true;
    }
    std::this_thread::sleep_for(100ms);
  }
  for (std::size_t i = 0; i < open.size(); ++i) {
    SCOPED_TRACE(readers[i].Name);
    // Their answers began to fill the buffers at once, so not before the slack, and not long after.
    EXPECT_GE(open[i].ClosedAfter, kSlackSeconds - 0.25);
    EXPECT_LE(open[i].ClosedAfter, 20.0);
    EXPECT_GT(open[i].Read, 0u);
    ::close(open[i].Fd);
  }
  const std::vector<std::string> refusals = Refusals();
  EXPECT_EQ(
      CountWith(refusals, std::string(kReader) + ": HTTP answers to " + kReader + " were taken too slowly ("),
      2u)
      << ::testing::PrintToString(refusals);
  ExpectServing();
  ExpectNothingHeld();
}

// The length of the answer at the start of AReceived, head and body; 0 while its head is not in whole.
std::size_t AnswerLength(const std::string& AReceived) {
  const std::size_t headEnd = AReceived.find("\r\n\r\n");
  if (headEnd == std::string::npos) return 0;
  const std::regex length(R"(\r\nContent-Length: (\d+)\r\n)", std::regex::icase);
  std::smatch match;
  const std::string head = AReceived.substr(0, headEnd + 2);
  if (!std::regex_search(head, match, length)) return 0;
  return headEnd + 4 + std::stoul(match[1]);
}

// Reads from AFd what is due by now at ABytesPerSecond since AStart, into AReceived; answers false once the
// connection has ended (AError then holds why: 0 for an orderly close, else the error).
bool TakeAtPace(int AFd, std::string& AReceived, double ABytesPerSecond, Clock::time_point AStart,
                int& AError) {
  const double due = SecondsSince(AStart) * ABytesPerSecond;
  if (static_cast<double>(AReceived.size()) >= due) return true;
  char buffer[16384];
  const std::size_t want = std::min(sizeof buffer, static_cast<std::size_t>(due) - AReceived.size() + 1);
  const ssize_t n = ::recv(AFd, buffer, want, MSG_DONTWAIT);
  if (n > 0) AReceived.append(buffer, static_cast<std::size_t>(n));
  if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return true;
  AError = n == 0 ? 0 : errno;
  return false;
}

// Tills on a slow link fill their address's slots with kept-alive connections, each taking a large answer
// at twice the least pace, far longer than a head's bound and the idle time-out (the answers being in the
// kernel's hands long before): none is cut off, none gives its slot up to a newcomer meanwhile, which is
// closed at once, unanswered, and the next request on each (a document it must not send twice, or a
// status) is answered.
TEST_F(SlowClientsTest, KeptAliveClientsTakingLargeAnswersSlowlyAreAnsweredAgain) {
  THttpServerOptions options = SlowOptions();
  options.IdleTimeoutSeconds = kHeadSeconds;
  StartServer(options);
  const char kTill[] = "127.0.0.2";
  constexpr double kTillPace = 2.0 * kPace;
  struct TTill {
    int Fd;
    std::string Received;
    double Took = -1;  // seconds to take the whole answer
  };
  std::vector<TTill> tills;
  for (unsigned i = 0; i < kPerAddress; ++i) {
    tills.push_back(TTill{ConnectFrom(kTill, FServer->Port(), 64 * 1024), std::string()});
    ASSERT_GE(tills.back().Fd, 0);
    const std::string request = "GET /large HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(tills.back().Fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  const auto start = Clock::now();
  bool newcomerTried = false;
  for (std::size_t taking = tills.size(); taking > 0 && SecondsSince(start) < 40;) {
    taking = 0;
    for (TTill& till : tills) {
      if (till.Took >= 0) continue;
      ++taking;
      int error = 0;
      ASSERT_TRUE(TakeAtPace(till.Fd, till.Received, kTillPace, start, error))
          << "cut off after " << till.Received.size() << " bytes, " << SecondsSince(start) << " s";
      const std::size_t whole = AnswerLength(till.Received);
      if (whole != 0 && till.Received.size() >= whole) till.Took = SecondsSince(start);
    }
    if (!newcomerTried && SecondsSince(start) >= 1.5) {
      TRawConnection newcomer(FServer->Port(), kTill);
      newcomer.Send("GET /alive HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_TRUE(newcomer.ClosedByServer(5000));
      EXPECT_EQ(newcomer.Received(), "") << "a till taking its answer gave its slot up";
      newcomerTried = true;
    }
    std::this_thread::sleep_for(20ms);
  }
  for (std::size_t i = 0; i < tills.size(); ++i) {
    TTill& till = tills[i];
    SCOPED_TRACE("till " + std::to_string(i));
    ASSERT_GE(till.Took, 0) << till.Received.size() << " bytes taken";
    EXPECT_EQ(test::RawStatus(till.Received), 200);
    EXPECT_EQ(till.Received.size(), AnswerLength(till.Received)) << "nothing more than the answer";
    EXPECT_GT(till.Took, 2.0 * kHeadSeconds) << "its bounds were passed while it took the answer";
    const std::string next = i % 2 == 0
                                 ? "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\ndocument"
                                 : "GET /alive HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string expected = i % 2 == 0 ? "\r\n\r\nPOST /echo document" : "\r\n\r\nGET /alive ";
    ASSERT_EQ(::send(till.Fd, next.data(), next.size(), MSG_NOSIGNAL), static_cast<ssize_t>(next.size()));
    std::string reply;
    while (!reply.ends_with(expected)) {
      pollfd in{till.Fd, POLLIN, 0};
      ASSERT_EQ(::poll(&in, 1, 5000), 1) << "no answer: " << reply;
      char buffer[4096];
      const ssize_t n = ::recv(till.Fd, buffer, sizeof buffer, 0);
      ASSERT_GT(n, 0) << "closed without an answer: " << reply;
      reply.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(test::RawStatus(reply), 200) << reply;
    ::close(till.Fd);
  }
  EXPECT_TRUE(newcomerTried);
  EXPECT_TRUE(Refusals().empty()) << ::testing::PrintToString(Refusals());
  ExpectNothingHeld();
}

// What the kernel lists of the server's side of the connection AClientFd has to the server on APort: its
// state and queues ("st tx_queue:rx_queue", in the kernel's hexadecimal), empty once no such socket is left.
std::string ServerSideOf(int AClientFd, uint16_t APort) {
  sockaddr_in client{};
  socklen_t size = sizeof client;
  if (::getsockname(AClientFd, reinterpret_cast<sockaddr*>(&client), &size) != 0) return "unknown";
  char local[32];
  char remote[32];
  // Addresses as the kernel holds them (network order), ports as numbers.
  std::snprintf(local, sizeof local, "%08X:%04X", htonl(INADDR_LOOPBACK), APort);
  std::snprintf(remote, sizeof remote, "%08X:%04X", client.sin_addr.s_addr, ntohs(client.sin_port));
  std::ifstream table("/proc/net/tcp");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string number, localAddress, remoteAddress, state, queues;
    fields >> number >> localAddress >> remoteAddress >> state >> queues;
    if (localAddress == local && remoteAddress == remote) return state + " " + queues;
  }
  return std::string();
}

// The server's side of the connection AClientFd has to the server on APort is gone at once: a connection
// reset leaves nothing queued for its client.
void ExpectServerSideGone(int AClientFd, uint16_t APort) {
  std::string left;
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        left = ServerSideOf(AClientFd, APort);
        return left.empty();
      },
      1s))
      << "the server's side is still there, state and queues " << left;
}

// Clients that stop taking their answers, with what they had begun to send behind their request (a head, a
// body) that never ends, and one that takes its answer at a fair pace while the body it announced behind
// it never comes: each is cut off at its bound (the slack behind the least pace; the body's), while it
// still has part of its answer to take, and its connection is reset. The server's side of it is gone at
// once, holding nothing queued for a client that no longer has a connection.
TEST_F(SlowClientsTest, ACutConnectionLeavesNothingQueued) {
  StartServer(SlowOptions());
  const std::string large = "GET /large HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string bodyNeverComes = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n";
  const struct {
    const char* Name;
    std::string Sent;
    double Pace;  // at which it takes its answer; 0 = not at all
  } cases[] = {
      {"an answer it stops taking", large, 0},
      {"and a head behind it that never ends", large + "GET /alive HTTP/1.1\r\nHost: x\r\n", 0},
      {"and a body behind it that never comes", large + bodyNeverComes, 0},
      {"an answer taken at twice the least pace, a body behind it that never comes", large + bodyNeverComes,
       2.0 * kPace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const int fd = ConnectFrom("127.0.0.1", FServer->Port(), 4096);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, c.Sent.data(), c.Sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.Sent.size()));
    const auto start = Clock::now();
    ASSERT_TRUE(testing::WaitUntil([&] { return !ServerSideOf(fd, FServer->Port()).empty(); }, 5s));
    std::string received;
    int error = 0;
    for (bool open = true; open && SecondsSince(start) < 20;) {
      pollfd ended{fd, 0, 0};  // only the end of the connection
      if (c.Pace > 0) {
        open = TakeAtPace(fd, received, c.Pace, start, error);
      } else if (::poll(&ended, 1, 20) == 1) {
        socklen_t size = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
        open = false;
      }
      if (open) std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(SecondsSince(start), kSlackSeconds - 0.25);
    EXPECT_LT(SecondsSince(start), 20.0) << "still open";
    EXPECT_EQ(error, ECONNRESET);
    EXPECT_LT(received.size(), 1u << 20) << "it still had part of its answer to take";
    ExpectServerSideGone(fd, FServer->Port());
    ::close(fd);
  }
  EXPECT_EQ(Refusals().size(), std::size(cases)) << ::testing::PrintToString(Refusals());
  ExpectServing();
  ExpectNothingHeld();
}

// A body refused on its way in (here, for going past its cap) behind an answer its client has not taken:
// the client would not read the refusal either, and closed in order, the connection would keep that answer
// queued in the kernel once the server has let it go. It is reset at once instead, leaving nothing.
TEST_F(SlowClientsTest, ABodyRefusedBehindAnUntakenAnswerResetsItsConnection) {
  THttpServerOptions options = SlowOptions();
  options.MaxBodyBytes = kSmallCap;
  StartServer(options);
  const int fd = ConnectFrom("127.0.0.1", FServer->Port(), 4096);
  ASSERT_GE(fd, 0);
  // One chunk past the cap and nothing after it, so that the server has read all it was sent.
  std::string sent =
      "GET /large HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  char chunkSize[32];
  std::snprintf(chunkSize, sizeof chunkSize, "%zx\r\n", kSmallCap + 1);
  sent += chunkSize + std::string(kSmallCap + 1, 'd') + "\r\n";
  const auto start = Clock::now();
  int error = 0;
  // The body is read only once the answer before it is in the kernel's hands: it is sent as it is taken.
  for (std::size_t offset = 0; error == 0 && SecondsSince(start) < 20;) {
    if (offset < sent.size()) {
      const ssize_t n = ::send(fd, sent.data() + offset, sent.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) offset += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) error = errno;
    }
    pollfd ended{fd, 0, 0};  // only the end of the connection
    if (error == 0 && ::poll(&ended, 1, 20) == 1) {
      socklen_t size = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    }
  }
  EXPECT_EQ(error, ECONNRESET);
  EXPECT_TRUE(Refusals().empty()) << "cut off for the pace of taking answers instead: "
                                  << ::testing::PrintToString(Refusals());
  ExpectServerSideGone(fd, FServer->Port());
  ::close(fd);
  ExpectServing();
  ExpectNothingHeld();
}

// Connections closed by their clients (in order or reset) at every point of a request, cut off by the
// server, or giving way to a new one, many times over: every slot comes back, and the address's limit of
// connections whose requests were admitted is there whole, no more.
TEST_F(SlowClientsTest, EverySlotComesBackHoweverItsConnectionEnds) {
  constexpr unsigned kLimit = 64;
  THttpServerOptions options = SlowOptions();
  options.MaxConnectionsPerAddress = kLimit;
  StartServer(options);
  const char kAddress[] = "127.0.0.2";
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n";
  struct TEnding {
    std::string Sent;
    int Copies;  // at once, in each round
  };
  const TEnding endings[] = {
      {"", 11},                              // nothing sent
      {"GET /alive HTTP/1.1\r\nHo", 11},     // part of a head
      {head + "abc", 11},                    // part of a body
      {head + std::string(70000, 'x'), 11},  // a body beyond what it announced
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 999999\r\n\r\n" + std::string(1000, 'x'),
       11},                                         // 413
      {"GET /big HTTP/1.1\r\nHost: x\r\n\r\n", 1},  // an answer it does not read (32 MiB to build)
      {"GET /alive HTTP/1.1\r\nHost: x\r\n\r\nGET /alive HTTP/1.1\r\nHost: x\r\n\r\n", 11},  // answered
  };
  for (int round = 0; round < 8; ++round) {
    std::vector<int> fds;
    for (const TEnding& ending : endings) {
      for (int copy = 0; copy < ending.Copies; ++copy) {
        const int fd = ConnectFrom(kAddress, FServer->Port());
        ASSERT_GE(fd, 0);
        (void)!::send(fd, ending.Sent.data(), ending.Sent.size(), MSG_NOSIGNAL);
        fds.push_back(fd);
      }
    }
    // 67 at once, beyond the address's limit: the last ones take the slots of those that wait, or
    // are closed at once when none does.
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 2 == 0 ? 0 : 100));
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if ((i + round) % 2 == 1) {
        const linger reset{1, 0};
        ::setsockopt(fds[i], SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      }
      ::close(fds[i]);
    }
  }
  // Some are left for the server to cut off: a head and a body that never end.
  std::vector<TSlowClient> late;
  for (const std::string& opening : {std::string("GET /alive HTTP/1.1\r\n"), head + "abc"}) {
    late.push_back(TSlowClient{std::make_unique<TRawConnection>(FServer->Port(), kAddress)});
    late.back().Connection->Send(opening);
  }
  for (TSlowClient& client : late) EXPECT_TRUE(client.Connection->ClosedByServer(20000));
  // Hundreds of connection threads end slowly on a loaded machine under a sanitizer.
  EXPECT_TRUE(testing::WaitUntil([&] { return FServer->Connections() == 0; }, 60s)) << FServer->Connections();
  ExpectNothingHeld();

  std::vector<std::unique_ptr<TRawConnection>> admitted;
  for (unsigned i = 0; i < kLimit; ++i) {
    admitted.push_back(std::make_unique<TRawConnection>(FServer->Port(), kAddress));
    admitted.back()->Send("GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  EXPECT_TRUE(FGate.WaitEntered(kLimit));
  TRawConnection beyond(FServer->Port(), kAddress);
  beyond.Send("GET /alive HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(beyond.ClosedByServer(5000));
  EXPECT_EQ(beyond.Received(), "");
  FGate.Open();
  for (auto& connection : admitted) {
    EXPECT_TRUE(connection->ClosedByServer(10000));
    EXPECT_TRUE(connection->Received().ends_with("\r\n\r\nslow done")) << connection->Received();
  }
  admitted.clear();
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

// ---- Connections that only wait for a request give their slots up ----

// Far beyond any test: only giving way can free a slot of a connection that waits.
constexpr unsigned kLongHeadSeconds = 600;
const std::string kAliveHead = "GET /alive HTTP/1.1\r\nHost: x\r\n";

// One way of holding a slot while only waiting for a request's head.
struct TWaitingKind {
  const char* Name;
  std::string Request;  // a whole request, answered before the connection waits; empty for a new one
  std::string Head;     // the beginning of a request's head, sent as it begins to wait
  std::string Piece;    // then sent again and again: the head trickles in
  bool Logged;          // whether its giving way is logged: it sent part of a head while it waited
};
const TWaitingKind kTrickling{"a head that trickles in", "", kAliveHead, "X-Slow: 1\r\n", true};
const TWaitingKind kSilent{"a connection that sends nothing", "", "", "", false};
const TWaitingKind kKeptAliveIdle{"a kept-alive connection idle after its answer", kAliveHead + "\r\n", "",
                                  "", false};
const TWaitingKind kKeptAliveTrickling{"a kept-alive connection whose next head trickles in",
                                       kAliveHead + "\r\n", kAliveHead, "X-Slow: 1\r\n", true};

// Connections that hold slots and only wait, each in its own way, as an attacker keeps them.
class TWaitingHolders {
 public:
  struct THeld {
    std::unique_ptr<TRawConnection> Connection;
    std::string Address;
    const TWaitingKind* Kind;
    int Number;                // in the order opened
    std::size_t Answered = 0;  // what it had received when it began to wait
  };

  explicit TWaitingHolders(THttpServer& AServer) : FServer(AServer) {}

  // Opens one more from AAddress; once this returns it holds its slot, and has waited less than the others.
  void Open(const std::string& AAddress, const TWaitingKind& AKind) {
    THeld held{std::make_unique<TRawConnection>(FServer.Port(), AAddress), AAddress, &AKind, FOpened++};
    TRawConnection& connection = *held.Connection;
    ASSERT_TRUE(connection.Connected());
    if (!AKind.Request.empty()) {
      connection.Send(AKind.Request);
      ASSERT_TRUE(testing::WaitUntil(
          [&] {
            connection.Receive(20);
            return connection.Received().find("GET /alive ") != std::string::npos;
          },
          10s));
    }
    held.Answered = connection.Received().size();
    connection.Send(AKind.Head);
    FHeld.push_back(std::move(held));
    ASSERT_TRUE(testing::WaitUntil([&] { return FServer.Connections() == FHeld.size(); }, 10s))
        << FServer.Connections() << " connections, " << FHeld.size() << " held";
  }

  // Sends each open one its next piece; answers those the server has closed, which are held no more.
  std::vector<THeld> Tick() {
    std::vector<THeld> closed;
    for (auto held = FHeld.begin(); held != FHeld.end();) {
      if (held->Connection->ClosedByServer(0)) {
        closed.push_back(std::move(*held));
        held = FHeld.erase(held);
        continue;
      }
      if (!held->Kind->Piece.empty()) held->Connection->Send(held->Kind->Piece, 100);
      ++held;
    }
    return closed;
  }

  // The number of the one that has waited longest, of those from AAddress (of all when empty).
  int Oldest(const std::string& AAddress) const {
    int oldest = -1;
    for (const THeld& held : FHeld)
      if ((AAddress.empty() || held.Address == AAddress) && (oldest < 0 || held.Number < oldest))
        oldest = held.Number;
    return oldest;
  }

  std::size_t Size() const { return FHeld.size(); }

 private:
  THttpServer& FServer;
  std::vector<THeld> FHeld;  // open ones, in the order opened
  int FOpened = 0;
};

class WaitingClientsTest : public SlowClientsTest {
 protected:
  THttpServerOptions WaitingOptions() {
    THttpServerOptions options = SlowOptions();
    options.HeadTimeoutSeconds = kLongHeadSeconds;
    // A body that has begun stays within its bounds, however long the test takes.
    options.BodySlackSeconds = kLongHeadSeconds;
    options.Log = [this](int, const std::string& AText) {
      std::lock_guard lock(FRefusalsLock);
      FLog.push_back(AText);
    };
    return options;
  }

  std::vector<std::string> Log() {
    std::lock_guard lock(FRefusalsLock);
    return FLog;
  }

  // A till comes from ATill with a request while AHolders keep every slot it could have, trickling on: it is
  // answered far sooner than a head's bound, and the holder from AFrom (any address when empty) that has
  // waited longest gives its slot up, unanswered. It comes back at once, as an attacker's would.
  void ExpectTillServed(TWaitingHolders& AHolders, const std::string& ATill, const std::string& AFrom) {
    const int victim = AHolders.Oldest(AFrom);
    ASSERT_GE(victim, 0);
    const auto start = Clock::now();
    auto till = std::async(std::launch::async, [&] {
      TRawConnection connection(FServer->Port(), ATill);
      connection.Send(kAliveHead + "Connection: close\r\n\r\n");
      connection.ClosedByServer(30000);
      return std::make_pair(SecondsSince(start), connection.Received());
    });
    std::vector<TWaitingHolders::THeld> closed;
    auto tick = [&] {
      for (auto& held : AHolders.Tick()) closed.push_back(std::move(held));
    };
    while (till.wait_for(100ms) != std::future_status::ready) tick();
    const auto [seconds, reply] = till.get();
    EXPECT_EQ(test::RawStatus(reply), 200) << reply;
    EXPECT_LT(seconds, 10.0) << "served only after " << seconds << " s";
    // The one that gave way was shut before the till was served.
    testing::WaitUntil(
        [&] {
          tick();
          return !closed.empty();
        },
        5s);
    ASSERT_EQ(closed.size(), 1u);
    const TWaitingHolders::THeld& gone = closed.front();
    EXPECT_EQ(gone.Number, victim) << "the one that waited longest gives way first";
    EXPECT_EQ(gone.Connection->Received().size(), gone.Answered)
        << "no answer to a head that never ended: " << gone.Connection->Received();
    // The till's slot must be free before the attacker comes back, or its new connection would take one.
    ASSERT_TRUE(testing::WaitUntil([&] { return FServer->Connections() == AHolders.Size(); }, 10s));
    AHolders.Open(gone.Address, *gone.Kind);
  }

  // The lines that say a connection gave way, among ALines: each from its own address, which is named.
  std::size_t GaveWayLines(const std::vector<std::string>& ALines) {
    const std::regex line(R"((127\.0\.0\.\d+): HTTP request from \1: its line and headers were not in after )"
                          R"(\d+ s; connection closed to make room for another)");
    return static_cast<std::size_t>(std::count_if(
        ALines.begin(), ALines.end(), [&](const std::string& A) { return std::regex_match(A, line); }));
  }

  // Fills the slots a new connection from ANewcomer could have with admitted requests from AAddresses: two
  // handlers running, a body arriving within its bounds and a reply the client does not read. A newcomer
  // that sends a request and one that sends nothing are each closed at once, unanswered, and said in the
  // log (ALine); the admitted requests are then answered in full.
  void ExpectAdmittedRequestsKeepTheirSlots(const std::vector<std::string>& AAddresses,
                                            const std::string& ANewcomer, const std::string& ALine) {
    ASSERT_EQ(AAddresses.size(), 4u);
    const std::size_t kSent = 64 * 1024;
    const std::size_t kBody = 1u << 20;
    std::vector<std::unique_ptr<TRawConnection>> admitted;
    for (const std::string& address : AAddresses)
      admitted.push_back(std::make_unique<TRawConnection>(FServer->Port(), address));
    admitted[0]->Send("GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    admitted[1]->Send("GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    admitted[2]->Send("POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(kBody) + "\r\n\r\n" + std::string(kSent, 'u'));
    admitted[3]->Send("GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(FGate.WaitEntered(2));
    ASSERT_TRUE(testing::WaitUntil([&] { return FServer->BufferedBytes() == kSent; }, 10s));
    ASSERT_TRUE(testing::WaitUntil([&] { return HandlerCalls() == 3; }, 10s));  // /big's reply is under way

    for (const std::string& opening : {kAliveHead + "\r\n", std::string()}) {
      TRawConnection newcomer(FServer->Port(), ANewcomer);
      newcomer.Send(opening);
      EXPECT_TRUE(newcomer.ClosedByServer(5000));
      EXPECT_EQ(newcomer.Received(), "");
    }
    EXPECT_EQ(CountWith(Log(), "HTTP server: connection from " + ANewcomer + " closed at once: " + ALine +
                                   ", none of them waiting for a request"),
              2u)
        << ::testing::PrintToString(Log());

    FGate.Open();
    admitted[2]->Send(std::string(kBody - kSent, 'u'), 5000);
    for (auto& connection : admitted) EXPECT_TRUE(connection->ClosedByServer(30000));
    EXPECT_TRUE(admitted[0]->Received().ends_with("\r\n\r\nslow done")) << admitted[0]->Received();
    EXPECT_TRUE(admitted[1]->Received().ends_with("\r\n\r\nslow done")) << admitted[1]->Received();
    EXPECT_TRUE(admitted[2]->Received().ends_with(std::string(64, 'u')))
        << admitted[2]->Received().substr(0, 200);
    EXPECT_EQ(test::RawStatus(admitted[2]->Received()), 200);
    EXPECT_EQ(test::RawStatus(admitted[3]->Received()), 200);
    EXPECT_GT(admitted[3]->Received().size(), 32u << 20);
    EXPECT_EQ(GaveWayLines(Refusals()), 0u) << ::testing::PrintToString(Refusals());
    admitted.clear();
    ExpectNothingHeld();
  }

  std::vector<std::string> FLog;  // guarded by FRefusalsLock
  std::atomic<std::size_t> FAdmissions{0};
};

// Connections that only wait for a request's head hold every slot of the till's own address, whichever way
// they wait, and come back as soon as one is closed: each time the till comes, the one that has waited
// longest gives its slot up, and the till is served at once rather than after the head's bound. Those that
// had sent part of a head are logged; those that sent nothing are closed quietly, as idle ones are.
TEST_F(WaitingClientsTest, ConnectionsThatOnlyWaitGiveTheirSlotsToANewOneOfTheirAddress) {
  StartServer(WaitingOptions());
  const std::string address = "127.0.0.2";
  for (const TWaitingKind* kind : {&kTrickling, &kSilent, &kKeptAliveIdle, &kKeptAliveTrickling}) {
    SCOPED_TRACE(kind->Name);
    const std::size_t before = Refusals().size();
    {
      TWaitingHolders holders(*FServer);
      for (unsigned i = 0; i < kPerAddress; ++i) holders.Open(address, *kind);
      // Their heads have begun to trickle in before the till first comes.
      for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(holders.Tick().empty());
      }
      for (int visit = 0; visit < 3; ++visit) ExpectTillServed(holders, address, address);
    }
    ExpectNothingHeld();
    const std::vector<std::string> refusals = Refusals();
    const std::vector<std::string> lines(refusals.begin() + static_cast<std::ptrdiff_t>(before),
                                         refusals.end());
    EXPECT_EQ(GaveWayLines(lines), kind->Logged ? 3u : 0u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines.size(), kind->Logged ? 3u : 0u) << ::testing::PrintToString(lines);
  }
}

// The server's limit held by connections that only wait, from several addresses: a till from another
// address takes the slot of the one that has waited longest anywhere, a till from one of theirs that of the
// one that has waited longest at its own address.
TEST_F(WaitingClientsTest, ConnectionsThatOnlyWaitGiveTheirSlotsToANewOneFromAnywhere) {
  THttpServerOptions options = WaitingOptions();
  options.MaxConnections = 3 * kPerAddress;
  StartServer(options);
  ASSERT_EQ(FServer->ConnectionLimit(), 3 * kPerAddress);
  TWaitingHolders holders(*FServer);
  // Taken in turns, so that the one that has waited longest anywhere is never the till's address's own.
  for (unsigned i = 0; i < kPerAddress; ++i)
    for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
      holders.Open(address, i % 2 == 0 ? kTrickling : kSilent);
  for (int visit = 0; visit < 2; ++visit) {
    ExpectTillServed(holders, "127.0.0.1", "");
    ExpectTillServed(holders, "127.0.0.3", "127.0.0.3");
  }
}

// Requests that were admitted keep their slots whoever comes: at an address's limit...
TEST_F(WaitingClientsTest, AdmittedRequestsKeepTheirSlotsAtTheLimitOfTheirAddress) {
  StartServer(WaitingOptions());
  const std::string address = "127.0.0.2";
  ExpectAdmittedRequestsKeepTheirSlots({address, address, address, address}, address,
                                       "its address has 4 connections");
  ExpectServing();
}

// ... and at the server's.
TEST_F(WaitingClientsTest, AdmittedRequestsKeepTheirSlotsAtTheServersLimit) {
  THttpServerOptions options = WaitingOptions();
  options.MaxConnectionsPerAddress = 0;
  options.MaxConnections = 4;
  StartServer(options);
  ExpectAdmittedRequestsKeepTheirSlots({"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, "127.0.0.6",
                                       "the server has 4 connections");
  ExpectServing();
}

// A head that comes in just as a new connection picks it to give way is either admitted, keeping its slot,
// or gives way and is never admitted: never both. Through many such races the counts of slots, per address
// and in all, stay exact.
TEST_F(WaitingClientsTest, AHeadThatComesInAsItIsPickedIsEitherAdmittedOrGivesWay) {
  THttpServerOptions options = WaitingOptions();
  options.MaxConnections = 2 * kPerAddress;
  options.Admit = [this](THttpRequest&, THttpAdmission&) { ++FAdmissions; };
  StartServer(options);
  const std::string address = "127.0.0.2";
  // Once its head is in, each waits for its body: admitted, it keeps its slot until it is answered.
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 5\r\n";
  int servedNewcomers = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<TRawConnection>> held;
    for (unsigned i = 0; i < kPerAddress; ++i) {
      held.push_back(std::make_unique<TRawConnection>(FServer->Port(), address));
      held.back()->Send(head);
    }
    ASSERT_TRUE(testing::WaitUntil([&] { return FServer->Connections() == kPerAddress; }, 10s));
    const std::size_t calls = HandlerCalls();
    const std::size_t admitted = FAdmissions;
    // Some heads end before the new connection comes, the others right after.
    const std::size_t first = static_cast<std::size_t>(round) % (kPerAddress + 1);
    for (std::size_t i = 0; i < first; ++i) held[i]->Send("\r\n");
    TRawConnection newcomer(FServer->Port(), address);
    newcomer.Send(kAliveHead + "Connection: close\r\n\r\n");
    for (std::size_t i = first; i < held.size(); ++i) held[i]->Send("\r\n");

    ASSERT_TRUE(newcomer.ClosedByServer(10000));
    const bool served = test::RawStatus(newcomer.Received()) == 200;
    EXPECT_TRUE(served || newcomer.Received().empty()) << newcomer.Received();
    std::size_t gaveWay = 0;
    for (auto& connection : held) {
      connection->Send("hello", 200);
      ASSERT_TRUE(connection->ClosedByServer(10000));
      const std::string& reply = connection->Received();
      if (reply.empty()) {
        ++gaveWay;
        continue;
      }
      EXPECT_EQ(test::RawStatus(reply), 200) << reply;
      EXPECT_TRUE(reply.ends_with("\r\n\r\nPOST /echo hello")) << reply;
    }
    // The newcomer took the slot of the one that gave way, and only then.
    EXPECT_EQ(gaveWay, served ? 1u : 0u);
    // Whatever was admitted was answered: nothing admitted gave way.
    EXPECT_EQ(HandlerCalls() - calls, held.size() - gaveWay + (served ? 1 : 0));
    EXPECT_EQ(FAdmissions - admitted, HandlerCalls() - calls);
    servedNewcomers += served;
    held.clear();
    ASSERT_TRUE(testing::WaitUntil([&] { return FServer->Connections() == 0; }, 10s));
  }
  std::printf("%d of 40 newcomers took the slot of a head not yet in\n", servedNewcomers);

  // Exactly as many slots as the limits say are free: both addresses fill theirs, and the server's, with no
  // one giving way; then a newcomer from elsewhere, and one from a full address, each take one that waits.
  TWaitingHolders holders(*FServer);
  for (unsigned i = 0; i < kPerAddress; ++i) {
    holders.Open(address, kSilent);
    holders.Open("127.0.0.3", kSilent);
  }
  EXPECT_TRUE(holders.Tick().empty());
  ExpectTillServed(holders, "127.0.0.4", "");
  ExpectTillServed(holders, address, address);
  EXPECT_EQ(holders.Size(), 2 * kPerAddress);
}

}  // namespace
}  // namespace kovira
