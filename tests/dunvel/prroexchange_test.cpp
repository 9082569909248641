// The PRRO fiscal exchange against a real HTTP fiscal server on 127.0.0.1, with the stand-in signature
// library signing: the commands and documents sent, the replies passed back and what they leave in the log.
#include "tests/dunvel/prroexchangefixture.h"

namespace kovira::dunvel {
namespace {

TEST_F(PrroExchangeTest, EachCommandIsSentAsItsJsonTextSignedAndCompressed) {
  FServer.SetHandler([](const TFiscalRequest&) { return TFiscalReply::Json("{\"Status\":\"ok\"}"); });
  TPrroWorkerThread* device = Device();
  struct TCase {
    std::string Command;
    int64_t Fn;
    int64_t DocId;
    std::string Json;
  };
  const std::vector<TCase> cases = {
      {"ServerState", 0, 0, R"({ "Command" : "ServerState" })"},
      {"serverstate", 5, 6, R"({ "Command" : "serverstate" })"},
      {"LastShiftTotals", 4000123456, 0, R"({ "Command" : "LastShiftTotals", "NumFiscal" : "4000123456" })"},
      {"TransactionsRegistrarState", -7, 0,
       R"({ "Command" : "TransactionsRegistrarState", "NumFiscal" : "-7" })"},
      {"Check", 123, 17,
       R"({ "Command" : "Check", "RegistrarNumFiscal" : "123", "NumFiscal" : "17", "Original" : true })"},
      {"Documents", 9223372036854775807, 0,
       R"({ "Command" : "Documents", "NumFiscal" : "9223372036854775807", "OpenShiftFiscalNum" : "0" })"},
      {"ZRep", 123, 17,
       R"({ "Command" : "ZRep", "RegistrarNumFiscal" : "123", "NumFiscal" : "17", "Original" : "true" })"},
  };
  for (const TCase& c : cases) {
    TPrroResponse reply = device->RunFiscalCommand(c.Command, c.Fn, c.DocId);
    EXPECT_EQ(reply.StatusCode, 200) << c.Command;
    EXPECT_EQ(reply.Body, "{\"Status\":\"ok\"}\r\n") << "a JSON reply is passed on as its text";
  }
  std::vector<TFiscalRequest> requests = FServer.Requests();
  ASSERT_EQ(requests.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].Command);
    const TFiscalRequest& r = requests[i];
    EXPECT_EQ(r.Method, "POST");
    EXPECT_EQ(r.Target, "/fs/cmd");
    EXPECT_EQ(r.Header("Content-Encoding"), "gzip");
    EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
    ASSERT_TRUE(r.Decoded) << "a zlib stream around the signed data";
    EXPECT_EQ(static_cast<unsigned char>(r.Body[0]), 0x78) << "zlib header, not gzip";
    EXPECT_EQ(r.Signer, "Test Cashier");
    EXPECT_EQ(r.Payload, cases[i].Json);
  }
  EXPECT_EQ(Status("Till").TotalEvents, static_cast<int>(cases.size()));
  EXPECT_EQ(Remote(), "OK");
  EXPECT_EQ(CountOf(NewLog(), "[INFO ] Device Till received response code: 200\r\n"),
            static_cast<int>(cases.size()));
}

TEST_F(PrroExchangeTest, ShiftsAndUnknownCommands) {
  std::string shifts = TPrroWorkerThread::BuildCommand("Shifts", 12, 0);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(shifts, m,
                               std::regex(R"re(\{ "Command" : "Shifts", "NumFiscal" : "12", )re"
                                          R"re("From" : "(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)", )re"
                                          R"re("To" : "(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)" \})re")))
      << shifts;
  std::tm from{}, to{};
  strptime(m[1].str().c_str(), "%Y-%m-%dT%H:%M:%S", &from);
  strptime(m[2].str().c_str(), "%Y-%m-%dT%H:%M:%S", &to);
  from.tm_isdst = to.tm_isdst = -1;
  double hours = std::difftime(std::mktime(&to), std::mktime(&from)) / 3600;
  EXPECT_NEAR(hours, 72, 1.01) << "three days back from now";

  TPrroWorkerThread* device = Device();
  TPrroResponse reply = device->RunFiscalCommand("Restart", 1, 2);
  EXPECT_EQ(reply.StatusCode, 500);
  EXPECT_EQ(reply.Body, ErrorBody("Unknown command: Restart", 500));
  EXPECT_EQ(FServer.Requests().size(), 0u);
  EXPECT_EQ(Status("Till").StatusMessage, "Running") << "the remote status is not touched";
  EXPECT_EQ(Status("Till").TotalEvents, 1);
  EXPECT_NE(NewLog().find("[WARN ] Generating error response for Till: 500 - Unknown command: Restart\r\n"),
            std::string::npos);
}

