// A server on a loopback port whose handler echoes each request and records it, a gate that holds "/slow"
// handlers, and the helpers the HTTP server's suites share.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/platform/httpserver.h"
#include "tests/support/childprocess.h"
#include "tests/support/httpclient.h"

namespace kovira {

using namespace std::chrono_literals;
using test::Get;
using test::PostChunked;
using test::PostMultipart;
using test::RawStatus;
using test::Request;
using test::SendRaw;

inline constexpr std::size_t kSmallCap = 64u * 1024u;
inline constexpr std::size_t kUploadCap = 8u << 20;

inline std::string RandomBytes(std::size_t ASize, unsigned ASeed) {
  std::mt19937 random(ASeed);
  std::string data(ASize, '\0');
  for (auto& c : data) c = static_cast<char>(random() & 0xFF);
  return data;
}

// Holds "/slow" handlers until the test opens it, so overlap is arranged rather than timed.
class TGate {
 public:
  void Enter() {
    std::unique_lock lock(FLock);
    ++FEntered;
    FChanged.notify_all();
    FChanged.wait(lock, [&] { return FOpen; });
  }
  bool WaitEntered(int ACount) {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, 20s, [&] { return FEntered >= ACount; });
  }
  void Open() {
    std::lock_guard lock(FLock);
    FOpen = true;
    FChanged.notify_all();
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  int FEntered = 0;    // guarded by FLock
  bool FOpen = false;  // guarded by FLock
};

class HttpServerTest : public ::testing::Test {
 protected:
  static THttpServerOptions SmallCapOptions() {
    THttpServerOptions options;
    options.BindAddress = "127.0.0.1";
    options.MaxBodyBytes = kSmallCap;
    // Uploads get the larger cap and have their forms parsed; "/form" only the parsing.
    options.Admit = [](THttpRequest& ARequest, THttpAdmission& AAdmission) {
      const bool upload = ARequest.Url.rfind("/upload", 0) == 0;
      if (upload) AAdmission.BodyLimit = kUploadCap;
      AAdmission.ParseForm = upload || ARequest.Url == "/form";
    };
    return options;
  }

  void StartServer(THttpServerOptions AOptions = SmallCapOptions()) {
    FServer = std::make_unique<THttpServer>(
        std::move(AOptions),
        [this](THttpRequest& ARequest, THttpResponse& AResponse) { Handle(ARequest, AResponse); });
    std::string error;
    ASSERT_TRUE(FServer->Start(&error)) << error;
    ASSERT_TRUE(FServer->Running());
    ASSERT_NE(FServer->Port(), 0);
  }

  void TearDown() override {
    FGate.Open();  // a failed test must not leave Stop waiting on a held handler
    FServer.reset();
  }

  std::string Url(const std::string& APath) const {
    return "http://127.0.0.1:" + std::to_string(FServer->Port()) + APath;
  }

  // Answers "<method> <url> <body>" and records the request; a few paths behave differently.
  void Handle(THttpRequest& ARequest, THttpResponse& AResponse) {
    {
      std::lock_guard lock(FLock);
      FSeen.push_back(ARequest);
    }
    const std::string& url = ARequest.Url;
    if (url == "/throw") throw std::runtime_error("broken \"handler\"\nsecond line");
    if (url == "/slow") {
      FGate.Enter();
      AResponse.Body = "slow done";
      return;
    }
    if (url == "/big") {
      AResponse.Body.assign(32u << 20, 'b');  // far more than the socket buffers hold
      return;
    }
    if (url == "/large") {
      // Handed to the kernel at once (the sending buffer grows to megabytes), taken in seconds at a slow
      // pace.
      AResponse.Body.assign(1u << 20, 'l');
      return;
    }
    if (url == "/created") {
      AResponse.StatusCode = 201;
      AResponse.ContentType = "application/json";
      AResponse.Body = R"({"id":7})";
      AResponse.SetHeader("X-Reply", "first");
      AResponse.SetHeader("x-reply", "second");  // replaces, whatever the case
      AResponse.SetHeader("X-Injected", "a\r\nSet-Cookie: stolen=1");
      return;
    }
    AResponse.ContentType = "text/plain";
    AResponse.Body = ARequest.Method + " " + url + " " + ARequest.Body;
  }

  THttpRequest LastRequest() {
    std::lock_guard lock(FLock);
    return FSeen.empty() ? THttpRequest{} : FSeen.back();
  }
  std::size_t HandlerCalls() {
    std::lock_guard lock(FLock);
    return FSeen.size();
  }

  void ExpectServing() {
    const auto reply = Get(Url("/alive"));
    EXPECT_EQ(reply.Status, 200) << reply.Error;
    EXPECT_EQ(reply.Body, "GET /alive ");
  }

  std::unique_ptr<THttpServer> FServer;
  TGate FGate;
  std::mutex FLock;
  std::vector<THttpRequest> FSeen;  // guarded by FLock
};

}  // namespace kovira
