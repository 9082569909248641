// dunvel run as an operator would, with the stand-in signature library beside it: its PRRO routes sign and
// post commands and documents to a fiscal server of the test's on loopback and pass the replies back.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "dunvel/devices/deviceprro.h"
#include "framework/base64.h"
#include "tests/support/childprocess.h"
#include "tests/support/dunvelservice.h"
#include "tests/support/fiscalserver.h"
#include "tests/support/httpclient.h"
#include "tests/support/ownnetwork.h"
#include "tests/support/scratchhome.h"
#include "tests/support/signaturestub.h"

namespace kovira {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using dunvel::TPrroWorkerThread;
using testing::TFiscalReply;
using testing::TFiscalRequest;
using testing::TFiscalServer;

// A copy of dunvel in a scratch folder with the stand-in library in lib/ beside it (where a PRRO device
// looks by default), a key in keys/ and a certificate folder, run with --run; the library's calls are
// traced to a file.
class PrroService : public testing::TDunvelService {
 public:
  PrroService(testing::TScratchHome& AHome, const std::string& ADeviceLines, bool AWithLibrary = true)
      : TDunvelService(AHome, ADeviceLines, Traced(AHome, AWithLibrary)),
        FTrace(AHome.Root() + "/library-calls.txt") {}
  ~PrroService() {
    if (!Stopped()) Stop();
    ::unsetenv("EUSIGN_STUB_TRACE");
  }

  void Stop() {
    int code = -1;
    EXPECT_TRUE(TDunvelService::Stop(20s, &code)) << "the service must stop on SIGTERM";
    EXPECT_EQ(code, 0);
  }

  // Waits until the device's set-up has ended (its status is no longer the set-up's own).
  json SetUpDone(const std::string& AToken, const std::string& AName) {
    json worker;
    testing::WaitUntil(
        [&] {
          worker = Worker(AToken, AName);
          return worker.is_object() && (worker["status"] == "Error" || worker["statusMessage"] == "Running");
        },
        10s);
    return worker;
  }

  std::string LibraryCalls() const {
    return std::filesystem::exists(FTrace) ? testing::ReadFile(FTrace) : std::string();
  }

 private:
  // The child inherits the trace file's name, so it is set before the service starts.
  static TOptions Traced(testing::TScratchHome& AHome, bool AWithLibrary) {
    ::setenv("EUSIGN_STUB_TRACE", (AHome.Root() + "/library-calls.txt").c_str(), 1);
    TOptions options;
    options.OwnCopy = true;
    options.WithLibrary = AWithLibrary;
    return options;
  }

