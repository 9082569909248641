// dunvel's API over real HTTP on loopback: the route list, and the device routes on a real registry holding
// small devices of each kind.
#include "tests/dunvel/threadapifixture.h"
#include "tests/support/sanitized.h"

namespace kovira {
namespace {

// Both languages must give the same routes in the same order. Only the descriptions differ, and
// they are picked by the Accept-Language header that Call sends alongside the token.
TEST_F(DunvelApiTest, RouteListInOrderInBothLanguages) {
  std::string admin = Initialise();
  // With no Accept-Language header the list comes back in English, as the check at index 9 below
  // expects.
  json english = json::parse(Call("GET", "/api/list", admin).Body);
  json ukrainian =
      json::parse(Call("GET", "/api/list", admin, "", {{"Accept-Language", "uk-UA,uk;q=0.9"}}).Body);
  // This is the order the list must keep. Index 9 is the scanner status route and index 17 is the
  // print route, which the two description checks after the loop rely on.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"GET", "/api/list"},
      {"GET", "/api/status"},
      {"GET", "/api/openapi.json"},
      {"POST", "/api/admin/upgrade"},
      {"GET", "/api/admin/config"},
      {"GET", "/api/admin/initialise"},
      {"GET", "/api/admin/tokens"},
      {"POST", "/api/admin/tokens"},
      {"DELETE", "/api/admin/token/{token}"},
      {"GET", "/api/scaner/{DeviceName}/status"},
      {"GET", "/api/prro/{DeviceName}/cmd/ServerState"},
      {"GET", "/api/prro/{DeviceName}/cmd/LastShiftTotals/{fn}"},
      {"GET", "/api/prro/{DeviceName}/cmd/TransactionsRegistrarState/{fn}"},
      {"GET", "/api/prro/{DeviceName}/cmd/Check/{fn}/{docid}"},
      {"GET", "/api/prro/{DeviceName}/cmd/Documents/{fn}/{docid}"},
      {"GET", "/api/prro/{DeviceName}/cmd/ZRep/{fn}/{docid}"},
      {"POST", "/api/prro/{DeviceName}/doc"},
      {"POST", "/api/printer/{DeviceName}/print"},
      {"GET", "/api/scales/{DeviceName}/weight"},
  };
  // These are ASSERTs rather than EXPECTs because the indexed loop below would read past the end
  // of a shorter list.
  ASSERT_EQ(english.size(), expected.size());
  ASSERT_EQ(ukrainian.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(english[i]["method"], expected[i].first);
    EXPECT_EQ(english[i]["endpoint"], expected[i].second);
    EXPECT_EQ(ukrainian[i]["endpoint"], expected[i].second);
    EXPECT_NE(english[i]["description"], ukrainian[i]["description"]) << "every route has a Ukrainian text";
  }
  EXPECT_EQ(english[9]["description"], "Get the status of a scaner");
  EXPECT_EQ(ukrainian[17]["description"], "Надіслати завдання на друк до принтера");
}

// ---- devices ----

TEST_F(DunvelApiTest, EachGroupFindsItsDeviceByExactNameAndKind) {
  // Each route group is tried with a worker token. Its own device answers 200, a name not
  // registered as written answers 404 with the group's text, a device of another kind answers 400,
  // a query string leaves no route matched, and no token gives 401.
  std::string token = MakeToken(Initialise(), "worker");
  // One row per route group. Before and After wrap the device name, so each request path is Before
  // + name + After, for example "/api/scaner/" + "Scan1" + "/status".
  struct TGroup {
    const char* Method;
    std::string Before;  // path up to the device name
    std::string After;
    std::string Body;
    std::string OfKind;  // a registered device of this group's kind
    std::string Other;   // a registered device of another kind
    // The exact body of the 404 for a name that is not registered.
    std::string NotFound;
    // The exact body of the 400 for a device of the wrong kind.
    std::string IsNot;
  };
  // A print body whose content is the Base64 of an empty object, so the printer group's one 200
  // call queues one job.
  const std::string print = json{{"content", Base64("{}")}}.dump();
  const TGroup groups[] = {
      {"GET", "/api/scaner/", "/status", "", "Scan1", "Scales", R"({"error":"Scanner device not found"})",
       R"({"error":"Device is not a scanner"})"},
      {"GET", "/api/prro/", "/cmd/ServerState", "", "Till", "Front", R"({"error":"PRRO device not found"})",
       R"({"error":"Device is not a PRRO worker"})"},
      {"POST", "/api/prro/", "/doc", R"({"xmlcontent":"PERPQz4="})", "Till", "Scan1",
       R"({"error":"PRRO device not found"})", R"({"error":"Device is not a PRRO worker"})"},
      {"POST", "/api/printer/", "/print", print, "Front", "Till", R"({"error":"Printer device not found"})",
       R"({"error":"Device is not a printer"})"},
      {"GET", "/api/scales/", "/weight", "", "Scales", "Scan1", R"({"error":"Scales device not found"})",
       R"({"error":"Device is not a scale"})"},
  };
  for (const TGroup& g : groups) {
    SCOPED_TRACE(g.Before + g.After);
    EXPECT_EQ(Call(g.Method, g.Before + g.OfKind + g.After, token, g.Body).Status, 200);
    // These names are absent as written. The lower-case name shows the lookup compares case, and
    // "Back%20Office" shows the percent-encoded path is not matched to the registered "Back
    // Office" printer, which for the printer group would otherwise have answered 200.
    for (const std::string& missing :
         {std::string("Nowhere"), LowerCase(g.OfKind), std::string("Back%20Office")}) {
      THttpClientResult reply = Call(g.Method, g.Before + missing + g.After, token, g.Body);
      EXPECT_EQ(reply.Status, 404) << missing;
      EXPECT_EQ(reply.Body, g.NotFound) << missing;
    }
    // Other names a registered device of another kind, so the group finds it and refuses it by
    // kind with 400 rather than 404.
    THttpClientResult other = Call(g.Method, g.Before + g.Other + g.After, token, g.Body);
    EXPECT_EQ(other.Status, 400);
    EXPECT_EQ(other.Body, g.IsNot);
    // A query string leaves no route matched, even on the right device.
    EXPECT_EQ(Call(g.Method, g.Before + g.OfKind + g.After + "?x=1", token, g.Body).Body, kUnknownEndpoint);
    // An empty token sends no X-API-KEY header at all (see Call), which gives 401.
    EXPECT_EQ(Call(g.Method, g.Before + g.OfKind + g.After, "", g.Body).Status, 401);
  }
  // Only the printer group's first call reaches Front. Every other call naming Front is refused by
  // kind, route or token, and the spaced printer is never reached because its encoded name was not
  // matched.
  EXPECT_EQ(FPrinter.Jobs().size(), 1u);
  EXPECT_TRUE(FSpacedPrinter.Jobs().empty());
}

TEST_F(DunvelApiTest, ScannerStatusShowsTheDeviceAsItDescribesItself) {
  // A probationer may read scanner status. The body is the device as configured in the fixture:
  // name, type, subtype and the MakeDeviceConfig properties in that order, then clientConnected.
  std::string token = MakeToken(Initialise(), "probationer");
  THttpClientResult reply = Call("GET", "/api/scaner/Scan1/status", token);
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.ContentType, "application/json");
  EXPECT_EQ(
      reply.Body,
      R"({"name":"Scan1","type":"scaner","subtype":"serial","properties":{"port":"9100","device":"/dev/ttyS3"},)"
      R"("clientConnected":false})");
}

