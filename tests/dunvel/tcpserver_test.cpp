#include "dunvel/devices/tcpserver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "framework/logger.h"
#include "tests/support/childprocess.h"
#include "tests/support/lineclient.h"
#include "tests/support/ownnetwork.h"
#include "tests/support/scratchhome.h"

namespace kovira::dunvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::RunInOwnNetwork;
using testing::SetLoopback;
using testing::TLineClient;
using testing::WaitUntil;

class TcpServerTest : public ::testing::Test {
 protected:
  // One log per process: ctest runs the cases side by side, and what a case reads back must be its own.
  static void SetUpTestSuite() { InitLogger(testing::ProcessLogPath("dunvel_tcpserver_test")); }
  void SetUp() override {
    FLogStart = testing::ReadFile(FLogger->FilePath()).size();
    FPort = testing::FreeTcpPort();
    FServer = StartThread<TTcpServerThread>("Front", FPort);
    ASSERT_TRUE(WaitUntil([&] { return FServer->Listening(); }, 5s));
  }
  std::string NewLog() const { return testing::ReadFile(FLogger->FilePath()).substr(FLogStart); }
  bool HasLine(const std::string& AText) const { return NewLog().find(AText) != std::string::npos; }
  int ClientCount() { return FServer->GetServerInfoJSON()["client_count"].get<int>(); }
  bool WaitForClients(int ACount) {
    return WaitUntil([&] { return ClientCount() == ACount; }, 5s);
  }
  // Connects and claims the scanner; answers the client once the claim is acknowledged.
  std::unique_ptr<TLineClient> Claim() {
    auto client = std::make_unique<TLineClient>(FPort);
    client->Send("act\r\n");
    EXPECT_EQ(client->ReadLine(), "ack");
    return client;
  }

  std::size_t FLogStart = 0;
  int FPort = 0;
  TOwnedThread<TTcpServerThread> FServer;
};

TEST_F(TcpServerTest, ActInAnyCaseClaimsTheScannerAndIsAcknowledgedEveryTime) {
  for (const std::string line : {"act", "ACT", "Act", "  act \t", "aCt"}) {
    SCOPED_TRACE(line);
    TLineClient client(FPort);
    client.Send(line + "\r\n");
    EXPECT_EQ(client.ReadLine(), "ack");
    auto info = FServer->GetServerInfoJSON();
    ASSERT_EQ(info["clients"].size(), 1u);
    EXPECT_EQ(info["clients"][0]["address"], client.LocalAddress());
    EXPECT_EQ(info["clients"][0]["is_active"], true);
    FServer->SendBarcode("4820000000001");
    EXPECT_EQ(client.ReadLine(), "4820000000001");
    client.Close();
    ASSERT_TRUE(WaitForClients(0));
  }
  // Two claims in one packet, and a repeated claim: one "ack" for each.
  TLineClient client(FPort);
  client.Send("act\r\nact\r\n");
  EXPECT_EQ(client.ReadLine(), "ack");
  EXPECT_EQ(client.ReadLine(), "ack");
  client.Send("act\r\n");
  EXPECT_EQ(client.ReadLine(), "ack");
  EXPECT_TRUE(HasLine("[INFO ] Active client set for scanner Front to " + client.LocalAddress() + "\r\n"));
}

TEST_F(TcpServerTest, LastClaimWinsAndCodesWithoutAnActiveClientAreDropped) {
  FServer->SendBarcode("before-anyone");  // nobody to take it, and nobody gets it later
  auto a = Claim();
  FServer->SendBarcode("for-a");
  EXPECT_EQ(a->ReadLine(), "for-a");

  auto b = Claim();
  FServer->SendBarcode("for-b");
  EXPECT_EQ(b->ReadLine(), "for-b");
  auto info = FServer->GetServerInfoJSON();
  EXPECT_EQ(info["client_count"], 2);
  EXPECT_EQ(info["clients"][0]["is_active"], false);
  EXPECT_EQ(info["clients"][1]["is_active"], true);

  // The active client leaves: nobody is active, codes are dropped, not kept for the next claim.
  b->Close();
  ASSERT_TRUE(WaitForClients(1));
  FServer->SendBarcode("while-nobody");
  a->Send("act\r\n");
  EXPECT_EQ(a->ReadLine(), "ack");
  FServer->SendBarcode("for-a-again");
  EXPECT_EQ(a->ReadLine(), "for-a-again") << "a received nothing while it was not active";
  std::string log = NewLog();
  EXPECT_EQ(log.find("were not delivered"), std::string::npos) << "b read its code before it left";
  EXPECT_NE(log.find("[DEBUG] No active client for scanner Front to send barcode before-anyone.\r\n"),
            std::string::npos);
  EXPECT_NE(log.find("[DEBUG] No active client for scanner Front to send barcode while-nobody.\r\n"),
            std::string::npos);
  EXPECT_NE(log.find("[INFO ] Sending barcode for-b from scanner Front to active client " +
                     info["clients"][1]["address"].get<std::string>() + "\r\n"),
            std::string::npos);
}

