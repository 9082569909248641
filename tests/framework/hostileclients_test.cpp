// Clients that try to take the API down, against a real server on loopback that dispatches through the
// framework's API thread (key, whitelist, routes). While each attack holds on, a normal client (allowed
// address, right key) must still be answered within a second, and the memory held for bodies and the log
// must stay bounded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "framework/base/strutils.h"
#include "framework/baseconfig.h"
#include "framework/basethreadapi.h"
#include "framework/logger.h"
#include "framework/platform/httpserver.h"
#include "tests/support/childprocess.h"
#include "tests/support/httpclient.h"
#include "tests/support/scratchhome.h"

namespace kovira {
namespace {

using namespace std::chrono_literals;
using test::TRawConnection;

const char kKey[] = "hostile-test-key";
constexpr std::size_t kBodyCap = 1u << 20;
constexpr std::size_t kBudget = 4u << 20;
constexpr unsigned kPerAddress = 8;
constexpr unsigned kConnections = 40;

// Normal clients come from 127.0.0.1; attackers from 127.0.0.3 (allowed, so they get as far as HTTP)
// and 127.0.0.2 (outside the whitelist).
const char kWhitelist[] = "127.0.0.1;127.0.0.3";
const char kAttacker[] = "127.0.0.3";
const char kStranger[] = "127.0.0.2";

class TTestApi : public TBaseApiThread {
 public:
  explicit TTestApi(TSharedAppContext* AContext) : TBaseApiThread(AContext) {}

 protected:
  bool Authenticate(const THttpRequest& ARequest, std::string& AUserRole, std::string& AError) override {
    return AuthenticateApiKey(ARequest, kKey, AUserRole, AError);
  }
  void RegisterRoutes() override {
    TBaseApiThread::RegisterRoutes();
    AddRoute(
        "POST", "/api/test/echo", "^/api/test/echo$",
        [](const std::vector<std::string>&, const std::string&, THttpRequest& Q, THttpResponse& S) {
          SendJSON(S, nlohmann::json{{"size", Q.Body.size()}}.dump(), 200);
        },
        "Echo test");
    // A route with a request schema takes JSON.
    AddRoute(
        "POST", "/api/test/json", "^/api/test/json$",
        [](const std::vector<std::string>&, const std::string&, THttpRequest& Q, THttpResponse& S) {
          SendJSON(S, nlohmann::json{{"size", Q.Body.size()}}.dump(), 200);
        },
        "JSON test", "OkResponse");
  }
};

class HostileClientsTest : public ::testing::Test {
 public:  // the attacks of the table reach the fixture through a reference
  // One logger per process, in a home that lives as long as the suite.
  static void SetUpTestSuite() {
    FHome = new testing::TScratchHome();
    FHome->SetFolder("ProgramData");
    InitLogger("hostile.log");
  }
  static void TearDownTestSuite() {
    delete FHome;
    FHome = nullptr;
  }

  void SetUp() override {
    auto config = std::make_unique<TBaseConfig>("test.ini");
    config->Whitelist = kWhitelist;
    ConfigInstance = std::move(config);
    FApi = std::make_unique<TTestApi>(&FContext);
    FApi->Initialize();
  }

  void TearDown() override {
    FServer.reset();
    FApi.reset();
    ConfigInstance.reset();
  }

  // The server as the API thread runs it, with limits small enough to reach in a test.
  void StartServer(unsigned AIdleSeconds = 30, unsigned AMaxConnections = kConnections) {
    THttpServerOptions options;
    options.BindAddress = "127.0.0.1";
    options.MaxBodyBytes = kBodyCap;
    options.MaxBufferedBytes = kBudget;
    options.MaxConnections = AMaxConnections;
    options.MaxConnectionsPerAddress = kPerAddress;
    options.IdleTimeoutSeconds = AIdleSeconds;
    options.AcceptClient = [this](const std::string& AClientIP) { return FApi->IsIPAllowed(AClientIP); };
    options.Admit = [this](THttpRequest& ARequest, THttpAdmission& AAdmission) {
      FApi->Admit(ARequest, AAdmission);
    };
    options.Log = [](int ALevel, const std::string& AText) {
      FLogger->Log(static_cast<TLogLevel>(ALevel), AText);
    };
    FServer =
        std::make_unique<THttpServer>(options, [this](THttpRequest& ARequest, THttpResponse& AResponse) {
          FApi->HandleRequest(ARequest, AResponse);
        });
    std::string error;
    ASSERT_TRUE(FServer->Start(&error)) << error;
  }