TEST_F(PrroExchangeTest, DocumentsAreSentIn1251AndTheirTicketsComeBack) {
  const std::string ticketHead = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>";
  struct TCase {
    std::string Title;
    TFiscalReply Reply;
    int Status;
    std::string Body;
  };
  const std::vector<TCase> cases = {
      {"ticket with tax number; Cyrillic bytes dropped",
       TFiscalReply::Xml(
           "garbage\x01\xff" + ticketHead +
           "<TICKET><ORDERTAXNUM>40012345</ORDERTAXNUM><NAME>\xd5\xeb\xb3\xe1 Bread</NAME></TICKET>trailer"),
       200,
       R"({ "ordertaxnum" : "40012345", "result" : "OK", "message" : "<?xml version=\"1.0\" encoding=\"windows-1251\"?><TICKET><ORDERTAXNUM>40012345</ORDERTAXNUM><NAME> Bread</NAME></TICKET>" })"},
      {"Z report without tax number",
       TFiscalReply::Xml(ticketHead + "\r\n<ZREP>\r\n<SUM>1.00</SUM>\r\n</ZREP>\r\n"), 200,
       R"({ "ordertaxnum" : null, "result" : "OK", "message" : "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n<ZREP>\r\n<SUM>1.00</SUM>\r\n</ZREP>" })"},
      {"closing tag before the declaration", TFiscalReply::Xml("</CHECK>" + ticketHead + "<CHECK/>"), 200,
       R"({ "ordertaxnum" : null, "result" : "OK", "message" : "" })"},
      {"unreadable", TFiscalReply::Xml("Service restarted"), 200,
       ErrorBody("Could not parse XML ticket from response" + kMayBeRegistered, 200)},
  };
  FServer.SetHandler([&](const TFiscalRequest& ARequest) {
    for (const TCase& c : cases)
      if (ARequest.Text.find(c.Title) != std::string::npos) return c.Reply;
    return TFiscalReply::Json("{}", 500, "Unexpected");
  });
  TPrroWorkerThread* device = Device();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Title);
    std::string xml = "<?xml version=\"1.0\"?><CHECK><ORDERNUM>17</ORDERNUM><NOTE>" + c.Title +
                      "</NOTE><NAME>Хліб 🍞 №1</NAME></CHECK>";
    TPrroResponse reply = device->PostDocument(Base64Encode(xml));
    EXPECT_EQ(reply.StatusCode, c.Status);
    EXPECT_EQ(reply.Body, c.Body);
  }
  std::vector<TFiscalRequest> requests = FServer.Requests();
  ASSERT_EQ(requests.size(), cases.size());
  EXPECT_EQ(requests[0].Target, "/fs/doc");
  EXPECT_NE(requests[0].Payload.find("<NAME>\xd5\xeb\xb3\xe1  \xb9\x31</NAME>"), std::string::npos)
      << "code page 1251, with what it cannot hold dropped";
  std::string log = NewLog();
  EXPECT_EQ(CountOf(log, "[INFO ] Posting document 17 via device Till\r\n"), 4);
  EXPECT_NE(log.find("[INFO ] Received document with tax number 40012345 from device Till\r\n"),
            std::string::npos);

  // Line breaks and blanks in the Base64 text are skipped; a document without an order number is posted
  // without saying so.
  std::string plain = Base64Encode("<?xml version=\"1.0\"?><CHECK>unreadable</CHECK>");
  device->PostDocument(plain.substr(0, 10) + "\r\n " + plain.substr(10));
  ASSERT_EQ(FServer.Requests().size(), cases.size() + 1);
  EXPECT_EQ(FServer.Requests().back().Payload, "<?xml version=\"1.0\"?><CHECK>unreadable</CHECK>");
  EXPECT_EQ(CountOf(NewLog(), "Posting document"), 4);
}