TEST(ClientLinesTest, LinesUpToTheLimitInAnyPieces) {
  const std::string longest(TClientLines::kMaxLineLength, 'x');
  struct TCase {
    std::vector<std::string> Pieces;
    std::vector<std::string> Lines;  // the lines taken before the text ends or is refused
    bool TooLong;
  };
  const TCase cases[] = {
      {{"act\r\nhel", "lo\r", "\n"}, {"act", "hello"}, false},
      {{"a\nb\rc\r\n"}, {"a\nb\rc"}, false},
      {{longest + "\r\n"}, {longest}, false},
      {{longest + "\r", "\n"}, {longest}, false},
      {{longest, "\r\nact\r\n"}, {longest, "act"}, false},
      {{"act\r\n" + longest + "y\r\nact\r\n"}, {"act"}, true},
      {{longest + "y"}, {}, true},
      {{longest + "\r\r"}, {}, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Pieces.front().substr(0, 20));
    TClientLines lines;
    std::vector<std::string> taken;
    bool tooLong = false;
    for (const std::string& piece : c.Pieces) {
      lines.Append(piece);
      std::string line;
      TClientLines::TResult result;
      while ((result = lines.Next(&line)) == TClientLines::lrLine) taken.push_back(line);
      if (result == TClientLines::lrTooLong) {
        tooLong = true;
        break;
      }
    }
    EXPECT_EQ(taken, c.Lines);
    EXPECT_EQ(tooLong, c.TooLong);
  }
}

TEST_F(TcpServerTest, WhatEndsAConnectionAndWhatDoesNot) {
  struct TCase {
    std::string Sent;
    bool Ends;
  };
  const TCase cases[] = {
      {"\r\n", true},                            // empty line
      {"   \t \r\n", true},                      // blanks only
      {"act", true},                             // no line end: the line never completes
      {"act\n", true},                           // LF alone ends no line
      {std::string(2000, 'x'), true},            // longer than any command, still no line end
      {std::string(1025, 'x') + "\r\n", true},   // too long, though its line end came with it
      {std::string(1024, 'x') + "\r\n", false},  // the longest line there may be
      {"hello\r\n", false},                      // another command: logged, no answer
      {"a\nFAKE [ERROR] x\r\n", false},          // control bytes inside a line reach the log escaped
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sent.substr(0, 20));
    TLineClient client(FPort);
    ASSERT_TRUE(WaitForClients(1));
    client.Send(c.Sent);
    if (c.Ends) {
      EXPECT_TRUE(client.WaitClosed());
      ASSERT_TRUE(WaitForClients(0));
      EXPECT_TRUE(HasLine("[INFO ] Client disconnected from " + client.LocalAddress() + "\r\n"));
    } else {
      EXPECT_FALSE(client.WaitClosed(300));
      EXPECT_EQ(client.ReadLine(100), std::nullopt) << "no answer";
      EXPECT_EQ(ClientCount(), 1);
      client.Close();
      ASSERT_TRUE(WaitForClients(0));
    }
  }
  EXPECT_EQ(FServer->GetServerInfoJSON()["clients"], nlohmann::ordered_json::array());
  std::string log = NewLog();
  EXPECT_NE(log.find("[DEBUG] Received message from 127.0.0.1:"), std::string::npos);
  EXPECT_NE(log.find(": a\\nFAKE [ERROR] x\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("act\r\n[INFO ] Active client"), std::string::npos) << "an incomplete act never claims";
}

TEST_F(TcpServerTest, ServerInformationAndAPortThatCannotBeHad) {
  TLineClient first(FPort), second(FPort);
  ASSERT_TRUE(WaitForClients(2));
  second.Send("act\r\n");
  ASSERT_EQ(second.ReadLine(), "ack");
  EXPECT_EQ(FServer->GetServerInfoJSON().dump(),
            R"({"port":)" + std::to_string(FPort) +
                R"(,"listening":true,"client_count":2,"clients":[{"address":")" + first.LocalAddress() +
                R"(","is_active":false},{"address":")" + second.LocalAddress() + R"(","is_active":true}]})");

  // The same port twice, and ports no socket can have: each says so once and reports no listening.
  for (int port : {FPort, 0, -1, 70000}) {
    SCOPED_TRACE(port);
    auto other = StartThread<TTcpServerThread>("Back", port);
    std::string expected =
        "[ERROR] TCP server for scanner Back cannot listen on port " + std::to_string(port) + ": ";
    ASSERT_TRUE(WaitUntil([&] { return HasLine(expected); }, 5s));
    auto info = other->GetServerInfoJSON();
    EXPECT_EQ(info["port"], port);
    EXPECT_EQ(info["listening"], false);
    EXPECT_EQ(info["client_count"], 0);
  }
  EXPECT_TRUE(
      HasLine("[INFO ] TCP server for scanner Front listening on port " + std::to_string(FPort) + "\r\n"));
}