TEST_F(DunvelApiTest, FiscalCommandsPassTheirNumbersAndTheRegistersReply) {
  // The numbers in a fiscal command's path reach the register as one TFiscalCall. It holds the
  // command, both numbers (0 where the route has no such segment) and an empty document.
  std::string token = MakeToken(Initialise(), "worker");
  struct TCase {
    std::string Tail;
    TFiscalCall Call;
  };
  // "007" reads as 7. 9223372036854775807, the largest signed 64-bit value, passes as is, while
  // one more, or the 20-digit number, reaches the register as 0. Leading zeros of any length, as
  // in the 23-digit docid, still read as 1.
  const TCase cases[] = {
      {"ServerState", {"ServerState", 0, 0, ""}},
      {"LastShiftTotals/4000123456", {"LastShiftTotals", 4000123456, 0, ""}},
      {"TransactionsRegistrarState/007", {"TransactionsRegistrarState", 7, 0, ""}},
      {"Check/9223372036854775807/15", {"Check", 9223372036854775807, 15, ""}},
      {"Documents/9223372036854775808/2", {"Documents", 0, 2, ""}},
      {"ZRep/12345678901234567890/00000000000000000000001", {"ZRep", 0, 1, ""}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Tail);
    THttpClientResult reply = Call("GET", "/api/prro/Till/cmd/" + c.Tail, token);
    EXPECT_EQ(reply.Status, 200);
    EXPECT_EQ(reply.Body, R"({"ok":true})");
    // TakeCalls drains what the test register recorded, so each case compares only its own call.
    EXPECT_EQ(FPrro.TakeCalls(), std::vector<TFiscalCall>{c.Call});
  }
  // A sign, a trailing letter, a missing or extra segment, or a command name in the wrong case
  // matches no route.
  for (const char* bad :
       {"LastShiftTotals/-1", "LastShiftTotals/1x", "Check/1", "ServerState/1", "serverstate"})
    EXPECT_EQ(Call("GET", std::string("/api/prro/Till/cmd/") + bad, token).Body, kUnknownEndpoint) << bad;

  // Whatever the fiscal exchange answered goes to the client unchanged.
  FPrro.SetReply({"{\"error\":\"Fiscal server unavailable\",\"details\":\"\xd0\x9f\"}", 503});
  THttpClientResult failed = Call("GET", "/api/prro/Till/cmd/ServerState", token);
  // The status, the body byte for byte (including its non-ASCII bytes) and the JSON content type
  // all reach the client as the register gave them.
  EXPECT_EQ(failed.Status, 503);
  EXPECT_EQ(failed.Body, "{\"error\":\"Fiscal server unavailable\",\"details\":\"\xd0\x9f\"}");
  EXPECT_EQ(failed.ContentType, "application/json");
}