// The order number comes from the till's document, the tax number and error texts from the fiscal server:
// none of them may start a log line of its own or put bytes into the log that are not UTF-8.
TEST_F(PrroExchangeTest, TextsFromOutsideStayOnTheirOwnLogLine) {
  const std::string forged = "\r\n2026-01-01 00:00:00.000 [ERROR] forged";
  FServer.SetHandler([&](const TFiscalRequest& ARequest) {
    if (ARequest.Target == "/fs/doc")
      return TFiscalReply::Xml("<?xml version=\"1.0\"?><TICKET><ORDERTAXNUM>77" + forged +
                               "</ORDERTAXNUM></TICKET>");
    return TFiscalReply::Json("\xCF\xEE\xEC\xE8\xEB\xEA\xE0 \x1B[31m" + forged, 400, "Bad Request");
  });
  TPrroWorkerThread* device = Device();
  TPrroResponse document = device->PostDocument(
      Base64Encode("<?xml version=\"1.0\"?><CHECK><ORDERNUM>12" + forged + "</ORDERNUM></CHECK>"));
  EXPECT_EQ(document.StatusCode, 200);
  EXPECT_NE(document.Body.find(R"("ordertaxnum" : "77\r\n2026-01-01)"), std::string::npos)
      << "the reply itself carries the value as it came: " << document.Body;
  EXPECT_EQ(device->RunFiscalCommand("ServerState", 0, 0).StatusCode, 400);

  const std::string log = NewLog();
  EXPECT_EQ(log.find("\r\n2026-01-01 00:00:00.000 [ERROR] forged"), std::string::npos) << log;
  EXPECT_NE(log.find("[INFO ] Posting document 12\\r\\n2026-01-01 00:00:00.000 [ERROR] forged via "
                     "device Till\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[INFO ] Received document with tax number 77\\r\\n2026-01-01"), std::string::npos);
  EXPECT_NE(log.find("[WARN ] Generating error response for Till: 400 - \\xCF\\xEE\\xEC\\xE8\\xEB\\xEA\\xE0 "
                     "\\x1B[31m\\r\\n2026-01-01 00:00:00.000 [ERROR] forged\\r\\n\r\n"),
            std::string::npos)
      << log;
}

TEST_F(PrroExchangeTest, ReplyBodiesBecomeLinesAndOtherCodesBecomeErrorReplies) {
  struct TCase {
    TFiscalReply Reply;
    int Status;
    std::string Body;
    std::string Remote;
  };
  auto raw = [](const std::string& AText) {
    TFiscalReply reply;
    reply.Raw = AText;
    return reply;
  };
  const std::vector<TCase> cases = {
      {TFiscalReply::Json("\xEF\xBB\xBF{\"a\":1,\n\"b\":[2,\r3],\r\n\"c\":\"\xD0\x9F\"}\r\n\n"), 200,
       "{\"a\":1,\r\n\"b\":[2,\r\n3],\r\n\"c\":\"\xD0\x9F\"}\r\n\r\n", "OK"},
      {TFiscalReply::Json("\"no line break\""), 200, "\"no line break\"\r\n", "OK"},
      // Passed on only as one JSON value in UTF-8: the till reads the answer as JSON.
      {TFiscalReply::Json("{\"a\":1}\n{\"b\":2}"), 200, ErrorBody("Could not parse JSON from response", 200),
       "OK"},
      {TFiscalReply::Json("no line break"), 200, ErrorBody("Could not parse JSON from response", 200), "OK"},
      {TFiscalReply::Json("{\"name\":\"\xcf\xf0\xe8\"}"), 200,
       ErrorBody("Could not parse JSON from response", 200), "OK"},
      {TFiscalReply::Json("", 201, "Created"), 201, ErrorBody("Created\\r\\n", 201), "OK"},
      {TFiscalReply::Json("{\"error\":\"no \\\"register\\\"\"}\n", 404, "Not Found"), 404,
       ErrorBody("{\\\"error\\\":\\\"no \\\\\\\"register\\\\\\\"\\\"}\\r\\n", 404), "Client Error: 404"},
      {TFiscalReply::Json("bad\tsignature", 400, "Bad Request"), 400, ErrorBody("bad\\tsignature\\r\\n", 400),
       "Client Error: 400"},
      {raw("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"),
       302, ErrorBody("Found\\r\\n", 302), "Client Error: 302"},
      {raw("HTTP/1.1 600 Odd\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"), 600,
       ErrorBody("Odd\\r\\n", 600), "Client Error: 600"},
  };
  std::atomic<std::size_t> next{0};
  FServer.SetHandler([&](const TFiscalRequest&) { return cases[next++].Reply; });
  TPrroWorkerThread* device = Device({{"http_retries", "3"}});
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Body);
    TPrroResponse reply = device->RunFiscalCommand("ServerState", 0, 0);
    EXPECT_EQ(reply.StatusCode, c.Status);
    EXPECT_EQ(reply.Body, c.Body);
    EXPECT_EQ(Remote(), c.Remote);
  }
  EXPECT_EQ(FServer.Requests().size(), cases.size()) << "neither 2xx nor client errors are retried";
}