TEST_F(TcpServerTest, LinesToOneClientNeverInterleave) {
  auto client = Claim();
  std::atomic<bool> stop{false};
  const std::string code(300, '7');
  std::thread scanner([&] {
    for (int i = 0; i < 300 && !stop; ++i) FServer->SendBarcode(code);
  });
  // The client's own claims are answered from its own thread while codes arrive from the scanner's.
  for (int i = 0; i < 100; ++i) client->Send("act\r\n");
  int acks = 0, codes = 0;
  while (acks < 100 || codes < 300) {
    auto line = client->ReadLine();
    if (!line) break;
    if (*line == "ack")
      ++acks;
    else if (*line == code)
      ++codes;
    else
      ADD_FAILURE() << "mixed line: " << line->substr(0, 40);
  }
  stop = true;
  scanner.join();
  EXPECT_EQ(acks, 100);
  EXPECT_EQ(codes, 300);
}

TEST_F(TcpServerTest, AClientThatDoesNotReadIsDroppedAndHoldsNothingUp) {
  auto stuck = Claim();
  const std::string code(64 * 1024, '5');
  // Fill every buffer between the server and a client that never reads: a write then waits for its
  // time-out, the client is dropped, and later codes find no active client.
  auto start = Clock::now();
  while (ClientCount() == 1 && Clock::now() - start < 20s) FServer->SendBarcode(code);
  EXPECT_EQ(ClientCount(), 0);
  EXPECT_TRUE(HasLine("[WARN ] Error sending data to client " + stuck->LocalAddress()));
  // What it never took is said to be lost, not only "sent".
  EXPECT_TRUE(WaitUntil(
      [&] {
        return HasLine(" sent to client " + stuck->LocalAddress() +
                       " were not delivered (the connection was lost): 5555");
      },
      5s))
      << NewLog().substr(NewLog().size() > 3000 ? NewLog().size() - 3000 : 0);
  auto next = Claim();
  FServer->SendBarcode("after");
  EXPECT_EQ(next->ReadLine(), "after");
}

// Nobody authenticates the port: a client that floods it with lines gets them read and ignored, but the
// log takes only a bounded share of them and says how many it left out.
TEST_F(TcpServerTest, AFloodOfLinesDoesNotFloodTheLog) {
  const std::size_t logBefore = NewLog().size();
  {
    TLineClient flooder(FPort);
    std::string burst;
    for (int i = 0; i < 500; ++i) burst += "hello " + std::to_string(i) + "\r\n";
    for (int i = 0; i < 40; ++i) flooder.Send(burst);  // 20,000 lines
    flooder.Send("act\r\n");
    EXPECT_EQ(flooder.ReadLine(10000), "ack") << "every line was read";
  }
  ASSERT_TRUE(WaitForClients(0));
  std::this_thread::sleep_for(600ms);  // the budget grows again: the next line about a client passes
  auto till = Claim();

  const std::string log = NewLog().substr(logBefore);
  int received = 0;
  for (auto at = log.find("Received message from"); at != std::string::npos;
       at = log.find("Received message from", at + 1))
    ++received;
  EXPECT_GE(received, 100);
  EXPECT_LE(received, static_cast<int>(TClientLogBudget::kBurst) + 20);
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(\[WARN \] Scanner Front: \d+ lines about its clients were left out of the log)")))
      << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
  EXPECT_LT(log.size(), 100u * 1024u) << "the flood was 20,000 lines";
  FServer->SendBarcode("still-served");
  EXPECT_EQ(till->ReadLine(), "still-served");
}