  std::string FTrace;
};

std::string TillSection(uint16_t AFiscalPort, const std::string& AExtra = "", int ARetries = 0) {
  return "[device_till]\r\nname=Till\r\ntype=prro\r\nsubtype=eusign\r\nkey_path=keys/Key-6.dat\r\n"
         "key_password=secret\r\ncerts_path=certs\r\nfiscal_host=127.0.0.1\r\nfiscal_port=" +
         std::to_string(AFiscalPort) + "\r\nhttp_retries=" + std::to_string(ARetries) +
         "\r\nproxy_user=till\r\nproxy_pass=hush\r\n" + AExtra;
}

TEST(PrroServiceTest, RoutesSignAndPostToTheFiscalServerAndPassTheRepliesBack) {
  TFiscalServer server([](const TFiscalRequest& ARequest) {
    if (ARequest.Target == "/fs/doc")
      return TFiscalReply::Xml("<?xml version=\"1.0\"?><TICKET><ORDERTAXNUM>777</ORDERTAXNUM></TICKET>");
    if (ARequest.Text.find("\"LastShiftTotals\"") != std::string::npos)
      return TFiscalReply::Json("busy", 503, "Service Unavailable");
    return TFiscalReply::Json("{\"Status\":\"ok\"}");
  });
  testing::TScratchHome home;
  PrroService service(home, TillSection(server.Port()));
  const std::string admin = service.Initialise();
  const test::THeaderList worker = {{"X-API-KEY", service.NewToken(admin, "worker")}};
  const test::THeaderList probationer = {{"X-API-KEY", service.NewToken(admin, "probationer")}};
  json till = service.SetUpDone(admin, "Till");
  ASSERT_EQ(till["statusMessage"], "Running") << till.dump() << service.Log();
  EXPECT_EQ(till["device"], "keys/Key-6.dat");

  struct TCase {
    std::string Path;
    int Status;
    std::string Body;
    std::string Sent;  // the command the fiscal server received
  };
  const std::vector<TCase> commands = {
      {"cmd/ServerState", 200, "{\"Status\":\"ok\"}\r\n", R"({ "Command" : "ServerState" })"},
      {"cmd/Check/123/17", 200, "{\"Status\":\"ok\"}\r\n",
       R"({ "Command" : "Check", "RegistrarNumFiscal" : "123", "NumFiscal" : "17", "Original" : true })"},
      {"cmd/TransactionsRegistrarState/00042", 200, "{\"Status\":\"ok\"}\r\n",
       R"({ "Command" : "TransactionsRegistrarState", "NumFiscal" : "42" })"},
      {"cmd/Documents/99999999999999999999/5", 200, "{\"Status\":\"ok\"}\r\n",
       R"({ "Command" : "Documents", "NumFiscal" : "0", "OpenShiftFiscalNum" : "5" })"},
      {"cmd/ZRep/4000123456/31", 200, "{\"Status\":\"ok\"}\r\n",
       R"({ "Command" : "ZRep", "RegistrarNumFiscal" : "4000123456", "NumFiscal" : "31", "Original" : "true" })"},
      {"cmd/LastShiftTotals/7", 500,
       R"({ "result" : "Error", "message" : "Socket Error after all retries: Service Unavailable", "status_code" : 500 })",
       R"({ "Command" : "LastShiftTotals", "NumFiscal" : "7" })"},
  };
  for (const TCase& c : commands) {
    test::THttpClientResult reply = test::Get(service.Url("/api/prro/Till/" + c.Path), worker);
    EXPECT_EQ(reply.Status, c.Status) << c.Path;
    EXPECT_EQ(reply.Body, c.Body) << c.Path;
    EXPECT_EQ(reply.ContentType, "application/json");
  }
  std::vector<TFiscalRequest> sent = server.Requests();
  ASSERT_EQ(sent.size(), commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    EXPECT_EQ(sent[i].Target, "/fs/cmd");
    EXPECT_TRUE(sent[i].Decoded);
    EXPECT_EQ(sent[i].Signer, "Test Cashier");
    EXPECT_EQ(sent[i].Payload, commands[i].Sent);
  }

  // Documents: a probationer only of type 100, the others any; the ticket comes back.
  auto post = [&](const test::THeaderList& AWho, const std::string& AType) {
    std::string xml = "<?xml version=\"1.0\"?><CHECK><CHECKHEAD><DOCTYPE>" + AType +
                      "</DOCTYPE><ORDERNUM>5</ORDERNUM></CHECKHEAD><NAME>Хліб</NAME></CHECK>";
    test::THeaderList headers = AWho;
    headers.emplace_back("Content-Type", "application/json");
    return test::Request("POST", service.Url("/api/prro/Till/doc"),
                         json{{"xmlcontent", Base64Encode(xml)}}.dump(), headers);
  };
  const std::string ticket =
      R"({ "ordertaxnum" : "777", "result" : "OK", "message" : "<?xml version=\"1.0\"?><TICKET><ORDERTAXNUM>777</ORDERTAXNUM></TICKET>" })";
  test::THttpClientResult reply = post(probationer, "100");
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Body, ticket);
  EXPECT_EQ(post(probationer, "1").Status, 403);
  EXPECT_EQ(post(worker, "1").Body, ticket);
  ASSERT_EQ(server.Requests().size(), commands.size() + 2);
  EXPECT_EQ(server.Requests().back().Target, "/fs/doc");
  EXPECT_NE(server.Requests().back().Payload.find("<NAME>\xd5\xeb\xb3\xe1</NAME>"), std::string::npos);

  // A probationer's Z-report is refused before the device is even looked up; nothing is sent.
  for (const char* device : {"Till", "Nowhere"}) {
    reply = test::Get(service.Url(std::string("/api/prro/") + device + "/cmd/ZRep/1/2"), probationer);
    EXPECT_EQ(reply.Status, 403);
    EXPECT_EQ(reply.Body, R"({"error":"Unauthorized"})");
  }
  reply = test::Get(service.Url("/api/prro/till/cmd/ServerState"), worker);
  EXPECT_EQ(reply.Status, 404);
  EXPECT_EQ(reply.Body, R"({"error":"PRRO device not found"})");
  EXPECT_EQ(server.Requests().size(), commands.size() + 2);

  till = service.Worker(admin, "Till");
  EXPECT_EQ(till["status"], "OK");
  EXPECT_TRUE(std::string(till["statusMessage"]).starts_with("OK - Expires at ")) << till.dump();
  EXPECT_TRUE(std::string(till["statusMessage"]).ends_with(" OK")) << till.dump();
  EXPECT_EQ(till["totalEvents"], static_cast<int>(commands.size()) + 2) << "refused requests are not counted";

  json config = json::parse(test::Get(service.Url("/api/admin/config"), {{"X-API-KEY", admin}}).Body);
  EXPECT_EQ(config["device_till"]["key_password"], "********");
  EXPECT_EQ(config["device_till"]["proxy_pass"], "********");
  EXPECT_EQ(config["device_till"]["proxy_user"], "till");

  service.Stop();
  std::string log = service.Log();
  EXPECT_NE(log.find("[INFO ] Private key loaded successfully for Till: Test Cashier\r\n"),
            std::string::npos);
  EXPECT_NE(log.find("[INFO ] Posting document 5 via device Till\r\n"), std::string::npos);
  EXPECT_NE(log.find("[INFO ] Received document with tax number 777 from device Till\r\n"),
            std::string::npos);
  EXPECT_EQ(log.find("hush"), std::string::npos) << "the proxy password is not logged";
  EXPECT_EQ(log.find("secret"), std::string::npos) << "nor the key's";
  // The key is dropped when the device stops, and the library finalised once when the process ends.
  EXPECT_TRUE(service.LibraryCalls().ends_with("EUResetPrivateKey\nEUFinalize\n")) << service.LibraryCalls();
}