TEST_F(PrroExchangeTest, GzipRepliesAreInflatedHeaderFieldsIncluded) {
  const std::string body = "{\"Status\":\"gzipped\"}";
  struct TCase {
    std::string Encoding;
    std::string Body;
    int Status;
    std::string Reply;
    std::string Remote;
  };
  std::string truncated = TFiscalServer::Gzip(body);
  truncated.resize(truncated.size() / 2);
  const std::vector<TCase> cases = {
      {"gzip", TFiscalServer::Gzip(body), 200, body + "\r\n", "OK"},
      {" GZIP ", TFiscalServer::Gzip(body), 200, body + "\r\n", "OK"},
      {"gzip", TFiscalServer::Gzip(body, "reply.json"), 200, body + "\r\n", "OK"},
      {"gzip", TFiscalServer::Gzip("{\"Status\":") + TFiscalServer::Gzip("\n\"gzipped\"}"), 200,
       "{\"Status\":\r\n\"gzipped\"}\r\n", "OK"},
      {"identity", body, 200, body + "\r\n", "OK"},
      {"gzip", "plain text, not compressed", 500,
       ErrorBody("Decompression error: incorrect header check", 500), "Decompression Error"},
      {"gzip", truncated, 500, ErrorBody("Decompression error: unexpected end of compressed data", 500),
       "Decompression Error"},
  };
  std::atomic<std::size_t> next{0};
  FServer.SetHandler([&](const TFiscalRequest&) {
    const TCase& c = cases[next++];
    TFiscalReply reply = TFiscalReply::Json(c.Body);
    reply.Headers.push_back("Content-Encoding:" + c.Encoding);
    return reply;
  });
  TPrroWorkerThread* device = Device();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Reply);
    TPrroResponse reply = device->RunFiscalCommand("ServerState", 0, 0);
    EXPECT_EQ(reply.StatusCode, c.Status);
    EXPECT_EQ(reply.Body, c.Reply);
    EXPECT_EQ(Remote(), c.Remote);
  }
}