TEST_F(TcpServerTest, ConnectionsBeyondTheLimitAreRefusedWhenEveryClientHasClaimed) {
  std::vector<std::unique_ptr<TLineClient>> clients;
  for (std::size_t i = 0; i < TTcpServerThread::kMaxClients; ++i) clients.push_back(Claim());
  ASSERT_EQ(ClientCount(), static_cast<int>(TTcpServerThread::kMaxClients));
  TLineClient extra(FPort);
  EXPECT_TRUE(extra.WaitClosed());
  EXPECT_TRUE(HasLine("[WARN ] Scanner Front refuses the connection from " + extra.LocalAddress()));
  clients.back()->Send("act\r\n");
  EXPECT_EQ(clients.back()->ReadLine(), "ack") << "the clients in are served";
}

// Idle connections (a flood of them, or tills that never claim) cannot lock the till out: a new connection
// takes the place of the oldest client that never claimed the scanner.
TEST_F(TcpServerTest, ANewConnectionTakesThePlaceOfTheOldestIdleClient) {
  auto till = Claim();
  std::vector<std::unique_ptr<TLineClient>> idle;
  for (std::size_t i = 1; i < TTcpServerThread::kMaxClients; ++i)
    idle.push_back(std::make_unique<TLineClient>(FPort));
  ASSERT_TRUE(WaitForClients(static_cast<int>(TTcpServerThread::kMaxClients)));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto other = std::make_unique<TLineClient>(FPort);
    EXPECT_TRUE(idle[round]->WaitClosed()) << "the oldest idle client makes room";
    EXPECT_TRUE(WaitUntil(
        [&] {
          return HasLine("[WARN ] Scanner Front closes the connection of " + idle[round]->LocalAddress() +
                         ", which never claimed the scanner, for the connection from " +
                         other->LocalAddress() + ": " + std::to_string(TTcpServerThread::kMaxClients) +
                         " clients are connected already.\r\n");
        },
        5s))
        << NewLog().substr(NewLog().size() > 2000 ? NewLog().size() - 2000 : 0);
    other->Send("act\r\n");
    EXPECT_EQ(other->ReadLine(), "ack");
    FServer->SendBarcode("for-the-newcomer");
    EXPECT_EQ(other->ReadLine(), "for-the-newcomer");
    EXPECT_EQ(ClientCount(), static_cast<int>(TTcpServerThread::kMaxClients));
    idle.push_back(std::move(other));
  }
  EXPECT_FALSE(till->WaitClosed(200)) << "a client that claimed is never the one let go";
}

// A line has its time from its first piece: a client that drips a byte every 50 ms holds nothing open.
TEST_F(TcpServerTest, ALineMustBeWholeWithinItsTimeFromItsFirstPiece) {
  TLineClient client(FPort);
  ASSERT_TRUE(WaitForClients(1));
  bool closed = false;
  for (int i = 0; i < 60 && !closed; ++i) {
    try {
      client.Send("a");
    } catch (const std::runtime_error&) {
      closed = true;  // the server closed, and the system said so
    }
    closed = closed || client.WaitClosed(50);
  }
  EXPECT_TRUE(closed) << "three seconds of a line that never ends";
  EXPECT_TRUE(WaitForClients(0));
}

// A fresh claim's first line is its "ack", even while the scanner sends codes all the time.
TEST_F(TcpServerTest, TheAckComesBeforeAnyCode) {
  std::atomic<bool> stop{false};
  // Two scanners' worth of codes, so one always waits for the server's lock when a claim lets it go.
  std::vector<std::thread> scanners;
  for (int i = 0; i < 2; ++i)
    scanners.emplace_back([&] {
      while (!stop) FServer->SendBarcode("4820000000001");
    });
  int codesFirst = 0;
  for (int i = 0; i < 500; ++i) {
    TLineClient client(FPort);
    client.Send("act\r\n");
    auto first = client.ReadLine();
    ASSERT_TRUE(first.has_value());
    if (*first != "ack") ++codesFirst;
  }
  stop = true;
  for (std::thread& scanner : scanners) scanner.join();
  EXPECT_EQ(codesFirst, 0) << "of 500 claims";
}