// A fiscal server that answers after the till's time-out may still register the document: it gets one copy,
// and the till is told to ask before it sends the document again. Queries keep their retries.
TEST(PrroServiceTest, ADocumentAnsweredTooLateIsSentOnceAndTheTillToldItMayBeRegistered) {
  TFiscalServer server([](const TFiscalRequest&) {
    TFiscalReply reply =
        TFiscalReply::Xml("<?xml version=\"1.0\"?><TICKET><ORDERTAXNUM>778</ORDERTAXNUM></TICKET>");
    reply.DelayMs = 8000;
    return reply;
  });
  testing::TScratchHome home;
  PrroService service(home, TillSection(server.Port(), "timeout_ms=1000\r\nhttp_retry_delay_ms=50\r\n", 2));
  const std::string admin = service.Initialise();
  const test::THeaderList worker = {{"X-API-KEY", service.NewToken(admin, "worker")},
                                    {"Content-Type", "application/json"}};
  ASSERT_EQ(service.SetUpDone(admin, "Till")["statusMessage"], "Running") << service.Log();

  const std::string xml =
      "<?xml "
      "version=\"1.0\"?><CHECK><CHECKHEAD><DOCTYPE>0</DOCTYPE><ORDERNUM>9</ORDERNUM></CHECKHEAD></CHECK>";
  test::THttpClientResult reply = test::Request("POST", service.Url("/api/prro/Till/doc"),
                                                json{{"xmlcontent", Base64Encode(xml)}}.dump(), worker);
  EXPECT_EQ(reply.Status, 504);
  EXPECT_EQ(reply.ContentType, "application/json");
  EXPECT_EQ(
      reply.Body,
      R"({ "result" : "Error", "message" : "Request Timeout after all retries; the fiscal server may have )"
      R"(registered the document: ask cmd/Check and cmd/Documents before sending it again", )"
      R"("status_code" : 504 })");
  // The server may take the request in a moment after the service gave up on it.
  EXPECT_TRUE(testing::WaitUntil([&] { return !server.Requests().empty(); }, 10s));
  EXPECT_EQ(server.Requests().size(), 1u) << "one copy of the document";

  reply = test::Get(service.Url("/api/prro/Till/cmd/ServerState"), worker);
  EXPECT_EQ(reply.Status, 504);
  EXPECT_EQ(
      reply.Body,
      R"({ "result" : "Error", "message" : "Request Timeout after all retries", "status_code" : 504 })");
  EXPECT_TRUE(testing::WaitUntil([&] { return server.Requests().size() >= 4; }, 10s));
  ASSERT_EQ(server.Requests().size(), 4u) << "the query was tried three times";
  EXPECT_EQ(server.Requests()[0].Target, "/fs/doc");
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(server.Requests()[i].Target, "/fs/cmd");

  service.Stop();
  const std::string log = service.Log();
  EXPECT_NE(log.find("[WARN ] Request for device Till failed with socket error: "), std::string::npos);
  EXPECT_NE(log.find("Not sent again: the fiscal server may have registered the document.\r\n"),
            std::string::npos)
      << log;
}

