// dunvel run as an operator would, with the stand-in signature library beside it: its PRRO routes sign and
// post commands and documents to a fiscal server of the test's on loopback and pass the replies back.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "framework/base64.h"
#include "tests/support/childprocess.h"
#include "tests/support/dunvelservice.h"
#include "tests/support/fiscalserver.h"
#include "tests/support/httpclient.h"
#include "tests/support/scratchhome.h"
#include "tests/support/signaturestub.h"

namespace kovira {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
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