  uint16_t Port() const { return FServer->Port(); }
  std::string Url(const std::string& APath) const {
    return "http://127.0.0.1:" + std::to_string(Port()) + APath;
  }

  void ExpectNormalClientServed() {
    const test::THttpClientResult reply = test::Get(Url("/api/status"), {{"X-API-KEY", kKey}}, {1000, 1000});
    EXPECT_EQ(reply.Status, 200) << "a normal client must be answered within 1 s: " << reply.Error;
  }

  // The normal client's connection of the step before may still be counted for a moment after it closed.
  void ExpectConnectionsSettleAt(unsigned ACount) {
    EXPECT_TRUE(testing::WaitUntil([&] { return FServer->Connections() == ACount; }, 5s))
        << FServer->Connections() << " connections, not " << ACount;
  }

  // Waits, 10 s at most, until the server has closed AExpected of the connections (those it refuses it
  // closes as soon as it gets to them); answers how many it closed.
  static int WaitClosed(std::vector<std::unique_ptr<TRawConnection>>& AConnections, int AExpected) {
    int closed = 0;
    testing::WaitUntil(
        [&] {
          closed = 0;
          for (auto& connection : AConnections) closed += connection->ClosedByServer(0);
          return closed >= AExpected;
        },
        10s);
    return closed;
  }

  static std::string LogText() { return testing::ReadFile(FLogger->FilePath()); }

  // A request line and headers, AExtra being further header lines without their line ends.
  static std::string Head(const std::string& AMethod, const std::string& APath, const std::string& AExtra,
                          bool AKey) {
    std::string head = AMethod + " " + APath + " HTTP/1.1\r\nHost: x\r\n";
    if (AKey) head += std::string("X-API-KEY: ") + kKey + "\r\n";
    for (const std::string& line : Split(AExtra, '\n'))
      if (!line.empty()) head += line + "\r\n";
    return head + "\r\n";
  }

