// The API thread while it serves and stops: handlers in progress, hung handlers, one upload at a time,
// a taken port.
#include "tests/framework/basethreadapifixture.h"

namespace kovira {
namespace {

TEST_F(ApiServerTest, StopServerWaitsForHandlersInProgress) {
  StartServer();
  std::thread client([this] { Call("GET", "/api/test/slow"); });
  EXPECT_TRUE(testing::WaitUntil([&] { return FThread->SlowEntered.load(); }, std::chrono::seconds(10)))
      << "the slow handler never began";
  FThread->StopServer();
  FThread->WaitFor();
  // The main worker frees its workers right after this point: no handler may still be running.
  EXPECT_TRUE(FThread->SlowDone);
  client.join();
  EXPECT_EQ(FThread->ActivePort(), 0);
  FThread.reset();
}

// A handler hung on a database that does not answer holds the service's stop 5 s at most. The thread
// object is then freed while the handler still runs; when the handler returns, its reply still reaches
// the client and nothing it returns into has been freed (AddressSanitizer checks).
TEST_F(ApiServerTest, StopServerGivesUpOnAHungHandlerAfterFiveSeconds) {
  StartServer();
  const int lingeringBefore = THttpServer::LingeringServers();
  auto client = std::async(std::launch::async, [this] { return Call("GET", "/api/test/stuck"); });
  ASSERT_TRUE(TStuckGate::Instance().WaitEntered());
  const auto start = std::chrono::steady_clock::now();
  auto stopped = std::async(std::launch::async, [this] {
    FThread->StopServer();
    FThread->WaitFor();
  });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(4900));  // the handler had its five seconds
  FThread.reset();

  TStuckGate::Instance().Open();
  test::THttpClientResult reply = client.get();
  EXPECT_EQ(reply.Status, 200) << reply.Error;
  EXPECT_EQ(reply.Body, R"({"status":"late"})");
  EXPECT_TRUE(testing::WaitUntil([&] { return THttpServer::LingeringServers() == lingeringBefore; },
                                 std::chrono::seconds(10)));
}

// curl -d sends JSON as a form (application/x-www-form-urlencoded): the handler still gets it as sent.
TEST_F(ApiServerTest, JsonPostedWithCurlsDefaultTypeReachesTheHandler) {
  StartServer();
  std::string output;
  const int code = testing::RunToEnd({"/usr/bin/curl", "-s", "-S", "-H", "X-API-KEY: s3cret-key", "-d",
                                      R"({"a":1,"b":"x=y&z"})", FBase + "/api/test/json"},
                                     &output);
  EXPECT_EQ(code, 0) << output;
  EXPECT_EQ(output, R"({"a":1,"b":"x=y&z"})");
}

// Two uploads at once would write the same files over each other: while one is being received the next
// gets 409 before its body is read; once the first has been refused, uploads are taken again.
TEST_F(ApiServerTest, OneUploadAtATime) {
  StartServer();
  const std::string head =
      std::string("POST /api/admin/upgrade HTTP/1.1\r\nHost: x\r\nX-API-KEY: s3cret-key\r\n") +
      "Content-Type: multipart/form-data; boundary=XYZ\r\nContent-Length: 100000\r\n"
      "Expect: 100-continue\r\n\r\n";
  auto first = std::make_unique<test::TRawConnection>(FThread->ActivePort());
  // Admitted once it is invited to send its body; then it sends a part and stops.
  first->Send(head);
  ASSERT_NE(first->Receive(500).find("100 Continue"), std::string::npos);
  first->Send("--XYZ\r\n");
  test::THttpClientResult second =
      test::PostMultipart(FBase + "/api/admin/upgrade", {{"md5", "00"}}, {{"file", "f", "", "data"}},
                          {{"X-API-KEY", "s3cret-key"}});
  EXPECT_EQ(second.Status, 409);
  EXPECT_EQ(second.Body, R"({"error":"Upgrade already in progress"})");

  first.reset();  // the client gives up: its turn ends with its request
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        return test::PostMultipart(FBase + "/api/admin/upgrade", {{"md5", "00"}}, {{"file", "f", "", "data"}},
                                   {{"X-API-KEY", "s3cret-key"}})
                   .Status == 422;
      },
      std::chrono::seconds(5)));
}

// A refused upload gives its turn back as soon as it has been answered: the caller's retry right after
// the reply is taken, not told that an upgrade is in progress.
TEST_F(ApiServerTest, ARefusedUploadGivesItsTurnBackOnceAnswered) {
  StartServer();
  auto retry = [&] {
    return test::PostMultipart(FBase + "/api/admin/upgrade", {{"md5", "00"}}, {{"file", "f", "", "data"}},
                               {{"X-API-KEY", "s3cret-key"}})
        .Status;
  };

  // Refused by its handler (the digest does not match); the request itself has not ended yet.
  THttpRequest refused;
  refused.Method = "POST";
  refused.Url = "/api/admin/upgrade";
  refused.ClientIP = "127.0.0.1";
  refused.Headers = {{"X-API-KEY", "s3cret-key"}};
  refused.FormFields = {{"md5", "00"}};
  refused.Files = {{"file", "f", "", "data"}};
  THttpResponse answer;
  FThread->HandleRequest(refused, answer);
  EXPECT_EQ(answer.StatusCode, 422) << answer.Body;
  EXPECT_EQ(retry(), 422);

  // Refused by the server in the middle of its body (a form part whose header never ends): the server
  // keeps reading a moment after its reply, so that the client sees the reply, not a reset.
  const std::string part = "--XYZ\r\nContent-Disposition: form-data; name=\"" + std::string(100000, 'a');
  test::TRawConnection broken(FThread->ActivePort());
  broken.Send(
      "POST /api/admin/upgrade HTTP/1.1\r\nHost: x\r\nX-API-KEY: s3cret-key\r\n"
      "Content-Type: multipart/form-data; boundary=XYZ\r\nContent-Length: " +
          std::to_string(part.size() + 100) + "\r\n\r\n" + part,
      5000);
  EXPECT_TRUE(broken.ClosedByServer(5000));
  EXPECT_EQ(test::RawStatus(broken.Received()), 400) << broken.Received();
  EXPECT_EQ(retry(), 422);
}

TEST_F(ApiServerTest, PortTakenEndsTheThreadAndStopServerStillWorks) {
  // Somebody else listens on the port: the thread ends by itself, and the main worker's stop still
  // returns at once.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ConfigInstance->Port = ntohs(address.sin_port);

  FThread = CreateThread<TTestApiThread>(&FContext);
  for (int i = 0; i < 500 && !FThread->Finished(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(FThread->Finished());
  EXPECT_EQ(FThread->ActivePort(), 0);
  FThread->StopServer();
  FThread->WaitFor();
  FThread.reset();
  ::close(fd);
}

}  // namespace
}  // namespace kovira