std::string ErrorBody(const std::string& AMessage, int ACode) {
  return "{ \"result\" : \"Error\", \"message\" : \"" + AMessage +
         "\", \"status_code\" : " + std::to_string(ACode) + " }";
}

// The peak of a process's resident memory so far, in bytes (0 when it cannot be read).
std::size_t PeakMemory(pid_t APid) {
  std::smatch m;
  const std::string status = testing::ReadFile("/proc/" + std::to_string(APid) + "/status");
  return std::regex_search(status, m, std::regex(R"(VmHWM:\s*(\d+) kB)")) ? std::stoul(m[1]) * 1024 : 0;
}

// The fiscal server reads what it receives in the encoding the document declares: a probationer's
// document that declares any but the two the service reads alike is refused and never sent.
TEST(PrroServiceTest, AProbationersDocumentIsReadInTheEncodingItDeclares) {
  TFiscalServer server([](const TFiscalRequest&) {
    return TFiscalReply::Xml("<?xml version=\"1.0\"?><TICKET><ORDERTAXNUM>1</ORDERTAXNUM></TICKET>");
  });
  testing::TScratchHome home;
  PrroService service(home, TillSection(server.Port()));
  const std::string admin = service.Initialise();
  test::THeaderList probationer = {{"X-API-KEY", service.NewToken(admin, "probationer")},
                                   {"Content-Type", "application/json"}};
  ASSERT_EQ(service.SetUpDone(admin, "Till")["statusMessage"], "Running") << service.Log();

  struct TCase {
    std::string Declaration;
    std::string Head;  // what the head holds, read as UTF-8
    int Status;
  };
  const std::string typed = "<DOCTYPE>100</DOCTYPE>";
  // Read as UTF-7, the type is 0 and the 100 stands in a comment.
  const std::string disguised = "+ADw-DOCTYPE+AD4-0+ADw-/DOCTYPE+AD4-+ADw-!--<DOCTYPE>100</DOCTYPE>--+AD4-";
  const std::vector<TCase> cases = {
      {"<?xml version=\"1.0\" encoding=\"windows-1251\"?>", typed, 200},
      {"<?xml version=\"1.0\" encoding='UTF-8'?>", typed, 200},
      {"<?xml version=\"1.0\"?>", typed, 200},
      {"", typed, 200},
      {"<?xml version=\"1.0\" encoding=\"UTF-7\"?>", disguised, 403},
      {"<?xml version=\"1.0\" encoding=\"HZ-GB-2312\"?>", typed, 403},
      {"<?xml version=\"1.0\" encoding=\"UTF-16\"?>", typed, 403},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", typed, 403},
      {"п»ї<?xml version=\"1.0\"?>", typed, 403},  // arrives as a UTF-8 byte order mark
  };
  std::vector<std::string> posted;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const TCase& c = cases[i];
    SCOPED_TRACE(c.Declaration);
    const std::string order = std::to_string(100 + i);
    const std::string xml = c.Declaration + "<CHECK><CHECKHEAD>" + c.Head + "<ORDERNUM>" + order +
                            "</ORDERNUM></CHECKHEAD><NAME>Хліб</NAME></CHECK>";
    test::THttpClientResult reply =
        test::Request("POST", service.Url("/api/prro/Till/doc"),
                      json{{"xmlcontent", Base64Encode(xml)}}.dump(), probationer);
    EXPECT_EQ(reply.Status, c.Status) << reply.Body;
    if (c.Status == 403) {
      EXPECT_EQ(reply.Body, R"({"error":"Unauthorized"})");
    } else {
      posted.push_back("<ORDERNUM>" + order + "</ORDERNUM>");
    }
  }
  const std::vector<TFiscalRequest> sent = server.Requests();
  ASSERT_EQ(sent.size(), posted.size()) << "only the documents read for sure were sent";
  for (std::size_t i = 0; i < sent.size(); ++i)
    EXPECT_NE(sent[i].Text.find(posted[i]), std::string::npos) << "each once, in turn: " << sent[i].Text;
}