  static testing::TScratchHome* FHome;
  TSharedAppContext FContext;
  std::unique_ptr<TTestApi> FApi;
  std::unique_ptr<THttpServer> FServer;
};

testing::TScratchHome* HostileClientsTest::FHome = nullptr;

// What an attack leaves open while the normal client is tried.
struct THeld {
  std::vector<std::unique_ptr<TRawConnection>> Connections;
};

TEST_F(HostileClientsTest, AttacksLeaveNormalClientsServedAndMemoryAndLogBounded) {
  StartServer();
  const std::string bigUrl = "/api/" + std::string(30000, 'u');
  struct TAttack {
    const char* Name;
    std::size_t MaxLogGrowth;  // bytes the log may grow by during the attack
    std::function<void(HostileClientsTest&, THeld&)> Run;
  };
  const TAttack attacks[] = {
      {"idle connections past the per-address limit", 2048,
       [](HostileClientsTest& T, THeld& AHeld) {
         for (int i = 0; i < 30; ++i)
           AHeld.Connections.push_back(std::make_unique<TRawConnection>(T.Port(), kAttacker));
         EXPECT_EQ(WaitClosed(AHeld.Connections, 30 - kPerAddress), 30 - static_cast<int>(kPerAddress));
         T.ExpectConnectionsSettleAt(kPerAddress);
       }},
      // Those that give way to newer ones had sent part of a head: each is a line, and the library says it
      // lost one in the middle of a request; each kind comes ten a minute at most.
      {"connections stopping in the middle of their headers", 4096,
       [](HostileClientsTest& T, THeld& AHeld) {
         for (int i = 0; i < 30; ++i) {
           AHeld.Connections.push_back(std::make_unique<TRawConnection>(T.Port(), kAttacker));
           AHeld.Connections.back()->Send("POST /api/test/echo HTTP/1.1\r\nHost: x\r\nContent-Le");
         }
         EXPECT_EQ(WaitClosed(AHeld.Connections, 30 - kPerAddress), 30 - static_cast<int>(kPerAddress));
         T.ExpectConnectionsSettleAt(kPerAddress);
       }},
      {"a flood from outside the whitelist", 1024,
       [](HostileClientsTest& T, THeld&) {
         const uint64_t before = T.FServer->RefusedConnections();
         for (int i = 0; i < 300; ++i) {
           TRawConnection stranger(T.Port(), kStranger);
           stranger.Send(Head("GET", "/api/status", "", true), 100);
           EXPECT_TRUE(stranger.ClosedByServer(2000));
           EXPECT_EQ(stranger.Received(), "") << "no HTTP answer to an address outside the whitelist";
         }
         EXPECT_EQ(T.FServer->RefusedConnections() - before, 300u);
       }},
      {"keyless bodies announced with a length", 4096,
       [](HostileClientsTest& T, THeld& AHeld) {
         for (unsigned i = 0; i < kPerAddress; ++i) {
           AHeld.Connections.push_back(std::make_unique<TRawConnection>(T.Port(), kAttacker));
           TRawConnection& c = *AHeld.Connections.back();
           c.Send(Head("POST", "/api/test/echo", "Content-Length: " + std::to_string(kBodyCap), false));
           c.Send(std::string(64 * 1024, 'b'), 200);
         }
         for (auto& c : AHeld.Connections) {
           EXPECT_TRUE(c->ClosedByServer(2000));
           EXPECT_EQ(test::RawStatus(c->Received()), 401) << c->Received();
         }
         EXPECT_EQ(T.FServer->BufferedBytes(), 0u);
       }},
      {"keyless chunked bodies that never end", 4096,
       [](HostileClientsTest& T, THeld& AHeld) {
         for (unsigned i = 0; i < kPerAddress; ++i) {
           AHeld.Connections.push_back(std::make_unique<TRawConnection>(T.Port(), kAttacker));
           TRawConnection& c = *AHeld.Connections.back();
           c.Send(Head("POST", "/api/test/echo", "Transfer-Encoding: chunked", false));
           std::size_t sent = 0;
           for (int chunk = 0; chunk < 256 && !c.ClosedByServer(0); ++chunk)
             sent += c.Send("1000\r\n" + std::string(4096, 'c') + "\r\n", 200);
           EXPECT_LT(sent, 16u << 20);
         }
         for (auto& c : AHeld.Connections) {
           EXPECT_TRUE(c->ClosedByServer(2000));
           EXPECT_EQ(test::RawStatus(c->Received()), 401) << c->Received();
         }
       }},
      {"a keyless upload asking for 100 Continue", 2048,
       [](HostileClientsTest& T, THeld&) {
         TRawConnection c(T.Port(), kAttacker);
         c.Send(Head("POST", "/api/admin/upgrade", "Content-Length: 200000000\nExpect: 100-continue", false));
         EXPECT_TRUE(c.ClosedByServer(2000));
         EXPECT_EQ(test::RawStatus(c.Received()), 401) << c.Received();
         EXPECT_EQ(c.Received().find("100 Continue"), std::string::npos) << c.Received();
       }},
      {"a keyed chunked body that never ends", 2048,
       [](HostileClientsTest& T, THeld&) {
         TRawConnection c(T.Port(), kAttacker);
         c.Send(Head("POST", "/api/test/echo", "Transfer-Encoding: chunked", true));
         // Up to 64 MiB, unless the server closes first: the cap, what it drops while its reply goes
         // out, and the socket buffers come to a fraction of that.
         std::size_t sent = 0;
         for (int chunk = 0; chunk < 16384 && !c.ClosedByServer(0); ++chunk)
           sent += c.Send("1000\r\n" + std::string(4096, 'c') + "\r\n", 200);
         EXPECT_LT(sent, 32u << 20);
         EXPECT_TRUE(c.ClosedByServer(2000));
         EXPECT_EQ(test::RawStatus(c.Received()), 413) << c.Received() << "after " << sent << " bytes";
         EXPECT_NE(c.Received().find(R"({"error":"Request body too large"})"), std::string::npos);
       }},
      {"keyed bodies beyond the memory budget", 2048,
       [](HostileClientsTest& T, THeld& AHeld) {
         // Each sends the largest body but for its last byte: what has arrived is held, the budget holds
         // four, and the others get 503 as soon as their bytes would go beyond it.
         for (unsigned i = 0; i < kPerAddress; ++i) {
           AHeld.Connections.push_back(std::make_unique<TRawConnection>(T.Port(), kAttacker));
           TRawConnection& c = *AHeld.Connections.back();
           c.Send(Head("POST", "/api/test/echo", "Content-Length: " + std::to_string(kBodyCap), true));
           c.Send(std::string(kBodyCap - 1, 'b'), 2000);
         }
         std::size_t busy = 0;
         EXPECT_TRUE(testing::WaitUntil(
             [&] {
               busy = 0;
               for (auto& c : AHeld.Connections) busy += c->ClosedByServer(0);
               return T.FServer->BufferedBytes() == (kPerAddress - busy) * (kBodyCap - 1);
             },
             10s))
             << T.FServer->BufferedBytes() << " bytes held, " << busy << " refused";
         EXPECT_GE(busy, kPerAddress - kBudget / kBodyCap);
         for (auto& c : AHeld.Connections) {
           if (!c->ClosedByServer(0)) continue;
           EXPECT_EQ(test::RawStatus(c->Received()), 503) << c->Received();
           EXPECT_NE(c->Received().find("Retry-After: 1"), std::string::npos) << c->Received();
         }
       }},
      {"2000 keyless requests with 1 KB queries",
       static_cast<std::size_t>(TBaseApiThread::kRefusedLogBurst + 60) * 1300,
       [](HostileClientsTest& T, THeld&) {
         // A refusal closes its connection, so each comes on a new one.
         const std::string request = Head("GET", "/api/status?" + std::string(1000, 'q'), "", false);
         int answers = 0;
         for (int i = 0; i < 2000; ++i) {
           TRawConnection c(T.Port(), kAttacker);
           c.Send(request);
           c.ClosedByServer(2000);
           answers += test::RawStatus(c.Received()) == 401;
         }
         EXPECT_EQ(answers, 2000);
       }},
      {"keyed JSON bodies announced and never sent", 2048,
       [](HostileClientsTest& T, THeld& AHeld) {
         // Counted as a JSON body is once it is in (itself and the largest tree it may be read into), one of
         // these would fill the budget; announced, they hold none of it.
         constexpr std::size_t kJsonBody = 128u * 1024u;
         static_assert(kJsonBody * TBaseApiThread::kJsonBodyCost > kBudget / 2);
         for (unsigned i = 0; i < kPerAddress; ++i) {
           AHeld.Connections.push_back(std::make_unique<TRawConnection>(T.Port(), kAttacker));
           AHeld.Connections.back()->Send(
               Head("POST", "/api/test/json", "Content-Length: " + std::to_string(kJsonBody), true));
         }
         for (auto& c : AHeld.Connections) EXPECT_FALSE(c->ClosedByServer(300)) << c->Received();
         EXPECT_EQ(T.FServer->BufferedBytes(), 0u);
         const test::THttpClientResult reply =
             test::Request("POST", T.Url("/api/test/json"), "{}", {{"X-API-KEY", kKey}}, {1000, 1000});
         EXPECT_EQ(reply.Status, 200) << reply.Body;
       }},
      {"keyless requests with 30 KB URLs", 200 * 2 * 1300,
       [&bigUrl](HostileClientsTest& T, THeld&) {
         // A refusal closes its connection, so each comes on a new one.
         int answers = 0;
         for (int i = 0; i < 200; ++i) {
           TRawConnection c(T.Port(), kAttacker);
           c.Send(Head("GET", bigUrl, "", false));
           c.ClosedByServer(2000);
           answers += test::RawStatus(c.Received()) == 401;
         }
         EXPECT_EQ(answers, 200);
       }},
  };

  for (const TAttack& attack : attacks) {
    SCOPED_TRACE(attack.Name);
    const std::size_t logBefore = LogText().size();
    {
      THeld held;
      attack.Run(*this, held);
      ExpectNormalClientServed();
      EXPECT_LE(FServer->BufferedBytes(), kBudget);
    }
    // Once the clients are gone, so is every byte and connection held for them.
    EXPECT_TRUE(testing::WaitUntil([&] { return FServer->BufferedBytes() == 0; }, 5s))
        << FServer->BufferedBytes();
    EXPECT_TRUE(testing::WaitUntil([&] { return FServer->Connections() == 0; }, 5s))
        << FServer->Connections();
    ExpectNormalClientServed();
    const std::string log = LogText();
    EXPECT_LE(log.size() - logBefore, attack.MaxLogGrowth) << log.substr(logBefore);
    for (std::size_t start = logBefore, end; (end = log.find("\r\n", start)) != std::string::npos;
         start = end + 2)
      EXPECT_LE(end - start, 1300u) << log.substr(start, 200);
  }
}

TEST_F(HostileClientsTest, LoggedInputCannotForgeALine) {
  StartServer();
  const std::string forged = "2030-01-01 00:00:00.000 [ERROR] Forged";
  // A form field lands in the log when the upload's digest does not match.
  const test::THttpClientResult reply = test::PostMultipart(
      Url("/api/admin/upgrade"), {{"md5", "0123\r\n" + forged}},
      {{"file", "x", "application/octet-stream", "not an executable"}}, {{"X-API-KEY", kKey}});
  EXPECT_EQ(reply.Status, 422) << reply.Body;
  // The request target lands in it with every request; a terminal escape must not reach a log viewer.
  TRawConnection c(Port(), kAttacker);
  c.Send("GET /api/\x1B[2J\x7F HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  c.ClosedByServer(2000);
  EXPECT_EQ(test::RawStatus(c.Received()), 401) << c.Received();

  const std::string log = LogText();
  EXPECT_NE(log.find("MD5 mismatch. Expected: 0123\\r\\n" + forged + ", Got: "), std::string::npos) << log;
  EXPECT_EQ(log.find("\r\n" + forged), std::string::npos) << log;
  EXPECT_NE(log.find("Incoming request /api/\\x1B[2J\\x7F from " + std::string(kAttacker)), std::string::npos)
      << log;
}

// Past the total limit new connections are not queued: the connections that have waited longest for a
// request give their slots up to them. Connections that stay silent are closed after the idle time-out,
// and the service is open to everybody again.
TEST_F(HostileClientsTest, ConnectionLimitAndIdleTimeOut) {
  ConfigInstance->Whitelist = "127.0.0.0/8";
  FApi = std::make_unique<TTestApi>(&FContext);
  FApi->Initialize();
  StartServer(/*AIdleSeconds=*/3);
  EXPECT_EQ(FServer->ConnectionLimit(), kConnections);
  // Six addresses, each up to its own limit: more than the server takes in all.
  std::vector<std::unique_ptr<TRawConnection>> idle;
  for (int address = 10; address < 16; ++address)
    for (unsigned i = 0; i < kPerAddress; ++i)
      idle.push_back(std::make_unique<TRawConnection>(Port(), "127.0.0." + std::to_string(address)));
  const int surplus = static_cast<int>(idle.size() - kConnections);
  EXPECT_EQ(WaitClosed(idle, surplus), surplus);
  for (int i = 0; i < surplus; ++i) EXPECT_TRUE(idle[i]->ClosedByServer(0)) << "the oldest give way first";
  ExpectConnectionsSettleAt(kConnections);
  // All of them go after the idle time-out, and the service is open to everybody again.
  for (auto& connection : idle) EXPECT_TRUE(connection->ClosedByServer(5000));
  ExpectNormalClientServed();
}

// With no descriptor left, the HTTP library's accept loop would retry at once forever, writing two
// messages each time. The server pauses it instead: the process stays idle and the log nearly silent.
TEST_F(HostileClientsTest, RunningOutOfDescriptorsDoesNotSpin) {
  StartServer(30, /*AMaxConnections=*/1000);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const std::size_t logBefore = LogText().size();
  const uint16_t port = Port();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The test's own descriptors are cut to what is open now plus a few; the gaps below the highest open
  // one are filled first, as a new descriptor always takes the lowest free number.
  int used = 0;
  for (int fd = 0; fd < 4096; ++fd) used = fcntl(fd, F_GETFD) != -1 ? fd + 1 : used;
  std::vector<int> fillers;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
    if (fd >= used) {
      close(fd);
      break;
    }
    fillers.push_back(fd);
  }
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(used + 4);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);