// The server side of AClient's connection, found among the process's descriptors by its two ends.
int ServerSocketOf(const TLineClient& AClient, int APort) {
  sockaddr_in client{};
  socklen_t length = sizeof client;
  ::getsockname(AClient.Handle(), reinterpret_cast<sockaddr*>(&client), &length);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{}, peer{};
    socklen_t localLength = sizeof local, peerLength = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
        local.sin_family != AF_INET)
      continue;
    if (ntohs(local.sin_port) == APort && peer.sin_port == client.sin_port) return fd;
  }
  return -1;
}

TEST_F(TcpServerTest, ClientConnectionsAreKeptAliveWithShortTimes) {
  TLineClient client(FPort);
  ASSERT_TRUE(WaitForClients(1));
  const int fd = ServerSocketOf(client, FPort);
  ASSERT_GE(fd, 0);
  auto option = [fd](int ALevel, int AName) {
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(fd, ALevel, AName, &value, &length), 0);
    return value;
  };
  const TTcpKeepAlive defaults;
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 10);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 3);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 3);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 19000);
  EXPECT_EQ(defaults.UserTimeoutMs,
            1000 * (defaults.IdleSeconds + defaults.Probes * defaults.IntervalSeconds));
}

// A till whose network vanishes says nothing (no FIN, no RST): the server finds it gone within its
// keepalive times, and the codes sent to it meanwhile are logged as not delivered.
TEST_F(TcpServerTest, AClientWhoseNetworkVanishedIsDroppedAndItsCodesSaidLost) {
  bool ran = RunInOwnNetwork([&] {
    TTcpKeepAlive quick{1, 1, 2, 3000};
    auto server = StartThread<TTcpServerThread>("Island", FPort, quick);
    ASSERT_TRUE(WaitUntil([&] { return server->Listening(); }, 5s));
    auto clients = [&] { return server->GetServerInfoJSON()["client_count"].get<int>(); };
    struct TCase {
      const char* Name;
      std::vector<std::string> Codes;  // sent once the network is gone
    };
    const TCase cases[] = {{"idle", {}}, {"sent codes", {"4820000000001", "4820000000002"}}};
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.Name);
      ASSERT_TRUE(SetLoopback(true));
      TLineClient till(FPort);
      till.Send("act\r\n");
      ASSERT_EQ(till.ReadLine(), "ack");
      ASSERT_TRUE(SetLoopback(false));  // every packet between them is lost from now on
      for (const std::string& code : c.Codes) server->SendBarcode(code);
      EXPECT_TRUE(WaitUntil([&] { return clients() == 0; }, 30s)) << "still listed";
      if (!c.Codes.empty()) {
        EXPECT_TRUE(HasLine("[WARN ] Scanner Island: 2 codes sent to client " + till.LocalAddress() +
                            " were not delivered (the connection was lost): 4820000000001 4820000000002\r\n"))
            << NewLog();
      }
      server->SendBarcode("nobody");
      EXPECT_TRUE(HasLine("[DEBUG] No active client for scanner Island to send barcode nobody.\r\n"));
    }
  });
  if (!ran) GTEST_SKIP() << "no network namespace of its own (needs root): the options are checked above";
}

TEST_F(TcpServerTest, StopEndsEveryClientPromptly) {
  auto active = Claim();
  TLineClient idle(FPort), halfLine(FPort);
  halfLine.Send("ac");
  ASSERT_TRUE(WaitForClients(3));
  auto start = Clock::now();
  FServer.reset();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(active->WaitClosed(1000));
  EXPECT_TRUE(idle.WaitClosed(1000));
  EXPECT_TRUE(halfLine.WaitClosed(1000));
  EXPECT_THROW(TLineClient(FPort, 0), std::runtime_error) << "nobody listens any more";
  EXPECT_TRUE(
      HasLine("[INFO ] Stopping TCP server for scanner Front on port " + std::to_string(FPort) + "\r\n"));
}

}  // namespace
}  // namespace kovira::dunvel
