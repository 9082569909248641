// A fiscal server that fails as real ones do (slow, cut replies, replies too large, 5xx after registering,
// dropped connections, answers that are not JSON, refused connections): how many copies of a document and
// of a query reach it, and what the till is told. A document reaches the server once at most, and a till
// whose document may be registered is told so.
#include <functional>
#include <random>

#include "tests/dunvel/prroexchangefixture.h"

namespace kovira::dunvel {
namespace {

const std::string kDocument =
    "<?xml "
    "version=\"1.0\"?><CHECK><CHECKHEAD><DOCTYPE>0</DOCTYPE><ORDERNUM>31</ORDERNUM></CHECKHEAD></CHECK>";
const std::string kTicket = "<?xml version=\"1.0\"?><TICKET><ORDERTAXNUM>501</ORDERTAXNUM></TICKET>";
const std::string kTicketReply =
    R"({ "ordertaxnum" : "501", "result" : "OK", "message" : "<?xml version=\"1.0\"?><TICKET><ORDERTAXNUM>501</ORDERTAXNUM></TICKET>" })";

// The requests the server received for APath ("/fs/doc", "/fs/cmd").
std::size_t Copies(TFiscalServer& AServer, const std::string& APath) {
  std::size_t count = 0;
  for (const TFiscalRequest& request : AServer.Requests()) count += request.Target == APath ? 1 : 0;
  return count;
}

// A regular expression that matches AText only.
std::string Literal(const std::string& AText) {
  return std::regex_replace(AText, std::regex(R"([\\^$.|?*+()\[\]{}])"), R"(\$&)");
}

// The error reply whose message matches AMessage (a regular expression).
std::string ErrorPattern(const std::string& AMessage, int ACode) {
  return R"(\{ "result" : "Error", "message" : ")" + AMessage + R"(", "status_code" : )" +
         std::to_string(ACode) + R"( \})";
}