TEST_F(DunvelApiTest, ProbationersGetNoZReportAndSendOnlyDocumentsOfType100) {
  // Refusals answer 403 with kUnauthorized and record no register call. Workers and the
  // administrator are not held to the probationer's limits.
  std::string admin = Initialise();
  std::string worker = MakeToken(admin, "worker");
  std::string probationer = MakeToken(admin, "probationer");

  // "Nowhere" is not registered, yet it also gets 403 rather than 404: the role is checked before
  // the device is looked up.
  for (const char* device : {"Till", "Nowhere"}) {
    THttpClientResult reply = Call("GET", std::string("/api/prro/") + device + "/cmd/ZRep/1/2", probationer);
    EXPECT_EQ(reply.Status, 403) << device << ": refused before the lookup";
    EXPECT_EQ(reply.Body, kUnauthorized);
  }
  EXPECT_TRUE(FPrro.TakeCalls().empty());
  EXPECT_EQ(Call("GET", "/api/prro/Till/cmd/ZRep/1/2", worker).Status, 200);
  // Drains the worker's ZRep call so the document cases below start from an empty record.
  FPrro.TakeCalls();

  // Line breaks inside the Base64 text are skipped when it is searched, and reach the register unchanged.
  std::string sale = Base64("<CHECK><CHECKHEAD><DOCTYPE>100</DOCTYPE></CHECKHEAD></CHECK>");
  sale.insert(20, "\r\n");
  const std::string refund = Base64("<CHECK><CHECKHEAD><DOCTYPE>101</DOCTYPE></CHECKHEAD></CHECK>");
  struct TCase {
    std::string Token;
    std::string Document;
    long Status;
  };
  // A sale dressed up as type 100: only the head's own element counts, read as the fiscal server reads it.
  const std::string commented =
      Base64("<CHECK><CHECKHEAD><DOCTYPE>0</DOCTYPE><!-- <DOCTYPE>100</DOCTYPE> --></CHECKHEAD></CHECK>");
  const std::string inText = Base64(
      "<CHECK><CHECKHEAD><DOCTYPE>0</DOCTYPE></CHECKHEAD><N><![CDATA[<DOCTYPE>100"
      "</DOCTYPE>]]></N></CHECK>");
  const std::string twice =
      Base64("<CHECK><CHECKHEAD><DOCTYPE>100</DOCTYPE><DOCTYPE>0</DOCTYPE></CHECKHEAD></CHECK>");
  // For a probationer, only a DOCTYPE of 100 that is the CHECKHEAD's single DOCTYPE passes.
  // Lower-case tags, a DOCTYPE outside any CHECKHEAD, a second DOCTYPE in the head, and a 100
  // inside a comment or CDATA are all refused.
  const TCase cases[] = {
      {probationer, sale, 200},
      {probationer, refund, 403},
      {probationer, Base64("<doctype>100</doctype>"), 403},
      {probationer, commented, 403},
      {probationer, inText, 403},
      {probationer, twice, 403},
      {probationer, Base64("<DOCTYPE>100</DOCTYPE>"), 403},
      {worker, refund, 200},
      {worker, commented, 200},
      {admin, refund, 200},
      {admin, sale, 200},
  };
  for (const TCase& c : cases) {
    THttpClientResult reply =
        Call("POST", "/api/prro/Till/doc", c.Token, json{{"xmlcontent", c.Document}}.dump());
    EXPECT_EQ(reply.Status, c.Status) << c.Document;
    std::vector<TFiscalCall> calls = FPrro.TakeCalls();
    if (c.Status == 200) {
      // A document reaches the register as a call with an empty command, both numbers 0, and the
      // Base64 text exactly as posted.
      const std::vector<TFiscalCall> expected = {TFiscalCall{"", 0, 0, c.Document}};
      EXPECT_EQ(calls, expected);
    } else {
      EXPECT_EQ(reply.Body, kUnauthorized);
      EXPECT_TRUE(calls.empty());
    }
  }

  const std::string kNotObject = R"({"error":"Invalid JSON payload, expected an object."})";
  const std::string kMissing = R"({"error":"Missing 'xmlcontent' field in JSON payload."})";
  // Anything but a JSON object, an empty body included, is "expected an object". An object whose
  // xmlcontent is absent, empty or not a string is "Missing".
  for (const auto& [body, replyBody] :
       std::vector<std::pair<std::string, std::string>>{{"", kNotObject},
                                                        {"[1]", kNotObject},
                                                        {"{}", kMissing},
                                                        {R"({"xmlcontent":""})", kMissing},
                                                        {R"({"xmlcontent":42})", kMissing}}) {
    THttpClientResult reply = Call("POST", "/api/prro/Till/doc", worker, body);
    EXPECT_EQ(reply.Status, 400) << body;
    EXPECT_EQ(reply.Body, replyBody) << body;
  }
  // Truncated JSON is not answered with the route's own 400 like the bodies above. It falls
  // through to the dispatcher's 500, and nothing reaches the register.
  THttpClientResult broken = Call("POST", "/api/prro/Till/doc", worker, R"({"xmlcontent":)");
  EXPECT_EQ(broken.Status, 500) << "a document body that is not JSON gets the dispatcher's reply";
  EXPECT_EQ(json::parse(broken.Body)["error"], "Internal server error");
  EXPECT_TRUE(FPrro.TakeCalls().empty());
}