// An error reply is quoted to the till in part, however long its text or what its body inflates to, and
// inflating never holds more than the part quoted; a 200 is passed on whole, up to the reply's limit.
TEST_F(PrroExchangeTest, ErrorRepliesAreQuotedInPartAndRepliesInflateOnlyToTheirLimit) {
  const std::size_t quoted = TPrroWorkerThread::kQuotedReplyBytes;
  const std::size_t limit = TPrroWorkerThread::kMaxReplyBytes;
  const auto repeated = [](const std::string& APiece, std::size_t ATimes) {
    std::string text;
    for (std::size_t i = 0; i < ATimes; ++i) text += APiece;
    return text;
  };
  const auto gzipped = [](TFiscalReply AReply) {
    AReply.Body = TFiscalServer::Gzip(AReply.Body);
    AReply.Headers.push_back("Content-Encoding: gzip");
    return AReply;
  };
  const std::string bigJson = "[\"" + std::string(limit - 5, 'x') + "\"]";
  struct TCase {
    const char* Title;
    TFiscalReply Reply;
    int Status;
    std::string Body;
  };
  const std::vector<TCase> cases = {
      {"a short error reply whole", TFiscalReply::Json(std::string(quoted - 2, 'e'), 400, "Bad Request"), 400,
       ErrorBody(std::string(quoted - 2, 'e') + "\\r\\n", 400)},
      {"a long one cut", TFiscalReply::Json(std::string(quoted + 100, 'e'), 404, "Not Found"), 404,
       ErrorBody(std::string(quoted, 'e') + "...(+102 bytes)", 404)},
      {"cut before a character, never inside it",
       TFiscalReply::Json(std::string(quoted - 1, 'e') + "Помилка", 400, "Bad Request"), 400,
       ErrorBody(std::string(quoted - 1, 'e') + "...(+16 bytes)", 400)},
      {"line ends counted as the text has them",
       gzipped(TFiscalReply::Json(std::string(limit, '\n'), 400, "Bad Request")), 400,
       ErrorBody(repeated("\\r\\n", quoted / 2) + "...(+" + std::to_string(2 * limit - quoted) + " bytes)",
                 400)},
      {"a 2xx other than 200 is quoted too",
       gzipped(TFiscalReply::Json(std::string(limit, 'a'), 202, "Accepted")), 202,
       ErrorBody(std::string(quoted, 'a') + "...(+" + std::to_string(limit + 2 - quoted) + " bytes)", 202)},
      {"a reply that inflates beyond the limit",
       gzipped(TFiscalReply::Json(std::string(limit + 1, '\n'), 400, "Bad Request")), 500,
       ErrorBody("Decompression error: reply inflates to more than " + std::to_string(limit) + " bytes",
                 500)},
      {"also as a 200", gzipped(TFiscalReply::Json(std::string(limit + 1, ' '))), 500,
       ErrorBody("Decompression error: reply inflates to more than " + std::to_string(limit) + " bytes",
                 500)},
      {"a 200 up to the limit is passed on whole", gzipped(TFiscalReply::Json(bigJson)), 200,
       bigJson + "\r\n"},
  };
  std::atomic<std::size_t> next{0};
  FServer.SetHandler([&](const TFiscalRequest&) { return cases[next++].Reply; });
  TPrroWorkerThread* device = Device();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Title);
    TPrroResponse reply = device->RunFiscalCommand("ServerState", 0, 0);
    EXPECT_EQ(reply.StatusCode, c.Status);
    EXPECT_EQ(reply.Body.size(), c.Body.size());
    EXPECT_TRUE(reply.Body == c.Body) << reply.Body.substr(0, 200) << "...";
  }

  // A 5xx's reason text, quoted when every attempt failed, is cut the same way.
  TFiscalReply unavailable = TFiscalReply::Json("", 503, std::string(quoted + 10, 'r'));
  FServer.SetHandler([&](const TFiscalRequest&) { return unavailable; });
  TPrroResponse reply = device->RunFiscalCommand("ServerState", 0, 0);
  EXPECT_EQ(reply.Body,
            ErrorBody("Socket Error after all retries: " + std::string(quoted, 'r') + "...(+10 bytes)", 500));
}

TEST_F(PrroExchangeTest, TextsFromTheClientAndTheServerCannotBreakLogLines) {
  const std::string forged = "\r\n2024-01-01 00:00:00.000 [ERROR] forged";
  FServer.SetHandler([&](const TFiscalRequest& ARequest) {
    if (ARequest.Text.find("<NOTE>ticket</NOTE>") != std::string::npos)
      return TFiscalReply::Xml("<?xml version=\"1.0\"?><TICKET><ORDERTAXNUM>77" + forged +
                               "</ORDERTAXNUM></TICKET>");
    return TFiscalReply::Json("no such registrar" + forged + "\n", 404, "Not Found");
  });
  TPrroWorkerThread* device = Device();
  for (const char* note : {"ticket", "refused"})
    device->PostDocument(
        Base64Encode("<CHECK><ORDERNUM>42" + forged + "</ORDERNUM><NOTE>" + note + "</NOTE></CHECK>"));

  const std::string log = NewLog();
  EXPECT_EQ(log.find("\r\n2024-01-01"), std::string::npos) << log;
  const std::string escaped = "\\r\\n2024-01-01 00:00:00.000 [ERROR] forged";
  for (const std::string& line :
       {"[INFO ] Posting document 42" + escaped + " via device Till\r\n",
        "[INFO ] Received document with tax number 77" + escaped + " from device Till\r\n",
        "[WARN ] Generating error response for Till: 404 - no such registrar" + escaped + "\\r\\n\r\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << " in " << log;
}

TEST_F(PrroExchangeTest, ErrorRepliesEscapeWhateverTheyCarry) {
  TPrroWorkerThread* device = Device();
  TPrroResponse reply = device->MakeErrorResponse("a \"quoted\" \\ path/with\x01 and \xff byte", 418);
  EXPECT_EQ(reply.StatusCode, 418);
  EXPECT_EQ(reply.Body, ErrorBody("a \\\"quoted\\\" \\\\ path/with\\u0001 and \xEF\xBF\xBD byte", 418));
  EXPECT_TRUE(nlohmann::json::accept(reply.Body));
}

}  // namespace
}  // namespace kovira::dunvel