  // The clients come from a child process, so their sockets do not count against the test's limit.
  const pid_t child = fork();
  if (child == 0) {
    // Only system calls here: the parent has threads, so the child must not rely on their locks.
    setrlimit(RLIMIT_NOFILE, &saved);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 60; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);  // kept open until the child ends
      if (fd >= 0) (void)!connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    char byte = 1;
    (void)!write(ready[1], &byte, 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char byte = 0;
  const bool childReady = child > 0 && read(ready[0], &byte, 1) == 1;
  close(ready[0]);

  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(1s);
  getrusage(RUSAGE_SELF, &after);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int fd : fillers) close(fd);
  if (child > 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  ASSERT_TRUE(childReady);

  auto seconds = [](const rusage& A) {
    return A.ru_utime.tv_sec + A.ru_stime.tv_sec + (A.ru_utime.tv_usec + A.ru_stime.tv_usec) / 1e6;
  };
  // A spinning loop burns a whole core for the whole second.
  EXPECT_LT(seconds(after) - seconds(before), 0.3);
  const std::string log = LogText().substr(logBefore);
  EXPECT_LE(std::count(log.begin(), log.end(), '\n'), 12) << log;
  EXPECT_NE(log.find("Too many open files"), std::string::npos) << log;
  // With descriptors back, the server takes connections again (once it has worked off the queue the
  // gone clients left behind).
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        return test::Get(Url("/api/status"), {{"X-API-KEY", kKey}}, {1000, 1000}).Status == 200;
      },
      10s));
}

}  // namespace
}  // namespace kovira