TEST_F(DunvelApiTest, PrintJobsAreDecodedLenientlyAndReadBeforeTheyAreQueued) {
  // Print content is Base64-decoded leniently, read as JSON and checked before the job is queued.
  // A refused job therefore never reaches the printer, and the queue holds the decoded JSON text.
  const std::string kNotAnObject = R"({"error":"Invalid JSON payload, expected an object."})";
  std::string token = MakeToken(Initialise(), "probationer");
  const std::string job = R"({"meta":{"copies":1},"content":[{"text":"Кава 2 x 35.00"}]})";
  std::string wrapped = Base64(job);
  // A line feed at offset 16 splits the Base64, yet the job is decoded whole, as the Jobs check
  // below expects.
  wrapped.insert(16, "\n");
  THttpClientResult queued =
      Call("POST", "/api/printer/Front/print", token, json{{"content", wrapped}}.dump());
  EXPECT_EQ(queued.Status, 200);
  EXPECT_EQ(queued.Body, R"({"status":"ok", "message":"Job queued"})");
  EXPECT_EQ(Call("POST", "/api/printer/Front/print", token, json{{"content", "e30*\r\n*="}}.dump()).Status,
            200)
      << "characters outside the alphabet are skipped";
  // Both jobs are held in the order they were sent, each as decoded text; the second is the "{}"
  // the lenient decoding yields.
  EXPECT_EQ(FPrinter.Jobs(), (std::vector<std::string>{job, "{}"}));

  // A job the printers could not read, or would find nothing to print in, is refused before it is queued.
  struct TRefused {
    const char* Title;
    std::string Content;
    std::string Reply;  // exact body, or the start of the "Invalid JSON" message
  };
  // Reply is either kNotAnObject, compared whole, or the start of the parser's or checker's
  // message. Content elements are counted from 1, as "element 1" for the first item shows.
  const TRefused refused[] = {
      {"Base64 of nothing", "====", "[json.exception.parse_error.101] parse error at line 1, column 1: "},
      {"nothing but characters outside the alphabet", "*** ***",
       "[json.exception.parse_error.101] parse error at line 1, column 1: "},
      {"not Base64 at all", "*** not base64 ***", "[json.exception.parse_error.101] parse error at line 1, "},
      {"text that is not UTF-8", Base64("{\"header\":{\"title\":\"Caf\xE9\"}}"),
       "[json.exception.parse_error.101] parse error at line 1, column 25: syntax error while parsing value "
       "- "
       "invalid string: ill-formed UTF-8 byte"},
      {"an element of the content that is no item", Base64(R"({"content":["Bread"]})"),
       "element 1 of \"content\" holds string; an object is expected"},
      {"an array", Base64("[1]"), kNotAnObject},
      {"a text", Base64("\"Sale\""), kNotAnObject},
  };
  for (const TRefused& r : refused) {
    SCOPED_TRACE(r.Title);
    THttpClientResult reply =
        Call("POST", "/api/printer/Front/print", token, json{{"content", r.Content}}.dump());
    EXPECT_EQ(reply.Status, 400);
    // A reply meaning "not an object" is a plain one-member body. Every other refusal is an object
    // whose first member is "error", checked below.
    if (r.Reply == kNotAnObject) {
      EXPECT_EQ(reply.Body, r.Reply);
      continue;
    }
    json error = json::parse(reply.Body);
    EXPECT_EQ(error.begin().key(), "error");
    EXPECT_EQ(error["error"], "Invalid JSON");
    // Only the start is compared, since the message runs on past it.
    EXPECT_EQ(error["message"].get<std::string>().substr(0, r.Reply.size()), r.Reply) << reply.Body;
  }
  EXPECT_EQ(FPrinter.Jobs().size(), 2u) << "none of them was queued";

  const std::string kMissing = R"({"error":"Missing 'content' field in JSON payload."})";
  // These are the same body checks as for fiscal documents: a body that is empty or null is
  // "expected an object", and content that is absent, empty or not a string is "Missing".
  for (const auto& [body, replyBody] :
       std::vector<std::pair<std::string, std::string>>{{"", kNotAnObject},
                                                        {"null", kNotAnObject},
                                                        {"{}", kMissing},
                                                        {R"({"content":""})", kMissing},
                                                        {R"({"content":["x"]})", kMissing}}) {
    THttpClientResult reply = Call("POST", "/api/printer/Front/print", token, body);
    EXPECT_EQ(reply.Status, 400) << body;
    EXPECT_EQ(reply.Body, replyBody) << body;
  }
  THttpClientResult broken = Call("POST", "/api/printer/Front/print", token, "{\"content\": \"a\"\n\"b\"}");
  EXPECT_EQ(broken.Status, 400);
  json error = json::parse(broken.Body);
  EXPECT_EQ(error.begin().key(), "error");
  EXPECT_EQ(error["error"], "Invalid JSON");
  EXPECT_NE(error["message"].get<std::string>().find("parse error at line 2"), std::string::npos)
      << broken.Body;
  // A number beyond every range is refused by the reader as much as a syntax error: the caller's mistake.
  THttpClientResult overflow = Call("POST", "/api/printer/Front/print", token, R"({"content":1e99999})");
  EXPECT_EQ(overflow.Status, 400);
  // The parser's message quotes the number exactly as it was written.
  EXPECT_EQ(
      overflow.Body,
      R"({"error":"Invalid JSON", "message":"[json.exception.out_of_range.406] number overflow parsing '1e99999'"})");
  EXPECT_EQ(FPrinter.Jobs().size(), 2u) << "nothing more was queued";
}

