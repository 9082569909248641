/*
 * Tests of the HTTP server through the HttpServerTest fixture: each test starts a server, sends
 * requests through the client helpers or a raw socket, and checks what the handler saw through
 * LastRequest. Every refusal is checked three ways: by its status, by HandlerCalls not moving (so
 * the request was stopped before the handler), and by ExpectServing afterwards (so the server
 * still answers). Raw sockets are used where a client library would rewrite or complete the
 * request. ReadToEnd serves the test that hands connections to a server that does not listen.
 */
#include "tests/framework/httpserverfixture.h"

namespace kovira {
namespace {

TEST_F(HttpServerTest, UrlReachesHandlerExactlyAsSent) {
  StartServer();
  // The targets hold empty segments, percent escapes (one of them invalid, %zz), a second '?' and
  // a trailing '#'. Url must equal each one byte for byte, so the server neither decodes nor
  // normalises the target.
  for (const std::string target : {"/", "/api/status?x=1", "/api/status//", "/api/a%20b/%2Fc?q=%41%26z&r=%zz",
                                   "/api/devices/Kasse%201/print?x=1?y=2#"}) {
    SCOPED_TRACE(target);
    // curl would drop the fragment; the raw socket sends the target untouched.
    const std::string reply =
        SendRaw(FServer->Port(), "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(RawStatus(reply), 200) << reply;
    EXPECT_EQ(LastRequest().Url, target);
  }
}

TEST_F(HttpServerTest, KeepAliveRequestsEachKeepTheirOwnUrl) {
  StartServer();
  // Two pipelined requests go on one connection, and only the second asks to close it. The
  // handler's reply text carries the method, the target and the body, so finding both lines shows
  // the second request did not keep the first one's URL.
  const std::string reply = SendRaw(FServer->Port(),
                                    "GET /first?a=1 HTTP/1.1\r\nHost: x\r\n\r\n"
                                    "POST /second?b=2 HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n"
                                    "Connection: close\r\n\r\nbody");
  EXPECT_NE(reply.find("GET /first?a=1 "), std::string::npos) << reply;
  EXPECT_NE(reply.find("POST /second?b=2 body"), std::string::npos) << reply;
}

TEST_F(HttpServerTest, MethodHeadersClientAddressAndBody) {
  StartServer();
  // The length argument keeps the embedded NUL, giving 8 bytes; a plain literal would stop at
  // "raw".
  const std::string body("raw\0body", 8);
  // The lowercase method and the repeated X-Dup header check that the server passes both on as
  // sent, without merging or case folding.
  const auto reply = Request(
      "get", Url("/echo"), body,
      {{"X-Custom-Thing", "Value1"}, {"X-Dup", "a"}, {"X-Dup", "b"}, {"Content-Type", "application/json"}});
  ASSERT_EQ(reply.Status, 200) << reply.Error;
  const THttpRequest seen = LastRequest();
  EXPECT_EQ(seen.Method, "get");
  EXPECT_EQ(seen.ClientIP, "127.0.0.1");
  EXPECT_EQ(seen.Body, body);
  EXPECT_EQ(seen.Header("x-custom-thing"), "Value1");
  EXPECT_EQ(seen.Header("X-CUSTOM-THING"), "Value1");
  EXPECT_TRUE(seen.HasHeader("x-CUSTOM-thing"));
  EXPECT_FALSE(seen.HasHeader("X-Missing"));
  EXPECT_EQ(seen.Header("X-Missing"), "");
  // With a repeated header, Header answers the first value, while Headers still holds both
  // entries, as the count below shows.
  EXPECT_EQ(seen.Header("X-Dup"), "a");
  int custom = 0, dups = 0;
  for (const auto& [name, value] : seen.Headers) {
    custom += name == "X-Custom-Thing";  // names keep the case they were sent in
    dups += name == "X-Dup";
  }
  EXPECT_EQ(custom, 1);
  EXPECT_EQ(dups, 2);

  // A method the server does not know still reaches the handler and comes through unchanged.
  EXPECT_EQ(Request("PURGE", Url("/odd")).Status, 200);
  EXPECT_EQ(LastRequest().Method, "PURGE");
}

TEST_F(HttpServerTest, ReplyCarriesStatusTypeHeadersAndBody) {
  StartServer();
  const auto reply = Get(Url("/created"));
  EXPECT_EQ(reply.Status, 201);
  EXPECT_EQ(reply.ContentType, "application/json");
  EXPECT_EQ(reply.Body, R"({"id":7})");
  EXPECT_EQ(reply.Header("X-Reply"), "second");
  // A header value with a line break must not smuggle a further header into the reply.
  EXPECT_EQ(reply.Header("Set-Cookie"), "");
}

TEST_F(HttpServerTest, BodyCapWithDeclaredAndChunkedLength) {
  StartServer();
  struct TCase {
    const char* Path;
    std::size_t Size;
    bool Chunked;
    long Status;
  };
  // Each size is tried with a declared length and with chunked framing. Exactly kSmallCap passes
  // and one byte more gets 413. 3 MiB is refused on /echo but accepted on /upload, which has the
  // larger kUploadCap, and one byte past that cap is refused there too.
  const TCase cases[] = {
      {"/echo", kSmallCap, false, 200},       {"/echo", kSmallCap, true, 200},
      {"/echo", kSmallCap + 1, false, 413},   {"/echo", kSmallCap + 1, true, 413},
      {"/echo", 3u << 20, false, 413},        {"/echo", 3u << 20, true, 413},
      {"/upload", 3u << 20, false, 200},      {"/upload", 3u << 20, true, 200},
      {"/upload", kUploadCap + 1, true, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Path) + " " + std::to_string(c.Size) + (c.Chunked ? " chunked" : ""));
    // Seeding with the size makes each case's bytes differ from the others and stay the same from
    // run to run.
    const std::string body = RandomBytes(c.Size, static_cast<unsigned>(c.Size));
    const std::size_t callsBefore = HandlerCalls();
    const auto reply =
        c.Chunked ? PostChunked(Url(c.Path), body, {{"Content-Type", "application/octet-stream"}})
                  : Request("POST", Url(c.Path), body, {{"Content-Type", "application/octet-stream"}});
    EXPECT_EQ(reply.Status, c.Status) << reply.Error;
    if (c.Status == 200) {
      EXPECT_EQ(LastRequest().Body, body);
    } else {
      EXPECT_EQ(reply.Body, R"({"error":"Request body too large"})");
      EXPECT_EQ(reply.ContentType, "application/json");
      // An unchanged call count shows that the cap was enforced before the handler ran, not by the
      // handler itself.
      EXPECT_EQ(HandlerCalls(), callsBefore);
    }
    ExpectServing();
  }
}

TEST_F(HttpServerTest, DeclaredLengthOverCapIsRefusedBeforeTheBody) {
  StartServer();
  // No body follows: a server that waited for it would not answer before the read times out.
  const std::string reply =
      SendRaw(FServer->Port(), "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n", 10000);
  EXPECT_EQ(RawStatus(reply), 413) << reply;
  EXPECT_NE(reply.find(R"({"error":"Request body too large"})"), std::string::npos);
  ExpectServing();
}

TEST_F(HttpServerTest, MultipartUploadWithFields) {
  StartServer();
  const std::string big = RandomBytes(3u << 20, 1);
  const auto reply = PostMultipart(Url("/upload"), {{"md5", "0123abcd"}, {"note", "two words"}},
                                   {{"binary", "tervik_new", "application/octet-stream", big},
                                    {"extra", "notes.txt", "text/plain", "second file"},
                                    {"empty", "empty.bin", "", ""}});
  ASSERT_EQ(reply.Status, 200) << reply.Error;
  const THttpRequest seen = LastRequest();
  // The raw body stays beside the parsed form.
  EXPECT_GT(seen.Body.size(), big.size());
  EXPECT_NE(seen.Body.find("0123abcd"), std::string::npos);
  EXPECT_EQ(seen.FormField("md5"), "0123abcd");
  EXPECT_EQ(seen.FormField("note"), "two words");
  ASSERT_EQ(seen.Files.size(), 3u);
  EXPECT_EQ(seen.Files[0].FieldName, "binary");
  EXPECT_EQ(seen.Files[0].FileName, "tervik_new");
  EXPECT_EQ(seen.Files[0].ContentType, "application/octet-stream");
  EXPECT_TRUE(seen.Files[0].Data == big);
  EXPECT_EQ(seen.Files[1].FieldName, "extra");
  EXPECT_EQ(seen.Files[1].Data, "second file");
  EXPECT_EQ(seen.Files[2].FileName, "empty.bin");
  EXPECT_EQ(seen.Files[2].Data, "");

  // The same upload to a path without the higher cap is refused, fields and all.
  const std::size_t callsBefore = HandlerCalls();
  // /echo keeps the small cap, so the same multipart body gets 413 before any of it is parsed for
  // the handler.
  EXPECT_EQ(PostMultipart(Url("/echo"), {{"md5", "x"}}, {{"binary", "b", "", big}}).Status, 413);
  EXPECT_EQ(HandlerCalls(), callsBefore);
}

// Everything a socket sends until it closes, or until 10 s have passed.
std::string ReadToEnd(int AFd) {
  // The remaining time is worked out again on each pass, so the whole read lasts at most 10 s
  // however the data is split into pieces.
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  char buffer[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd in{AFd, POLLIN, 0};
    // A poll timeout (0) and a poll error (-1) both end the read with the "<timed out>" marker,
    // which keeps them apart from a clean close.
    if (left.count() <= 0 || ::poll(&in, 1, static_cast<int>(left.count())) <= 0) return text + "<timed out>";
    const ssize_t n = ::read(AFd, buffer, sizeof buffer);
    // End of stream (0) or a read error gives the text collected so far, so a connection closed
    // without any answer yields "".
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

TEST_F(HttpServerTest, ConnectionsHandedOverWithoutListening) {
  // With Listen false the server only gets connections through AddConnection, and AcceptClient
  // judges the address passed along with each one.
  THttpServerOptions options = SmallCapOptions();
  options.Listen = false;
  options.AcceptClient = [](const std::string& AClientIP) { return AClientIP != "10.9.9.9"; };
  FServer = std::make_unique<THttpServer>(
      std::move(options),
      [this](THttpRequest& ARequest, THttpResponse& AResponse) { Handle(ARequest, AResponse); });
  ASSERT_TRUE(FServer->Start());
  EXPECT_EQ(FServer->Port(), 0) << "nothing listens";

  const std::string body =
      "--XYZ\r\nContent-Disposition: form-data; name=\"md5\"\r\n\r\n0123abcd\r\n"
      "--XYZ\r\nContent-Disposition: form-data; name=\"binary\"; filename=\"svc\"\r\n\r\nELF\r\n--XYZ--\r\n";
  const std::string request =
      "POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
      "Content-Type: multipart/form-data; boundary=XYZ\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  struct TCase {
    std::string ClientIP;
    bool Served;
  } cases[] = {{"10.0.0.5", true}, {"10.9.9.9", false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.ClientIP);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const std::size_t callsBefore = HandlerCalls();
    // AddConnection answers whether the connection was taken, and it must follow AcceptClient's
    // verdict for that address.
    EXPECT_EQ(FServer->AddConnection(pair[0], c.ClientIP), c.Served);
    // A refused connection may be closed before the request is written.
    const ssize_t sent = ::send(pair[1], request.data(), request.size(), MSG_NOSIGNAL);
    // Only a served connection must take the whole request. For a refused one the send result is
    // not checked, since the server may already have closed its end.
    if (c.Served) {
      ASSERT_EQ(sent, static_cast<ssize_t>(request.size()));
    }
    const std::string reply = ReadToEnd(pair[1]);
    ::close(pair[1]);
    if (!c.Served) {
      EXPECT_EQ(reply, "") << "refused like an accepted connection from that address";
      EXPECT_EQ(HandlerCalls(), callsBefore);
      continue;
    }
    EXPECT_EQ(RawStatus(reply), 200) << reply;
    const THttpRequest seen = LastRequest();
    EXPECT_EQ(seen.ClientIP, c.ClientIP);
    EXPECT_EQ(seen.FormField("md5"), "0123abcd");
    ASSERT_EQ(seen.Files.size(), 1u);
    EXPECT_EQ(seen.Files[0].Data, "ELF");
  }

  // After Stop, AddConnection must refuse the socket and close it, so ReadToEnd on the peer sees
  // end of stream and returns "".
  FServer->Stop();
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EXPECT_FALSE(FServer->AddConnection(pair[0], "10.0.0.5")) << "a stopped server takes nothing";
  EXPECT_EQ(ReadToEnd(pair[1]), "") << "and closes what it was given";
  ::close(pair[1]);
}

TEST_F(HttpServerTest, UrlEncodedForm) {
  StartServer();
  // '+' becomes a space, %26 and %3D decode to '&' and '=', an empty value is kept, and the
  // repeated key 'a' appears twice in order. FormField answers the first of them, "1".
  const std::string form = "a=1&b=hello+world&c=%26x%3D&e=&a=2";
  const auto reply =
      Request("POST", Url("/form"), form, {{"Content-Type", "application/x-www-form-urlencoded"}});
  ASSERT_EQ(reply.Status, 200) << reply.Error;
  const THttpRequest seen = LastRequest();
  EXPECT_EQ(seen.Body, form);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a", "1"}, {"b", "hello world"}, {"c", "&x="}, {"e", ""}, {"a", "2"}};
  EXPECT_EQ(seen.FormFields, expected);
  EXPECT_EQ(seen.FormField("a"), "1");
  EXPECT_EQ(seen.FormField("missing"), "");
}

// Form parsing is the admission's choice: anywhere else a body with a form's content type (curl -d sends
// JSON as application/x-www-form-urlencoded) arrives as it was sent.
TEST_F(HttpServerTest, FormTypedBodiesArriveRawUnlessTheFormIsAsked) {
  StartServer();
  const std::string json = R"({"a":1,"b":"x=y&z"})";
  // /echo does not ask for form parsing, so both form content types leave FormFields empty and the
  // body comes back exactly as sent.
  for (const char* type : {"application/x-www-form-urlencoded", "multipart/form-data; boundary=x"}) {
    SCOPED_TRACE(type);
    const auto reply = Request("POST", Url("/echo"), json, {{"Content-Type", type}});
    ASSERT_EQ(reply.Status, 200) << reply.Error;
    EXPECT_EQ(reply.Body, "POST /echo " + json);
    EXPECT_TRUE(LastRequest().FormFields.empty());
  }
}

TEST_F(HttpServerTest, MalformedMultipartIsRefused) {
  StartServer();
  const std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  // The first request gives no boundary parameter. The second gives a boundary, but its body ends
  // without the closing delimiter.
  const std::string noBoundary = head + "Content-Type: multipart/form-data\r\nContent-Length: 5\r\n\r\nhello";
  const std::string body = "--XYZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\nabc";
  const std::string unterminated =
      head +
      "Content-Type: multipart/form-data; boundary=XYZ\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  for (const auto& raw : {noBoundary, unterminated}) {
    const std::size_t callsBefore = HandlerCalls();
    const std::string reply = SendRaw(FServer->Port(), raw);
    EXPECT_EQ(RawStatus(reply), 400) << reply;
    EXPECT_NE(reply.find(R"({"error":"Malformed form data"})"), std::string::npos) << reply;
    EXPECT_EQ(HandlerCalls(), callsBefore);
  }
  ExpectServing();
}

TEST_F(HttpServerTest, StartOnTakenPortFails) {
  StartServer();
  THttpServerOptions options;
  // The port is taken from the running server, so the second server's bind must fail, and its
  // error must name both the port and the reason.
  options.Port = FServer->Port();
  THttpServer second(options, [](THttpRequest&, THttpResponse&) {});
  std::string error;
  EXPECT_FALSE(second.Start(&error));
  EXPECT_FALSE(second.Running());
  EXPECT_NE(error.find(std::to_string(FServer->Port())), std::string::npos) << error;
  EXPECT_NE(error.find("in use"), std::string::npos) << error;
  second.Stop();  // harmless when never started

  THttpServerOptions bad;
  // A bind address that does not parse also fails Start, and the error text quotes the address
  // back.
  bad.BindAddress = "not-an-address";
  THttpServer third(bad, [](THttpRequest&, THttpResponse&) {});
  EXPECT_FALSE(third.Start(&error));
  EXPECT_NE(error.find("not-an-address"), std::string::npos) << error;
  ExpectServing();
}

TEST_F(HttpServerTest, MalformedRequestsGetAnErrorAndServingGoesOn) {
  StartServer();
  // A 200000-byte target and 20000 header lines go beyond the sizes the server will read.
  const std::string hugeUri = "GET /" + std::string(200000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string manyHeaders = "GET / HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 20000; ++i) manyHeaders += "X-H" + std::to_string(i) + ": v\r\n";
  manyHeaders += "\r\n";
  struct TCase {
    std::string Raw;
    bool MayJustClose;  // MHD drops a request line without a target instead of answering it
  };
  // The cases cover a request line with no target, an unknown HTTP version and protocol, a header
  // line without a colon, a negative length and one just past the 64-bit range, and a chunk size
  // that is not hex.
  const TCase cases[] = {
      {"GARBAGE\r\n\r\n", true},
      {"GET\r\n\r\n", true},
      {"GET /x HTTP/9.9\r\nHost: x\r\n\r\n", false},
      {"GET /x FOO/1.1\r\nHost: x\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551616\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nZZZ\r\nabc\r\n", false},
      {hugeUri, false},
      {manyHeaders, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Raw.substr(0, 60));
    const std::size_t callsBefore = HandlerCalls();
    const std::string reply = SendRaw(FServer->Port(), c.Raw);
    const int status = RawStatus(reply);
    // A missing status is accepted only for the cases marked MayJustClose, and only when nothing
    // at all came back. Any answer that does come must be a 4xx or 5xx.
    if (!(c.MayJustClose && reply.empty())) {
      EXPECT_GE(status, 400) << reply.substr(0, 200);
      EXPECT_LT(status, 600) << reply.substr(0, 200);
    }
    EXPECT_EQ(HandlerCalls(), callsBefore);
    ExpectServing();
  }
}

}  // namespace
}  // namespace kovira