std::string RandomBytes(std::size_t ACount) {
  std::mt19937 random(20240611);
  std::string bytes(ACount, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

TEST_F(PrroExchangeTest, FaultyServersGetADocumentOnceAndTheTillHearsItMayBeRegistered) {
  struct TCase {
    std::string Mode;
    std::function<TFiscalReply()> Reply;  // the server's answer to every request
    bool Slow;                            // to the device whose attempts time out after 1 s
    // A document (sent at most once, whatever http_retries allows).
    int DocumentStatus;
    std::string DocumentBody;  // a regular expression
    std::string Remote;
    // A query of the same server (http_retries 2).
    std::size_t QueryCopies;
    int QueryStatus;
    std::string QueryBody;  // a regular expression
  };
  const std::string may = kMayBeRegistered;
  const std::string oversized(16u * 1024 * 1024 + 1, ' ');
  const std::vector<TCase> cases = {
      {"answers after the time-out",
       [] {
         TFiscalReply reply = TFiscalReply::Xml(kTicket);
         reply.DelayMs = 8000;
         return reply;
       },
       true, 504, ErrorPattern("Request Timeout after all retries" + may, 504), "Timeout", 3, 504,
       ErrorPattern("Request Timeout after all retries", 504)},
      {"cuts its reply off",
       [] {
         TFiscalReply reply;
         reply.Raw =
             "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: 300\r\n\r\n" + kTicket;
         return reply;
       },
       false, 500, ErrorPattern("Socket Error after all retries: [^\"]+" + may, 500), "Connection Error", 3,
       500, ErrorPattern("Socket Error after all retries: [^\"]+", 500)},
      {"replies beyond the size cap", [&] { return TFiscalReply::Xml(kTicket + oversized); }, false, 500,
       ErrorPattern("Socket Error after all retries: Reply larger than 16777216 bytes" + may, 500),
       "Connection Error", 3, 500,
       ErrorPattern("Socket Error after all retries: Reply larger than 16777216 bytes", 500)},
      {"follows its reply with trailers without end (8 MiB here), which the HTTP library keeps too",
       [] {
         TFiscalReply reply;
         char size[16];
         std::snprintf(size, sizeof size, "%zx", kTicket.size());
         reply.Raw =
             "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nTransfer-Encoding: chunked\r\n\r\n" +
             std::string(size) + "\r\n" + kTicket + "\r\n0\r\n";
         const std::string trailer = "X-Filler: " + std::string(1000, 'a') + "\r\n";
         while (reply.Raw.size() < (8u << 20)) reply.Raw += trailer;
         reply.Raw += "\r\n";
         return reply;
       },
       false, 500,
       ErrorPattern("Socket Error after all retries: Reply headers larger than 262144 bytes" + may, 500),
       "Connection Error", 3, 500,
       ErrorPattern("Socket Error after all retries: Reply headers larger than 262144 bytes", 500)},
      {"registers, then answers 503",
       [] { return TFiscalReply::Json(R"({"registered":true})", 503, "Service Unavailable"); }, false, 500,
       ErrorPattern("Socket Error after all retries: Service Unavailable" + may, 500), "Connection Error", 3,
       500, ErrorPattern("Socket Error after all retries: Service Unavailable", 500)},
      {"registers, then drops the connection",
       [] {
         TFiscalReply reply;
         reply.Close = true;
         return reply;
       },
       false, 500, ErrorPattern("Socket Error after all retries: [^\"]+" + may, 500), "Connection Error", 3,
       500, ErrorPattern("Socket Error after all retries: [^\"]+", 500)},
      {"answers 200 JSON that is random bytes", [] { return TFiscalReply::Json(RandomBytes(300)); }, false,
       200, ErrorPattern("Could not parse JSON from response" + may, 200), "OK", 1, 200,
       ErrorPattern("Could not parse JSON from response", 200)},
      {"answers 200 JSON that is not UTF-8",
       [] { return TFiscalReply::Json("{\"name\":\"\xcf\xf0\xe8\xe2\xb3\xf2\"}"); }, false, 200,
       ErrorPattern("Could not parse JSON from response" + may, 200), "OK", 1, 200,
       ErrorPattern("Could not parse JSON from response", 200)},
      {"answers 200 JSON that ends at a NUL byte, with bytes that are not UTF-8 behind it",
       [] { return TFiscalReply::Json(std::string("{}\0", 3) + RandomBytes(300)); }, false, 200,
       ErrorPattern("Could not parse JSON from response" + may, 200), "OK", 1, 200,
       ErrorPattern("Could not parse JSON from response", 200)},
      {"answers 200 with no ticket in it", [] { return TFiscalReply::Xml("Service restarted"); }, false, 200,
       ErrorPattern("Could not parse XML ticket from response" + may, 200), "OK", 1, 200,
       ErrorPattern("Could not parse XML ticket from response", 200)},
      {"answers 202 Accepted", [] { return TFiscalReply::Xml("queued", 202, "Accepted"); }, false, 202,
       ErrorPattern(Literal(R"(queued\r\n)") + may, 202), "OK", 1, 202,
       ErrorPattern(Literal(R"(queued\r\n)"), 202)},
      {"refuses the document with 409, in its own words",
       [] { return TFiscalReply::Json(R"({"error":"already registered"})", 409, "Conflict"); }, false, 409,
       ErrorPattern(Literal(R"({\"error\":\"already registered\"}\r\n)"), 409), "Client Error: 409", 1, 409,
       ErrorPattern(Literal(R"({\"error\":\"already registered\"}\r\n)"), 409)},
      {"works", [] { return TFiscalReply::Xml(kTicket); }, false, 200, Literal(kTicketReply), "OK", 1, 200,
       Literal(kTicketReply)},
  };
  std::mutex lock;  // a late attempt of the row before may still be asking for its reply
  std::function<TFiscalReply()> current;
  FServer.SetHandler([&](const TFiscalRequest&) {
    std::function<TFiscalReply()> reply;
    {
      std::lock_guard<std::mutex> guard(lock);
      reply = current;
    }
    return reply();
  });
  // Time enough for 16 MiB to pass through both ends under ThreadSanitizer on a busy two-core machine: only
  // the slow device's cases are about a time-out.
  TPrroWorkerThread* quick = Device({{"http_retries", "2"}, {"timeout_ms", "120000"}}, "Quick");
  TPrroWorkerThread* slow = Device({{"http_retries", "2"}, {"timeout_ms", "1000"}}, "Slow");

  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Mode);
    {
      std::lock_guard<std::mutex> guard(lock);
      current = c.Reply;
    }
    TPrroWorkerThread* device = c.Slow ? slow : quick;
    const std::size_t documentsBefore = Copies(FServer, "/fs/doc");
    const std::size_t queriesBefore = Copies(FServer, "/fs/cmd");

    TPrroResponse document = device->PostDocument(Base64Encode(kDocument));
    // A request that timed out may be taken in by the server a moment after the device gave up on it.
    EXPECT_TRUE(testing::WaitUntil([&] { return Copies(FServer, "/fs/doc") > documentsBefore; }, 10s));
    EXPECT_EQ(Copies(FServer, "/fs/doc") - documentsBefore, 1u) << "one copy of the document, never more";
    EXPECT_EQ(document.StatusCode, c.DocumentStatus);
    EXPECT_TRUE(std::regex_match(document.Body, std::regex(c.DocumentBody))) << document.Body;
    EXPECT_TRUE(nlohmann::json::accept(document.Body)) << "the till gets JSON in UTF-8";
    EXPECT_EQ(Remote(device->Name), c.Remote);

    TPrroResponse query = device->RunFiscalCommand("Check", 4000123456, 17);
    EXPECT_TRUE(
        testing::WaitUntil([&] { return Copies(FServer, "/fs/cmd") - queriesBefore >= c.QueryCopies; }, 10s));
    EXPECT_EQ(Copies(FServer, "/fs/cmd") - queriesBefore, c.QueryCopies) << "a query keeps its retries";
    EXPECT_EQ(query.StatusCode, c.QueryStatus);
    EXPECT_TRUE(std::regex_match(query.Body, std::regex(c.QueryBody))) << query.Body;
    EXPECT_TRUE(nlohmann::json::accept(query.Body)) << "the till gets JSON in UTF-8";
  }
  const std::string log = NewLog();
  EXPECT_NE(
      log.find("[WARN ] Request for device Quick failed with server error 503. Not sent again: the fiscal "
               "server may have registered the document.\r\n"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("[WARN ] Request for device Quick failed with server error 503. Retrying (2/2)...\r\n"),
            std::string::npos)
      << "a query's attempts are logged as before";

  // A server that is down refuses the connection: nothing of the document reached it, so it goes out
  // again as http_retries allows, and arrives once when the server comes up in the meantime.
  TFiscalServer down(nullptr, TFiscalServer::TStart::Refusing);
  TPrroWorkerThread* device =
      Device({{"fiscal_port", std::to_string(down.Port())}, {"http_retries", "2"}}, "Down");
  TPrroResponse reply = device->PostDocument(Base64Encode(kDocument));
  EXPECT_EQ(reply.StatusCode, 500);
  EXPECT_TRUE(
      std::regex_match(reply.Body, std::regex(ErrorPattern("Socket Error after all retries: [^\";]+", 500))))
      << "nothing arrived, so nothing can be registered: " << reply.Body;
  EXPECT_EQ(CountOf(NewLog(), "[WARN ] Request for device Down failed with socket error: "), 3);
  EXPECT_EQ(Remote("Down"), "Connection Error");

  TFiscalServer later([](const TFiscalRequest&) { return TFiscalReply::Xml(kTicket); },
                      TFiscalServer::TStart::Refusing);
  device = Device({{"fiscal_port", std::to_string(later.Port())},
                   {"http_retries", "100"},
                   {"http_retry_delay_ms", "100"}},
                  "Later");
  auto posted = std::async(std::launch::async, [&] { return device->PostDocument(Base64Encode(kDocument)); });
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return CountOf(NewLog(), "[WARN ] Request for device Later failed with socket error: ") >= 1; },
      10s));
  later.Listen();
  ASSERT_EQ(posted.wait_for(30s), std::future_status::ready);
  reply = posted.get();
  EXPECT_EQ(reply.StatusCode, 200);
  EXPECT_EQ(reply.Body, kTicketReply);
  EXPECT_EQ(later.Requests().size(), 1u);
}