// Bodies and token files are read by key: a body of hundreds of thousands of members (a few MiB, well
// within the body limit) is answered at once instead of holding its connection thread, and the stop, for
// hours; so is the first request after a start with a token file of that many tokens. A search through
// every member makes the plain build's requests outlast their minute; the sanitizers' builds, several
// times slower at anything, check the same paths on fewer members.
TEST_F(DunvelApiTest, OutsizedObjectsAreReadWithoutSearchingEveryMember) {
  std::string admin = Initialise();
  // Sanitizer builds use 50000 members and the plain build uses 300000.
  const int kMembers = testing::kSanitized ? 50000 : 300000;
  std::string filler;
  // Each member reads "m<i>":0 followed by a comma, so the real fields appended after the filler
  // close the object. For example, i = 3 adds "m3":0,.
  for (int i = 0; i < kMembers; ++i) filler += "\"m" + std::to_string(i) + "\":0,";
  test::THttpClientTimeouts patience;
  // One minute for each whole request: the bound the comment above the test speaks of.
  patience.TotalMs = 60000;
  const std::string url = "http://127.0.0.1:" + std::to_string(FApi->ActivePort());
  const test::THeaderList headers = {{"X-API-KEY", admin}};
  // The member the route needs comes last, after every filler member. test::Request is called
  // directly because Call takes no timeouts.
  THttpClientResult job = test::Request("POST", url + "/api/printer/Front/print",
                                        "{" + filler + "\"content\":\"e30=\"}", headers, patience);
  EXPECT_EQ(job.Status, 200) << job.Error;
  THttpClientResult token =
      test::Request("POST", url + "/api/admin/tokens",
                    "{" + filler + R"("role":"worker","description":"till 7"})", headers, patience);
  EXPECT_EQ(token.Status, 201) << token.Error;

  // A store read afresh from a file of that many tokens, then rewritten by a revocation.
  const std::string path = FHome.Root() + "/many/tokens.json";
  // Each key is the member index in eight upper-case hex digits; i = 7 gives
  // "00000007-0000-4000-8000-000000000000". The administrator entry comes last in the file and
  // authorises the revocation.
  std::string file = R"({"tokens":{)";
  for (int i = 0; i < kMembers; ++i)
    file += Format(R"("%08X-0000-4000-8000-000000000000":{"role":"worker"},)", i);
  file += R"("AAAAAAAA-0000-4000-8000-000000000000":{"role":"administrator"}}})";
  std::filesystem::create_directories(FHome.Root() + "/many");
  testing::WriteFile(path, file);
  // A second store and server thread on the same context, so this file is read afresh rather than
  // through FTokens.
  TTokenStore many{path};
  TOwnedThread<THttpServerThread> api = StartThread<THttpServerThread>(&FContext, many);
  ASSERT_TRUE(testing::WaitUntil([&] { return api->ActivePort() != 0; }, 10s));
  // Revokes the token written for i = 7, through the new server's own port.
  THttpClientResult revoked =
      test::Request("DELETE",
                    "http://127.0.0.1:" + std::to_string(api->ActivePort()) +
                        "/api/admin/token/00000007-0000-4000-8000-000000000000",
                    "", {{"X-API-KEY", "AAAAAAAA-0000-4000-8000-000000000000"}}, patience);
  EXPECT_EQ(revoked.Status, 200) << revoked.Error;
  std::string rewritten = testing::ReadFile(path);
  EXPECT_EQ(rewritten.find("00000007-"), std::string::npos);
  // Its neighbour 00000008 is written back with the fields the file lacked: an empty description,
  // created 1899-12-30 and expires 0.
  EXPECT_NE(
      rewritten.find(
          R"("00000008-0000-4000-8000-000000000000":{"role":"worker","description":"","created":"1899-12-30","expires":0})"),
      std::string::npos);
}

TEST_F(DunvelApiTest, WeighingAlwaysAnswers200) {
  // The weight route answers 200 even when the scale fails; the outcome is carried in the body's
  // "status" member.
  std::string token = MakeToken(Initialise(), "worker");
  THttpClientResult weight = Call("GET", "/api/scales/Scales/weight", token);
  EXPECT_EQ(weight.Status, 200);
  EXPECT_EQ(weight.Body, R"({"status":"ok","weight":"1.250"})");
  // The test scale now reports "timeout", which comes back as the error message.
  FScales.SetWeight("timeout");
  THttpClientResult silent = Call("GET", "/api/scales/Scales/weight", token);
  EXPECT_EQ(silent.Status, 200);
  EXPECT_EQ(silent.Body, R"({"status":"error","message":"timeout"})");
}

}  // namespace
}  // namespace kovira