// The default fiscal server is a name. Where the shop's name servers do not answer (its link is down), a
// lookup ends with the request's time-out and a stop breaks it off within its grace; the till is answered
// either way, and a document whose server was never found is known not to have been sent.
TEST(PrroServiceTest, ALookupThatNeverEndsIsBoundedByTheTimeOutAndByAStop) {
  const std::string skip = testing::RunWithSilentNameServers([&](testing::TSilentNameServers& nameServers) {
    const auto section = [](const std::string& ATimes) {
      return "[device_till]\r\nname=Till\r\ntype=prro\r\nsubtype=eusign\r\nkey_path=keys/Key-6.dat\r\n"
             "key_password=secret\r\ncerts_path=certs\r\n" +
             ATimes;
    };
    const std::string document =
        json{{"xmlcontent", Base64Encode("<CHECK><CHECKHEAD><DOCTYPE>0</DOCTYPE><ORDERNUM>7</ORDERNUM>"
                                         "</CHECKHEAD></CHECK>")}}
            .dump();

    {
      SCOPED_TRACE("against timeout_ms");
      testing::TScratchHome home;
      PrroService service(home, section("timeout_ms=2000\r\nhttp_retries=1\r\nhttp_retry_delay_ms=100\r\n"));
      const std::string admin = service.Initialise();
      const test::THeaderList worker = {{"X-API-KEY", service.NewToken(admin, "worker")},
                                        {"Content-Type", "application/json"}};
      ASSERT_EQ(service.SetUpDone(admin, "Till")["statusMessage"], "Running") << service.Log();
      const auto start = Clock::now();
      test::THttpClientResult reply =
          test::Request("POST", service.Url("/api/prro/Till/doc"), document, worker, {5000, 120000});
      const auto took = Clock::now() - start;
      EXPECT_EQ(reply.Status, 500);
      EXPECT_TRUE(std::regex_match(
          reply.Body, std::regex(R"(\{ "result" : "Error", "message" : "Socket Error after all retries: )"
                                 R"(Resolving timed out after \d+ milliseconds", "status_code" : 500 \})")))
          << reply.Body << " (a document that surely was not sent says nothing of being registered)";
      // Two attempts, since the first surely did not reach the server, each cut at its time-out.
      EXPECT_GE(took, 3900ms);
      EXPECT_LT(took, 4100ms + 10s);
      EXPECT_GT(nameServers.Queries(), 0) << "the lookups went to the test's name servers";
      EXPECT_TRUE(std::string(service.Worker(admin, "Till")["statusMessage"]).ends_with(" Connection Error"));
      service.Stop();
      EXPECT_NE(
          service.Log().find("[WARN ] Request for device Till failed with socket error: Resolving timed "
                             "out after "),
          std::string::npos)
          << service.Log();
    }
    {
      SCOPED_TRACE("against a stop");
      testing::TScratchHome home;
      PrroService service(home, section("timeout_ms=100000\r\nhttp_retries=0\r\n"));
      const std::string admin = service.Initialise();
      const test::THeaderList worker = {{"X-API-KEY", service.NewToken(admin, "worker")},
                                        {"Content-Type", "application/json"}};
      ASSERT_EQ(service.SetUpDone(admin, "Till")["statusMessage"], "Running") << service.Log();
      const int queriesBefore = nameServers.Queries();
      auto posted = std::async(std::launch::async, [&] {
        return test::Request("POST", service.Url("/api/prro/Till/doc"), document, worker, {5000, 120000});
      });
      ASSERT_TRUE(testing::WaitUntil([&] { return nameServers.Queries() > queriesBefore; }, 10s))
          << "the lookup never began";
      const auto start = Clock::now();
      service.Stop();
      const auto took = Clock::now() - start;
      // The attempt under way gets the stop's grace; the lookup then ends at once.
      EXPECT_LT(took, std::chrono::milliseconds(TPrroWorkerThread::kStopGraceMs) + 7s);
      ASSERT_EQ(posted.wait_for(10s), std::future_status::ready);
      test::THttpClientResult reply = posted.get();
      EXPECT_EQ(reply.Status, 503) << reply.Error;
      EXPECT_EQ(reply.Body, ErrorBody("Request cancelled: the service is stopping", 503));
    }
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// Whoever answers for the fiscal server (the exchange is plain HTTP) may send a few kilobytes of gzip that
// inflate to the limit of a reply, on an error status: the till is told a bounded part of it, and the
// service's memory hardly moves.
TEST(PrroServiceTest, ACompressedErrorReplyIsQuotedInPartAndCostsLittleMemory) {
  const std::size_t limit = TPrroWorkerThread::kMaxReplyBytes;
  const std::size_t quoted = TPrroWorkerThread::kQuotedReplyBytes;
  TFiscalReply bomb = TFiscalReply::Json(TFiscalServer::Gzip(std::string(limit, '\n')), 400, "Bad Request");
  bomb.Headers.push_back("Content-Encoding: gzip");
  std::atomic<int> replies{0};
  TFiscalServer server([&](const TFiscalRequest&) {
    return replies++ == 0 ? TFiscalReply::Json("{\"error\":\"no\"}", 400, "Bad Request") : bomb;
  });
  testing::TScratchHome home;
  PrroService service(home, TillSection(server.Port()));
  const std::string admin = service.Initialise();
  const test::THeaderList worker = {{"X-API-KEY", service.NewToken(admin, "worker")}};
  ASSERT_EQ(service.SetUpDone(admin, "Till")["statusMessage"], "Running") << service.Log();
  // A first exchange with a short error reply, so that what any exchange sets up is counted before the
  // peak is taken.
  EXPECT_EQ(test::Get(service.Url("/api/prro/Till/cmd/ServerState"), worker).Status, 400);

  const std::size_t before = PeakMemory(service.Pid());
  ASSERT_GT(before, 0u);
  test::THttpClientResult reply = test::Get(service.Url("/api/prro/Till/cmd/ServerState"), worker);
  const std::size_t after = PeakMemory(service.Pid());
  std::string quote;
  for (std::size_t i = 0; i < quoted / 2; ++i) quote += "\\r\\n";
  EXPECT_EQ(reply.Status, 400);
  EXPECT_EQ(reply.Body, ErrorBody(quote + "...(+" + std::to_string(2 * limit - quoted) + " bytes)", 400));
  std::printf("A %zu-byte gzip reply inflating to %zu bytes: answer %zu bytes, peak memory %zu -> %zu kB\n",
              bomb.Body.size(), limit, reply.Body.size(), before / 1024, after / 1024);
  EXPECT_LT(bomb.Body.size(), 20000u);
  // Held whole, the inflated reply alone would take the limit, and its quote four times as much.
  EXPECT_LT(after - before, limit / 2);
}

TEST(PrroServiceTest, LibraryOutsideItsFolderIsFoundThroughTheSystemSearch) {
  TFiscalServer server;
  testing::TScratchHome home;
  const char* saved = std::getenv("LD_LIBRARY_PATH");
  std::string savedPath = saved != nullptr ? saved : "";
  ::setenv("LD_LIBRARY_PATH", testing::SignatureStubDir().c_str(), 1);
  PrroService service(home, TillSection(server.Port()), false);
  if (saved != nullptr)
    ::setenv("LD_LIBRARY_PATH", savedPath.c_str(), 1);
  else
    ::unsetenv("LD_LIBRARY_PATH");
  const std::string admin = service.Initialise();
  json till = service.SetUpDone(admin, "Till");
  EXPECT_EQ(till["statusMessage"], "Running") << till.dump();
  EXPECT_EQ(test::Get(service.Url("/api/prro/Till/cmd/ServerState"), {{"X-API-KEY", admin}}).Status, 200);
  EXPECT_NE(service.Output().find("LoadLibrary failed for: " + service.Bin() + "lib/libEUSignCP.so\n"),
            std::string::npos)
      << service.Output();
  EXPECT_EQ(service.Output().find("LoadLibrary failed fallback"), std::string::npos);
}

TEST(PrroServiceTest, DeviceWithoutItsLibraryFailsAndRefusesToSign) {
  TFiscalServer server;
  testing::TScratchHome home;
  PrroService service(home, TillSection(server.Port()), false);
  const std::string admin = service.Initialise();
  json till = service.SetUpDone(admin, "Till");
  EXPECT_EQ(till["status"], "Error");
  EXPECT_EQ(till["statusMessage"], "Failed to load EUSignCP library from " + service.Bin() + "lib/");
  test::THttpClientResult reply =
      test::Get(service.Url("/api/prro/Till/cmd/ServerState"), {{"X-API-KEY", admin}});
  EXPECT_EQ(reply.Status, 500);
  EXPECT_EQ(
      reply.Body,
      "{ \"result\" : \"Error\", \"message\" : \"PRRO device Till cannot sign: its set-up has not completed "
      "(see its status)\", \"status_code\" : 500 }");
  EXPECT_EQ(server.Requests().size(), 0u);
  EXPECT_NE(service.Output().find("LoadLibrary failed fallback for: libEUSignCP.so\n"), std::string::npos)
      << service.Output();
}

}  // namespace
}  // namespace kovira