// A connection kept alive from a query may have been closed by the server meanwhile; the HTTP library then
// sends the request again on a new connection by itself. A document never rides such a connection.
TEST_F(PrroExchangeTest, ADocumentGoesOutOnAConnectionOfItsOwn) {
  FServer.SetHandler([](const TFiscalRequest& ARequest) {
    if (ARequest.Target == "/fs/cmd") {
      TFiscalReply reply = TFiscalReply::Json("{}");
      reply.KeepAlive = true;
      return reply;
    }
    // Registers the document, then the connection breaks before the answer.
    TFiscalReply reply;
    reply.Close = true;
    return reply;
  });
  TPrroWorkerThread* device = Device({{"http_retries", "2"}});
  ASSERT_EQ(device->RunFiscalCommand("ServerState", 0, 0).StatusCode, 200);
  TPrroResponse reply = device->PostDocument(Base64Encode(kDocument));
  EXPECT_EQ(reply.StatusCode, 500);
  EXPECT_TRUE(reply.Body.ends_with(kMayBeRegistered + "\", \"status_code\" : 500 }")) << reply.Body;
  std::vector<TFiscalRequest> requests = FServer.Requests();
  ASSERT_EQ(requests.size(), 2u) << "the query, and one copy of the document";
  EXPECT_NE(requests[1].Connection, requests[0].Connection);

  // Queries still share a kept-alive connection.
  FServer.SetHandler([](const TFiscalRequest&) {
    TFiscalReply reply = TFiscalReply::Json("{}");
    reply.KeepAlive = true;
    return reply;
  });
  ASSERT_EQ(device->RunFiscalCommand("ServerState", 0, 0).StatusCode, 200);
  ASSERT_EQ(device->RunFiscalCommand("ServerState", 0, 0).StatusCode, 200);
  requests = FServer.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[3].Connection, requests[2].Connection);
}

}  // namespace
}  // namespace kovira::dunvel
