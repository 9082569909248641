// The resource routes over real HTTP on loopback, with a real database worker on a fresh demo database.
#include "pelmor/threadapi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pelmor/threadmain.h"
#include "pelmor/threadsync.h"
#include "tests/pelmor/pelmordb.h"
#include "tests/support/childprocess.h"
#include "tests/support/httpclient.h"

namespace kovira::pelmor {
namespace {

using ordered_json = nlohmann::ordered_json;
using testing::TPelmorTestDb;
using testing::UsePelmorConfig;
using testing::WaitUntil;
using namespace std::chrono_literals;

// The key the server is started with; Call sends it in X-API-KEY unless the caller passes its own
// header list, which is how the key test sends no key or a wrong one.
const char kKey[] = "pelmor-test-key";

// The service as the main worker builds it: context, database worker, API thread.
class TRunningApi {
 public:
  // Builds the full service on the database named by ADsn. The config is filled in before either
  // thread is created, so both threads are built from the values set here. The constructor returns
  // only after the server reports a port, or after 10 seconds with a test failure.
  explicit TRunningApi(const std::string& ADsn) {
    TPelmorConfig& config = UsePelmorConfig(ADsn);
    config.Port = 0;  // any free port
    config.ApiKey = kKey;
    // Only loopback is listed, which is where Call sends every request.
    config.Whitelist = "127.0.0.1";
    // The database worker comes first because the API thread is handed a raw pointer to it.
    FWorker = CreateThread<TDBWorkerThread>(&FContext, DBSettingsFromConfig());
    // The API thread keeps raw pointers to the worker and to FContext, so both must outlive it;
    // the destructor's order of steps depends on this.
    FApi = CreateThread<THttpServerThread>(FWorker.get(), &FContext, config.ApiKey);
    // Until a port is bound, ActivePort reads 0 and Call would build a URL with port 0.
    EXPECT_TRUE(WaitUntil([&] { return FApi->ActivePort() != 0; }, 10s));
  }
  // The server is stopped, joined and destroyed before the worker is told to end, so no request
  // still in flight reaches a worker that has stopped. FContext is destroyed last, as the
  // last-declared member goes first.
  ~TRunningApi() {
    // StopServer only asks the thread to finish; the thread is joined by the next call, WaitFor.
    FApi->StopServer();
    FApi->WaitFor();
    FApi.reset();
    // The worker is ended after the API thread is gone, so nothing holds the raw pointer any more.
    FWorker->Terminate();
    FWorker->WaitFor();
  }

  // Sends one request to the port the server is listening on and returns status, content type and
  // body. By default the API key is sent; passing {} as AHeaders sends no key at all. ATimeouts is
  // left at the client's defaults except where a test needs more time.
  test::THttpClientResult Call(const std::string& AMethod, const std::string& APath,
                               const std::string& ABody = {},
                               const test::THeaderList& AHeaders = {{"X-API-KEY", kKey}},
                               const test::THttpClientTimeouts& ATimeouts = {}) {
    // AHeaders is a const reference, so it is copied before the content type can be added.
    test::THeaderList headers = AHeaders;
    // Only a non-empty body is marked as JSON. A GET therefore carries no content type, and an
    // empty POST or PUT reaches the server with no type and no body.
    if (!ABody.empty()) headers.emplace_back("Content-Type", "application/json");
    return test::Request(AMethod, "http://127.0.0.1:" + std::to_string(FApi->ActivePort()) + APath, ABody,
                         headers, ATimeouts);
  }

  // Gives a test the shared context so it can read worker status directly, as the database-down
  // test does.
  TSharedAppContext& Context() { return FContext; }

 private:
  // Declared before both thread pointers, so it is destroyed after them.
  TSharedAppContext FContext;
  std::unique_ptr<TDBWorkerThread> FWorker;
  std::unique_ptr<THttpServerThread> FApi;
};

// Each test gets a fresh demo database and its own running server. FDb is declared before FApi, so
// the DSN exists when FApi is built and the server is torn down before the database.
class PelmorApiTest : public ::testing::Test {
 protected:
  TPelmorTestDb FDb;
  TRunningApi FApi{FDb.Dsn()};
};

// The demo database holds three rows in each table, so the list has three entries and the first
// created row reads back as ID 4. Each step relies on the one before it: the created row is then
// updated, and deleted twice.
TEST_F(PelmorApiTest, BothResourcesServeTheirFiveRoutesWithTheFixedReplies) {
  // A copy, not a reference, because the initializer list holds string literals that are converted
  // for each pass.
  for (const std::string base : {"/api/contragents", "/api/categories"}) {
    SCOPED_TRACE(base);
    test::THttpClientResult list = FApi.Call("GET", base);
    ASSERT_EQ(list.Status, 200) << list.Body;
    EXPECT_EQ(list.ContentType, "application/json");
    EXPECT_EQ(ordered_json::parse(list.Body).size(), 3u);
    // A trailing slash takes the list route and gives the same body.
    EXPECT_EQ(FApi.Call("GET", base + "/").Body, list.Body);

    test::THttpClientResult one = FApi.Call("GET", base + "/2");
    EXPECT_EQ(one.Status, 200);
    EXPECT_EQ(ordered_json::parse(one.Body)["ID"], 2);
    // Only the body is checked here: a missing row answers with an error object.
    EXPECT_EQ(FApi.Call("GET", base + "/42").Body, R"({"error":"Not found"})");
    // Beyond the 32-bit range the id reads as 0, which no row has.
    EXPECT_EQ(FApi.Call("GET", base + "/99999999999").Body, R"({"error":"Not found"})");

    // The name is Cyrillic, sent as raw UTF-8 in the body; the later GET shows it is stored and
    // read back unchanged.
    test::THttpClientResult created = FApi.Call("POST", base, R"({"NAME":"Новий запис"})");
    EXPECT_EQ(created.Status, 200);
    EXPECT_EQ(created.Body, R"({"status":"ok"})");
    EXPECT_EQ(ordered_json::parse(FApi.Call("GET", base + "/4").Body)["NAME"], "Новий запис");

    // The member is spelled in lower case, and NAME still changes, so members are matched to
    // columns without regard to case.
    EXPECT_EQ(FApi.Call("PUT", base + "/4", R"({"name":"Оновлений"})").Body, R"({"status":"ok"})");
    EXPECT_EQ(ordered_json::parse(FApi.Call("GET", base + "/4").Body)["NAME"], "Оновлений");
    // An update that finds no row is answered with status 200 and an error object, not with 404.
    test::THttpClientResult missing = FApi.Call("PUT", base + "/42", R"({"NAME":"x"})");
    EXPECT_EQ(missing.Status, 200);
    EXPECT_EQ(missing.Body, R"({"error":"Update failed or no changes made"})");

    // The first delete removes the row created above; the second finds nothing and returns an
    // error object, again with status 200.
    EXPECT_EQ(FApi.Call("DELETE", base + "/4").Body, R"({"status":"ok"})");
    test::THttpClientResult again = FApi.Call("DELETE", base + "/4");
    EXPECT_EQ(again.Status, 200);
    EXPECT_EQ(again.Body, R"({"error":"Delete failed or not found"})");

    // Paths and methods that no route takes.
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", base + "/abc"}, {"GET", base + "?x=1"}, {"PATCH", base + "/1"}, {"POST", base + "/1"}}) {
      // Requests other than GET carry a valid body, so the 404 comes from routing and not from
      // checking the body. A query string is enough to miss the list route.
      test::THttpClientResult reply = FApi.Call(method, path, method == "GET" ? "" : R"({"NAME":"x"})");
      EXPECT_EQ(reply.Status, 404) << method << " " << path;
      EXPECT_EQ(reply.Body, R"({"error":"Unknown endpoint"})");
    }
  }
}

// Bodies that are empty or not a JSON object get 400 with a fixed body. Malformed JSON and objects
// whose contents are refused get 500 with a message. No case may change row 1 or add a row to
// either table.
TEST_F(PelmorApiTest, BadBodiesGetAClearErrorAndChangeNothing) {
  struct TCase {
    const char* Method;
    const char* Path;
    std::string Body;
    long Status;
    std::string Reply;  // the exact body for 400; a text the "message" holds for 500
  };
  // Note that "{not json" gets 500, not 400. A member named like a piece of SQL ("NAME = NAME,
  // SORT_ORDER") is treated as one unknown column name.
  const TCase cases[] = {
      {"POST", "/api/contragents", "", 400, R"({"error":"Invalid payload"})"},
      {"PUT", "/api/contragents/1", "", 400, R"({"error":"Invalid payload"})"},
      {"POST", "/api/contragents", "[1,2]", 400, R"({"error":"Invalid payload"})"},
      {"POST", "/api/contragents", "null", 400, R"({"error":"Invalid payload"})"},
      {"PUT", "/api/categories/1", R"("NAME")", 400, R"({"error":"Invalid payload"})"},
      {"POST", "/api/contragents", "{not json", 500, "parse error"},
      {"POST", "/api/contragents", "{}", 500, "The request body names no column"},
      {"PUT", "/api/contragents/1", "{}", 500, "The request body names no column"},
      {"POST", "/api/contragents", R"({"NAME":"x","NOPE":1})", 500, R"(Unknown column \"NOPE\")"},
      {"PUT", "/api/categories/1", R"({"NAME":"x","ID_PARAM":1})", 500, R"(Unknown column \"ID_PARAM\")"},
      {"PUT", "/api/categories/1", R"({"NAME = NAME, SORT_ORDER":1})", 500, "Unknown column"},
      {"POST", "/api/contragents", R"({"NAME":null})", 500, "NAME"},
      {"PUT", "/api/contragents/1", R"({"IS_ACTIVE":"maybe"})", 500, "conversion"},
      {"PUT", "/api/contragents/1", R"({"TAX_NUMBER":"12ab"})", 500, "conversion"},
      {"PUT", "/api/contragents/1", R"({"NAME":{"a":1}})", 500, "object"},
  };
  // A snapshot of row 1, compared after all cases to show that nothing was written.
  const std::string rowBefore = FApi.Call("GET", "/api/contragents/1").Body;
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Method) + " " + c.Path + " " + c.Body);
    test::THttpClientResult reply = FApi.Call(c.Method, c.Path, c.Body);
    EXPECT_EQ(reply.Status, c.Status);
    // For 400 the whole body is fixed. For 500 only a fragment is checked, since part of the
    // message comes from the JSON reader or the database.
    if (c.Status == 400) {
      EXPECT_EQ(reply.Body, c.Reply);
    } else {
      ordered_json body = ordered_json::parse(reply.Body);
      EXPECT_EQ(body["error"], "Internal server error");
      EXPECT_NE(reply.Body.find(c.Reply), std::string::npos) << reply.Body;
    }
  }
  EXPECT_EQ(FApi.Call("GET", "/api/contragents/1").Body, rowBefore);
  // The demo row count is unchanged, so no refused POST inserted a row.
  EXPECT_EQ(FDb.QueryInt("SELECT COUNT(*) FROM R_CONTRAGENTS"), 3);
  EXPECT_EQ(FDb.QueryInt("SELECT COUNT(*) FROM R_CATEGORIES"), 3);
}

// The tax number is 2^53+1, which a double cannot hold (it would round to 9007199254740992). Sent
// as text, it comes back as the same text. The boolean, the fraction 1.25 and the timestamp each
// keep their JSON kind.
TEST_F(PelmorApiTest, ValuesKeepTheirJSONKindAndCyrillicTextComesBackAsUtf8) {
  ASSERT_EQ(
      FApi.Call("POST", "/api/contragents",
                R"({"NAME":"ТОВ «Ґражда» \"Їжак\"","TAX_NUMBER":"9007199254740993","CREDIT_LIMIT":1.25,)"
                R"("IS_ACTIVE":false,"CREATED_AT":"2024-02-29 13:45:07"})")
          .Body,
      R"({"status":"ok"})");
  // The demo table has three rows, so the new row is ID 4.
  test::THttpClientResult reply = FApi.Call("GET", "/api/contragents/4");
  // The text travels as UTF-8 bytes, not as \u escapes.
  EXPECT_NE(reply.Body.find("ТОВ «Ґражда»"), std::string::npos) << reply.Body;
  // The exact reply also fixes the column order. It shows that CODE and PHONE, which were not
  // sent, read as empty text.
  EXPECT_EQ(reply.Body,
            R"({"ID":4,"NAME":"ТОВ «Ґражда» \"Їжак\"","CODE":"","TAX_NUMBER":"9007199254740993","PHONE":"",)"
            R"("IS_ACTIVE":false,"CREDIT_LIMIT":1.25,"CREATED_AT":"2024-02-29 13:45:07"})");
  // A row read back and sent again as it came stores the same values.
  EXPECT_EQ(FApi.Call("PUT", "/api/contragents/4", reply.Body).Body, R"({"status":"ok"})");
  // Proves that the round trip is stable: writing the read body back changes nothing the next read
  // can see.
  EXPECT_EQ(FApi.Call("GET", "/api/contragents/4").Body, reply.Body);
}

// A row read and sent back exactly as it came stores what it held, every kind of column included: binary data
// goes out as hex and comes back from hex, and an empty text stands for NULL where a column cannot hold one.
TEST_F(PelmorApiTest, RowsReadAndWrittenBackAsTheyCameKeepTheirValues) {
  // Adds one column of each kind the demo table lacks: fixed and variable binary, binary and text
  // BLOBs, date, time, two NUMERIC scales, SMALLINT, FLOAT and a fixed CHAR.
  FDb.Exec(
      "ALTER TABLE R_CONTRAGENTS ADD BIN VARCHAR(8) CHARACTER SET OCTETS, ADD BFIX CHAR(4) CHARACTER SET "
      "OCTETS, "
      "ADD BB BLOB SUB_TYPE BINARY, ADD TB BLOB SUB_TYPE TEXT, ADD DT DATE, ADD TM TIME, ADD N "
      "NUMERIC(10,2), "
      "ADD N18 NUMERIC(18,4), ADD SI SMALLINT, ADD F FLOAT, ADD C CHAR(5)");
  // Fills every new column of row 1 with a value that is easy to lose on the way through JSON: the
  // 2^53+1 tax number, binary with a zero byte, a timestamp with milliseconds.
  FDb.Exec(
      "UPDATE R_CONTRAGENTS SET TAX_NUMBER = 9007199254740993, BIN = x'00FF41', BFIX = x'0A0B0C0D', "
      "BB = x'000102FF7F', TB = 'довгий текст ''з'' лапками', DT = '2024-02-29', TM = '23:59:58.123', "
      "N = -12.05, N18 = 12345678.1234, SI = -5, F = 0.1, C = 'ab', CREDIT_LIMIT = 0.29, "
      "CREATED_AT = '2024-03-01 09:15:00.120' WHERE ID = 1");
  // Row 2 keeps the new columns NULL, and CREATED_AT is cleared too, so its round trip shows what
  // NULL reads as.
  FDb.Exec("UPDATE R_CONTRAGENTS SET CREATED_AT = NULL, IS_ACTIVE = FALSE WHERE ID = 2");

  const std::string first = FApi.Call("GET", "/api/contragents/1").Body;
  const ordered_json row = ordered_json::parse(first);
  // Binary columns read as lower-case hex, two digits per byte; x'00FF41' gives "00ff41".
  EXPECT_EQ(row["BIN"], "00ff41");
  EXPECT_EQ(row["BFIX"], "0a0b0c0d");
  EXPECT_EQ(row["BB"], "000102ff7f");
  EXPECT_EQ(row["TAX_NUMBER"], "9007199254740993");
  // A NUMERIC(10,2) value comes back as a JSON number.
  EXPECT_EQ(row["N"], -12.05);
  EXPECT_EQ(row["TM"], "23:59:58.123");
  const std::string nulls = FApi.Call("GET", "/api/contragents/2").Body;
  // A NULL date and a NULL binary both read as empty text.
  EXPECT_EQ(ordered_json::parse(nulls)["DT"], "");
  EXPECT_EQ(ordered_json::parse(nulls)["BIN"], "");

  for (const std::string& body : {first, nulls}) {
    SCOPED_TRACE(body);
    // The ID is taken from the body itself, so the PUT goes back to the row it was read from.
    const std::string path = "/api/contragents/" + std::to_string(ordered_json::parse(body)["ID"].get<int>());
    test::THttpClientResult put = FApi.Call("PUT", path, body);
    EXPECT_EQ(put.Body, R"({"status":"ok"})");
    EXPECT_EQ(FApi.Call("GET", path).Body, body);
  }
  // The bytes themselves, not their hex text; the NULLs that read as an empty text still NULL (a NULL number
  // reads as 0 and comes back as 0).
  EXPECT_EQ(
      FDb.QueryInt("SELECT COUNT(*) FROM R_CONTRAGENTS WHERE ID = 1 AND BIN = x'00FF41' AND "
                   "BFIX = x'0A0B0C0D' AND CAST(BB AS VARCHAR(8) CHARACTER SET OCTETS) = x'000102FF7F' AND "
                   "TAX_NUMBER = 9007199254740993 AND N18 = 12345678.1234 AND CREDIT_LIMIT = 0.29"),
      1);
  // BIN, a variable binary column, can hold zero bytes, so the empty text was stored as an empty
  // value. BFIX, fixed at four bytes, stayed NULL.
  EXPECT_EQ(
      FDb.QueryInt("SELECT COUNT(*) FROM R_CONTRAGENTS WHERE ID = 2 AND DT IS NULL AND TM IS NULL AND "
                   "CREATED_AT IS NULL AND TAX_NUMBER IS NULL AND BFIX IS NULL AND BIN = '' AND N18 = 0"),
      1);

  // A new row takes hex in either case.
  ASSERT_EQ(FApi.Call("POST", "/api/contragents", R"({"NAME":"hex","BIN":"C0FFee","BB":""})").Body,
            R"({"status":"ok"})");
  // "C0FFee" in mixed case is stored as the bytes x'C0FFEE', and "" for a BLOB gives a BLOB of
  // zero length.
  EXPECT_EQ(FDb.QueryInt("SELECT COUNT(*) FROM R_CONTRAGENTS WHERE NAME = 'hex' AND BIN = x'C0FFEE' AND "
                         "OCTET_LENGTH(BB) = 0"),
            1);
}

// Each bad value is sent both as a PUT to row 1 and as a POST. The cases are: an odd digit count,
// a non-hex digit, a space, a "0x" prefix, a number, a boolean, and 20 hex digits, which are 10
// bytes against the column's 8. A valid NAME beside a bad BIN still leaves the row unchanged. The
// lower-case "bin" is named in the message as it was spelled.
TEST_F(PelmorApiTest, BinaryColumnsRefuseWhatIsNotHexAndTheRowStaysAsItWas) {
  FDb.Exec("ALTER TABLE R_CONTRAGENTS ADD BIN VARCHAR(8) CHARACTER SET OCTETS, ADD BB BLOB SUB_TYPE BINARY");
  FDb.Exec("UPDATE R_CONTRAGENTS SET BIN = x'00FF41', BB = x'01' WHERE ID = 1");
  struct TCase {
    std::string Body;
    std::string Member;
  };
  const TCase cases[] = {
      {R"({"BIN":"0"})", "BIN"},     {R"({"BIN":"0g"})", "BIN"},
      {R"({"BIN":"00 ff"})", "BIN"}, {R"({"BIN":"0x00ff"})", "BIN"},
      {R"({"BB":"abc"})", "BB"},     {R"({"BB":12})", "BB"},
      {R"({"BIN":true})", "BIN"},    {R"({"NAME":"changed","BIN":"zz"})", "BIN"},
      {R"({"bin":"ééé"})", "bin"},   {R"({"NAME":"x","BIN":"00112233445566778899"})", "BIN"},
  };
  const std::string before = FApi.Call("GET", "/api/contragents/1").Body;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Body);
    for (const auto& [method, path] : {std::pair<std::string, std::string>{"PUT", "/api/contragents/1"},
                                       std::pair<std::string, std::string>{"POST", "/api/contragents"}}) {
      test::THttpClientResult reply = FApi.Call(method, path, c.Body);
      EXPECT_EQ(reply.Status, 500) << method;
      const ordered_json body = ordered_json::parse(reply.Body);
      EXPECT_EQ(body["error"], "Internal server error");
      // rfind with position 0 is a starts-with test: the message must begin with the member's
      // name.
      EXPECT_EQ(body["message"].get<std::string>().rfind("Member \"" + c.Member + "\": ", 0), 0u)
          << reply.Body;
    }
  }
  EXPECT_EQ(FApi.Call("GET", "/api/contragents/1").Body, before);
  EXPECT_EQ(FDb.QueryInt("SELECT COUNT(*) FROM R_CONTRAGENTS"), 3);
}

// A repeated member is refused before anything is written. When two members spell one column
// differently, the message names the column instead of a member.
TEST_F(PelmorApiTest, RepeatedMembersAreRefusedNamingTheMember) {
  struct TCase {
    const char* Method;
    const char* Path;
    const char* Body;
    const char* Message;
  };
  const TCase cases[] = {
      {"POST", "/api/contragents", R"({"NAME":"x","NAME":"y"})", R"(Member "NAME" is given more than once)"},
      {"PUT", "/api/contragents/1", R"({"NAME":"x","CODE":"c","NAME":"y"})",
       R"(Member "NAME" is given more than once)"},
      {"PUT", "/api/categories/1", R"({"SORT_ORDER":1,"SORT_ORDER":1})",
       R"(Member "SORT_ORDER" is given more than once)"},
      // Two spellings of one column.
      {"PUT", "/api/categories/1", R"({"name":"x","NAME":"y"})", "Column NAME is given more than once"},
  };
  const std::string before = FApi.Call("GET", "/api/contragents/1").Body;
  const std::string category = FApi.Call("GET", "/api/categories/1").Body;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Body);
    test::THttpClientResult reply = FApi.Call(c.Method, c.Path, c.Body);
    EXPECT_EQ(reply.Status, 500);
    EXPECT_EQ(ordered_json::parse(reply.Body)["message"], c.Message) << reply.Body;
  }
  EXPECT_EQ(FApi.Call("GET", "/api/contragents/1").Body, before);
  EXPECT_EQ(FApi.Call("GET", "/api/categories/1").Body, category);
  EXPECT_EQ(FDb.QueryInt("SELECT COUNT(*) FROM R_CONTRAGENTS"), 3);
}

// A body of very many members is read in about the time its text takes, in the order it was sent: the first
// member no column takes is the one named, and a member given twice at the very end is still found.
TEST_F(PelmorApiTest, BodiesOfVeryManyMembersAreReadPromptlyInTheirOrder) {
  // Members are numbered downwards, so "m300000" comes right after NAME. It is the first unknown
  // member in the order sent, which is what the message must name. Each member adds about 12
  // bytes, so the body is a few megabytes.
  const int kMembers = 300000;
  std::string filler;
  for (int i = kMembers; i > 0; --i) filler += ",\"m" + std::to_string(i) + "\":0";
  // A single total limit of 60 seconds is set. The headers must be spelled out because the
  // timeouts are the fifth parameter of Call.
  test::THttpClientTimeouts patience;
  patience.TotalMs = 60000;
  const test::THeaderList headers = {{"X-API-KEY", kKey}};
  struct TCase {
    const char* Method;
    const char* Path;
    std::string Body;
    std::string Message;
  };
  const TCase cases[] = {
      {"POST", "/api/contragents", R"({"NAME":"x")" + filler + "}",
       R"(Unknown column "m300000" in table R_CONTRAGENTS)"},
      {"PUT", "/api/categories/1", R"({"NAME":"x")" + filler + R"(,"NAME":"y"})",
       R"(Member "NAME" is given more than once)"},
  };
  const std::string before = FApi.Call("GET", "/api/contragents/1").Body;
  const std::string category = FApi.Call("GET", "/api/categories/1").Body;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Message);
    test::THttpClientResult reply = FApi.Call(c.Method, c.Path, c.Body, headers, patience);
    EXPECT_EQ(reply.Status, 500) << reply.Error;
    // Parsing without exceptions turns a reply that is not JSON into a discarded value, so the
    // check below reports the raw reply instead of throwing.
    const ordered_json body = ordered_json::parse(reply.Body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << reply.Error << reply.Body;
    EXPECT_EQ(body["message"], c.Message) << reply.Body;
  }
  EXPECT_EQ(FApi.Call("GET", "/api/contragents/1").Body, before);
  EXPECT_EQ(FApi.Call("GET", "/api/categories/1").Body, category);
  EXPECT_EQ(FDb.QueryInt("SELECT COUNT(*) FROM R_CONTRAGENTS"), 3);
}

// A body whose tree would be too deep or too costly for its length is refused before the tree is built,
// with the reader's error; a body right at the nesting limit is read, and refused only for what it holds.
TEST_F(PelmorApiTest, DeepOrCostlyBodiesAreRefusedBeforeTheyAreRead) {
  // nested(L) wraps L-1 arrays in the outer object, so nested(64) is 64 levels: one object and 63
  // arrays. It passes the depth check and is refused only because an array cannot be a column
  // value. nested(65) is one level too deep.
  auto nested = [](int ALevels) {
    return R"({"NAME":)" + std::string(static_cast<std::size_t>(ALevels - 1), '[') +
           std::string(static_cast<std::size_t>(ALevels - 1), ']') + "}";
  };
  // The body is 300025 bytes: a 21-byte prefix, 100000 copies of "{}," and a 4-byte tail. It is
  // shallow but holds 100001 values, which the reader's cost limit refuses.
  std::string wide = R"({"NAME":"x","PHONE":[)";
  for (int i = 0; i < 100000; ++i) wide += "{},";
  wide += "{}]}";
  struct TCase {
    const char* Name;
    std::string Body;
    std::string Message;
  };
  const TCase cases[] = {
      {"64 levels", nested(64), R"(Member "NAME": a JSON array cannot be a column value)"},
      {"65 levels", nested(65), "JSON nested deeper than 64 levels"},
      {"16 MiB of opening brackets", std::string(16u << 20, '['), "JSON nested deeper than 64 levels"},
      {"100000 empty objects", wide,
       "JSON too complex: its values would take more than 16 times the size of its text"},
  };
  const std::string before = FApi.Call("GET", "/api/contragents/1").Body;
  const std::string category = FApi.Call("GET", "/api/categories/1").Body;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Every case goes through all four write routes, so the limits hold for both resources and
    // both methods.
    for (const auto& [method, path] : {std::pair<std::string, std::string>{"POST", "/api/contragents"},
                                       {"PUT", "/api/contragents/1"},
                                       {"POST", "/api/categories"},
                                       {"PUT", "/api/categories/1"}}) {
      test::THttpClientResult reply = FApi.Call(method, path, c.Body);
      EXPECT_EQ(reply.Status, 500) << method << " " << path;
      const ordered_json body = ordered_json::parse(reply.Body, nullptr, false);
      EXPECT_EQ(body["error"], "Internal server error") << reply.Body;
      // The output is cut to 300 bytes because the bodies here can be megabytes long.
      EXPECT_EQ(body["message"], c.Message) << reply.Body.substr(0, 300);
    }
  }
  EXPECT_EQ(FApi.Call("GET", "/api/contragents/1").Body, before);
  EXPECT_EQ(FApi.Call("GET", "/api/categories/1").Body, category);
  EXPECT_EQ(FDb.QueryInt("SELECT COUNT(*) FROM R_CONTRAGENTS"), 3);
}

// What the client sent is named as sent: the member, not a parameter of the statement, and escaped for the
// reply once. Control characters are shown as U+FFFD: a NUL would cut the message short.
TEST_F(PelmorApiTest, ErrorsNameTheBodysMemberEscapedOnce) {
  // The reply's message is parsed from JSON before it is compared. A quote or backslash in a
  // member name therefore has to appear exactly once, showing it was escaped once for the reply.
  // 18446744073709551615 is 2^64-1, one past what a signed 64-bit integer holds. The last case
  // spells the replacement character as its three UTF-8 bytes.
  struct TCase {
    std::string Body;
    std::string Message;
  };
  const TCase cases[] = {
      {R"({"NAME":{"a":1}})", R"(Member "NAME": a JSON object cannot be a column value)"},
      {R"({"CODE":"c","phone":[1]})", R"(Member "phone": a JSON array cannot be a column value)"},
      {R"({"TAX_NUMBER":18446744073709551615})",
       R"(Member "TAX_NUMBER": 18446744073709551615 does not fit in a 64-bit integer)"},
      {R"({"NAME":")" + std::string(40000, 'a') + R"("})",
       R"(Member "NAME": a text of 40000 bytes is longer than 32765, the most a column other than a BLOB takes)"},
      {R"({"Bad\"Name":1})", R"(Unknown column "Bad"Name" in table R_CONTRAGENTS)"},
      {R"({"Bad\\Name":1})", R"(Unknown column "Bad\Name" in table R_CONTRAGENTS)"},
      {R"({"Bad\nName\u0000":1})",
       "Unknown column \"Bad\xEF\xBF\xBDName\xEF\xBF\xBD\" in table R_CONTRAGENTS"},
  };
  const std::string before = FApi.Call("GET", "/api/contragents/1").Body;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Body.substr(0, 60));
    test::THttpClientResult reply = FApi.Call("PUT", "/api/contragents/1", c.Body);
    EXPECT_EQ(reply.Status, 500);
    EXPECT_EQ(ordered_json::parse(reply.Body)["message"], c.Message) << reply.Body.substr(0, 200);
  }
  EXPECT_EQ(FApi.Call("GET", "/api/contragents/1").Body, before);
}

// A value its column cannot take is refused by the server, whose message does not say which value it was:
// the reply names the member as sent, followed by the server's own reason. Nothing is written.
TEST_F(PelmorApiTest, ValuesTheirColumnsRefuseAreNamedByTheirMember) {
  // A value's message must start with the member as it was sent, lower-case spelling included, and
  // then contain the database's own reason. longName is 101 two-byte letters: the reason counts
  // 101, so the column's length is checked in characters and not in bytes.
  struct TCase {
    const char* Resource;
    std::string Body;
    std::string Member;
    std::string Reason;  // a part of the server's message
  };
  std::string longName;  // 101 letters where 100 fit
  for (int i = 0; i < 101; ++i) longName += "ї";
  const TCase cases[] = {
      {"/api/contragents", R"({"NAME":"x","CREATED_AT":"2024-13-01"})", "CREATED_AT",
       "conversion error from string \"2024-13-01\""},
      {"/api/contragents", R"({"NAME":"x","created_at":"soon"})", "created_at",
       "conversion error from string \"soon\""},
      {"/api/contragents", R"({"NAME":"x","TAX_NUMBER":"12ab"})", "TAX_NUMBER",
       "conversion error from string \"12ab\""},
      {"/api/contragents", R"({"NAME":"x","TAX_NUMBER":"99999999999999999999"})", "TAX_NUMBER",
       "numeric value is out of range"},
      {"/api/contragents", R"({"NAME":"x","TAX_NUMBER":1e20})", "TAX_NUMBER",
       "numeric value is out of range"},
      {"/api/contragents", R"({"NAME":"x","IS_ACTIVE":"maybe"})", "IS_ACTIVE",
       "conversion error from string \"maybe\""},
      {"/api/contragents", R"({"NAME":"x","CODE":"123456789012345678901","PHONE":"1"})", "CODE",
       "string right truncation"},
      {"/api/categories", R"({"NAME":"x","SORT_ORDER":70000})", "SORT_ORDER",
       "numeric value is out of range"},
      {"/api/categories", R"({"PARENT_ID":"3000000000","NAME":"x"})", "PARENT_ID",
       "numeric value is out of range"},
      {"/api/categories", R"({"Name":")" + longName + R"("})", "Name",
       "string right truncation -expected length 100, actual 101"},
  };
  const std::string contragent = FApi.Call("GET", "/api/contragents/1").Body;
  const std::string category = FApi.Call("GET", "/api/categories/1").Body;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Body.substr(0, 80));
    // A path ending in '1' is sent as a PUT to row 1, and the collection path as a POST, so each
    // case is tried both as an update and as an insert.
    for (const std::string& path : {std::string(c.Resource), std::string(c.Resource) + "/1"}) {
      test::THttpClientResult reply = FApi.Call(path.back() == '1' ? "PUT" : "POST", path, c.Body);
      EXPECT_EQ(reply.Status, 500) << path;
      const ordered_json body = ordered_json::parse(reply.Body);
      EXPECT_EQ(body["error"], "Internal server error");
      // value() gives "" when no message is present, so a missing message fails the checks below
      // instead of throwing.
      const std::string message = body.value("message", "");
      EXPECT_EQ(message.rfind("Member \"" + c.Member + "\": ", 0), 0u) << path << ": " << message;
      EXPECT_NE(message.find(c.Reason), std::string::npos) << path << ": " << message;
    }
  }
  EXPECT_EQ(FApi.Call("GET", "/api/contragents/1").Body, contragent);
  EXPECT_EQ(FApi.Call("GET", "/api/categories/1").Body, category);
  EXPECT_EQ(FDb.QueryInt("SELECT COUNT(*) FROM R_CONTRAGENTS"), 3);
  EXPECT_EQ(FDb.QueryInt("SELECT COUNT(*) FROM R_CATEGORIES"), 3);

  // Two members whose values their columns refuse alike: the server tells of one of them, in an order of
  // its own, and that one is named, never the other beside the first one's reason.
  struct TPair {
    std::string Body;
    // Only one of the two reasons is expected in the message; which one depends on the database's
    // order, not on the body's.
    std::vector<std::pair<std::string, std::string>> Refused;  // each member and what the reason says of it
  };
  const TPair pairs[] = {
      {R"({"NAME":"x","CREDIT_LIMIT":"abc","TAX_NUMBER":"def"})",
       {{"CREDIT_LIMIT", "\"abc\""}, {"TAX_NUMBER", "\"def\""}}},
      {R"({"TAX_NUMBER":"def","NAME":"x","CREDIT_LIMIT":"abc"})",
       {{"CREDIT_LIMIT", "\"abc\""}, {"TAX_NUMBER", "\"def\""}}},
      {R"({"CODE":"123456789012345678901","NAME":"x","PHONE":"1234567890123456789012345678901"})",
       {{"CODE", "expected length 20"}, {"PHONE", "expected length 30"}}},
      {R"({"PHONE":"1234567890123456789012345678901","CODE":"123456789012345678901","NAME":"x"})",
       {{"CODE", "expected length 20"}, {"PHONE", "expected length 30"}}},
  };
  // Each body is tried with its members in two orders. Exactly one listed reason must appear, and
  // the message must begin with that member's name.
  for (const TPair& c : pairs) {
    SCOPED_TRACE(c.Body);
    const std::string message =
        ordered_json::parse(FApi.Call("POST", "/api/contragents", c.Body).Body).value("message", "");
    int told = 0;
    for (const auto& [member, reason] : c.Refused) {
      // A reason the message does not contain belongs to the member the database did not report.
      if (message.find(reason) == std::string::npos) continue;
      ++told;
      EXPECT_EQ(message.rfind("Member \"" + member + "\": ", 0), 0u) << message;
    }
    EXPECT_EQ(told, 1) << message;
  }

  // A row refused as a whole keeps the server's message as it stands: no member is to blame.
  test::THttpClientResult whole = FApi.Call("POST", "/api/contragents", R"({"CODE":"c"})");
  // NAME is omitted, so the row fails as a whole on its NOT NULL column, and the database's text
  // is passed on with no member in front.
  EXPECT_EQ(whole.Status, 500);
  EXPECT_EQ(ordered_json::parse(whole.Body)["message"],
            R"(validation error for column "R_CONTRAGENTS"."NAME", value "*** null ***")");
  // ID 2 already exists, so the primary key is violated. The message must start with the
  // database's own text.
  whole = FApi.Call("POST", "/api/contragents", R"({"ID":2,"NAME":"x"})");
  EXPECT_EQ(whole.Status, 500);
  EXPECT_EQ(ordered_json::parse(whole.Body)["message"].get<std::string>().rfind("violation of PRIMARY", 0),
            0u)
      << whole.Body;
}

// A value of another kind is converted where nothing is lost; one the database would store changed, without
// a word, is refused naming its member: a fraction in an integer column, more decimal places than a column
// keeps, a text or binary value longer than its column (trailing blanks and zero bytes included).
TEST_F(PelmorApiTest, ValuesAreConvertedOnlyWhereNothingIsLost) {
  // Adds a NUMERIC(9,2), a CHAR(3), and two VARCHAR(3) columns in the WIN1251 and NONE character
  // sets, so limits can be tried in characters and in bytes.
  FDb.Exec(
      "ALTER TABLE R_CONTRAGENTS ADD BIN VARCHAR(8) CHARACTER SET OCTETS, ADD N NUMERIC(9,2), ADD C3 "
      "CHAR(3), "
      "ADD W3 VARCHAR(3) CHARACTER SET WIN1251, ADD B3 VARCHAR(3) CHARACTER SET NONE");
  struct TStored {
    std::string Body;
    std::string Column;
    ordered_json Reads;  // what a read of the row then gives for the column
  };
  // Numbers and booleans sent to a text column are stored as their text, with true as "1".
  // "1.50e1" fits an integer column because it is exactly 15. "ab " in CHAR(3) reads back as "ab".
  // "éa" is three UTF-8 bytes, exactly what B3 holds. Sixteen hex digits are exactly BIN's 8
  // bytes.
  const TStored stored[] = {
      {R"({"NAME":5})", "NAME", "5"},
      {R"({"NAME":1.5})", "NAME", "1.5"},
      {R"({"NAME":0.1})", "NAME", "0.1"},
      {R"({"NAME":-2e-7})", "NAME", "-2e-07"},
      {R"({"NAME":1.2345678901234567e+100})", "NAME", "1.2345678901234567e+100"},
      {R"({"NAME":true})", "NAME", "1"},
      {R"({"name":"lower case"})", "NAME", "lower case"},
      {R"({"TAX_NUMBER":2.0})", "TAX_NUMBER", "2"},
      {R"({"TAX_NUMBER":"1.50e1"})", "TAX_NUMBER", "15"},
      {R"({"TAX_NUMBER":true})", "TAX_NUMBER", "1"},
      {R"({"CREDIT_LIMIT":"0.25"})", "CREDIT_LIMIT", 0.25},
      {R"({"IS_ACTIVE":"false"})", "IS_ACTIVE", false},
      {R"({"N":1.5})", "N", 1.5},
      {R"({"N":"12.50"})", "N", 12.5},
      {R"({"N":-0.07})", "N", -0.07},
      {R"({"CODE":"12345678901234567890"})", "CODE", "12345678901234567890"},
      {R"({"C3":"ab "})", "C3", "ab"},
      {R"({"W3":"їїї"})", "W3", "їїї"},
      // Character set NONE keeps bytes, and counts them.
      {R"({"B3":"éa"})", "B3", "éa"},
      {R"({"BIN":"0000000000000000"})", "BIN", "0000000000000000"},
  };
  // Each PUT changes row 1 in place. Only the named column is read back, so earlier cases do not
  // affect the check.
  for (const TStored& c : stored) {
    SCOPED_TRACE(c.Body);
    test::THttpClientResult put = FApi.Call("PUT", "/api/contragents/1", c.Body);
    EXPECT_EQ(put.Body, R"({"status":"ok"})");
    EXPECT_EQ(ordered_json::parse(FApi.Call("GET", "/api/contragents/1").Body)[c.Column], c.Reads);
  }

  struct TRefused {
    const char* Resource;
    std::string Body;
    std::string Member;
    std::string Reason;
  };
  // Trailing blanks count toward the length: CODE gets 20 digits plus 3 blanks, 23 against 20, and
  // "abc " is 4 against C3's 3. Eighteen hex digits are 9 bytes against BIN's 8. "éa " is 4 bytes
  // in B3, where bytes are counted.
  const TRefused refused[] = {
      {"/api/contragents", R"({"TAX_NUMBER":1.5})", "TAX_NUMBER",
       "1.5 is not a whole number, and the column holds whole numbers"},
      {"/api/contragents", R"({"tax_number":"1.5"})", "tax_number", "\"1.5\" is not a whole number"},
      {"/api/contragents", R"({"TAX_NUMBER":"150e-2"})", "TAX_NUMBER", "\"150e-2\" is not a whole number"},
      {"/api/categories", R"({"SORT_ORDER":2.5})", "SORT_ORDER", "2.5 is not a whole number"},
      {"/api/categories", R"({"NAME":"x","PARENT_ID":0.1})", "PARENT_ID", "0.1 is not a whole number"},
      {"/api/contragents", R"({"N":1.555})", "N",
       "1.555 has more decimal places than the 2 the column keeps"},
      {"/api/contragents", R"({"N":"-0.001"})", "N", "\"-0.001\" has more decimal places than the 2"},
      {"/api/contragents", R"({"BIN":"000000000000000000"})", "BIN",
       "9 bytes are more than the 8 the column holds"},
      {"/api/contragents", R"({"CODE":"12345678901234567890   "})", "CODE",
       "23 characters are more than the 20 the column holds"},
      {"/api/contragents", R"({"C3":"abc "})", "C3", "4 characters are more than the 3 the column holds"},
      {"/api/contragents", R"({"W3":"їїї "})", "W3", "4 characters are more than the 3 the column holds"},
      {"/api/contragents", R"({"B3":"éa "})", "B3", "4 bytes are more than the 3 the column holds"},
  };
  const std::string contragent = FApi.Call("GET", "/api/contragents/1").Body;
  const std::string category = FApi.Call("GET", "/api/categories/1").Body;
  for (const TRefused& c : refused) {
    SCOPED_TRACE(c.Body);
    for (const std::string& path : {std::string(c.Resource), std::string(c.Resource) + "/1"}) {
      test::THttpClientResult reply = FApi.Call(path.back() == '1' ? "PUT" : "POST", path, c.Body);
      EXPECT_EQ(reply.Status, 500) << path;
      const std::string message = ordered_json::parse(reply.Body).value("message", "");
      // The member and the start of the reason are checked together as one prefix, so the reason
      // must directly follow the member's name.
      EXPECT_EQ(message.rfind("Member \"" + c.Member + "\": " + c.Reason, 0), 0u) << path << ": " << message;
    }
  }
  EXPECT_EQ(FApi.Call("GET", "/api/contragents/1").Body, contragent);
  EXPECT_EQ(FApi.Call("GET", "/api/categories/1").Body, category);
  EXPECT_EQ(FDb.QueryInt("SELECT COUNT(*) FROM R_CONTRAGENTS"), 3);
  EXPECT_EQ(FDb.QueryInt("SELECT COUNT(*) FROM R_CATEGORIES"), 3);
}

// A request with no key header gets "API token required" and a wrong key gets 401. The route list
// has 15 entries; the ten resource routes are checked at positions 5 to 14, in the order shown.
TEST_F(PelmorApiTest, KeyIsCheckedAndTheRouteTableAndSchemasAreListed) {
  EXPECT_EQ(FApi.Call("GET", "/api/contragents", "", {}).Body, R"({"error":"API token required"})");
  test::THttpClientResult wrong = FApi.Call("GET", "/api/categories", "", {{"X-API-KEY", "other"}});
  EXPECT_EQ(wrong.Status, 401);
  EXPECT_EQ(wrong.Body, R"({"error":"API key does not match"})");

  ordered_json list = ordered_json::parse(FApi.Call("GET", "/api/list").Body);
  ASSERT_EQ(list.size(), 15u);
  const char* const expected[][2] = {
      {"GET", "/api/contragents"},         {"GET", "/api/contragents/{id}"},
      {"POST", "/api/contragents"},        {"PUT", "/api/contragents/{id}"},
      {"DELETE", "/api/contragents/{id}"}, {"GET", "/api/categories"},
      {"GET", "/api/categories/{id}"},     {"POST", "/api/categories"},
      {"PUT", "/api/categories/{id}"},     {"DELETE", "/api/categories/{id}"},
  };
  // Indices 0 to 4 of the list are not checked here.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(list[5 + i]["method"], expected[i][0]);
    EXPECT_EQ(list[5 + i]["endpoint"], expected[i][1]);
  }

  ordered_json doc = ordered_json::parse(FApi.Call("GET", "/api/openapi.json").Body);
  const ordered_json& schemas = doc["components"]["schemas"];
  // Both resource schemas give a type only for id and allow any other member, so a row's columns
  // are not listed.
  EXPECT_EQ(schemas["Contragent"].dump(),
            R"({"type":"object","properties":{"id":{"type":"integer"}},"additionalProperties":true})");
  EXPECT_EQ(schemas["Category"], schemas["Contragent"]);
  EXPECT_EQ(schemas["ContragentList"]["items"]["$ref"], "#/components/schemas/Contragent");
  EXPECT_EQ(schemas["CategoryList"]["items"]["$ref"], "#/components/schemas/Category");
  EXPECT_EQ(doc["paths"]["/api/categories/{id}"]["put"]["tags"][0], "categories");
}

// 8 clients each run 15 rounds of create, list and read, so the table ends with 3 + 120 = 123
// rows. Each list must already show the row its own client just created. Failures are counted in
// an atomic, since all threads add to it, and checked once after every thread is joined.
TEST_F(PelmorApiTest, ConcurrentRequestsAreAllAnswered) {
  constexpr int kClients = 8;
  constexpr int kRounds = 15;
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    // t is captured by value because the loop changes it. FApi is captured by reference and
    // outlives the threads, since all of them are joined below.
    clients.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        const std::string name = "Клієнт " + std::to_string(t) + "-" + std::to_string(r);
        if (FApi.Call("POST", "/api/contragents", ordered_json{{"NAME", name}}.dump()).Body !=
            R"({"status":"ok"})")
          ++wrong;
        test::THttpClientResult list = FApi.Call("GET", "/api/contragents");
        if (list.Status != 200 || list.Body.find(name) == std::string::npos) ++wrong;
        if (FApi.Call("GET", "/api/categories/1").Status != 200) ++wrong;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(FDb.QueryInt("SELECT COUNT(*) FROM R_CONTRAGENTS"), 3 + kClients * kRounds);
}

// A server of the test's own, so stopping it leaves the other suites' server alone.
TEST(PelmorApiDatabaseTest, DatabaseDownAnswers500WithTheReasonAndServesAgainWhenBack) {
  // Declared in the order server, database, API, so the API stops before the database is dropped
  // and the server is stopped last.
  test::TPrivateFirebirdServer server;
  TPelmorTestDb db(server.Settings());
  TRunningApi api(db.Dsn());
  ASSERT_EQ(api.Call("GET", "/api/categories").Status, 200);

  // After the server stops, the worker's status turns to error once it notices, and the test waits
  // up to 15 seconds for that.
  server.Stop();
  ASSERT_TRUE(WaitUntil([&] { return api.Context().GetWorkerStatus("DBWorker").Status == stError; }, 15s));
  test::THttpClientResult down = api.Call("GET", "/api/categories");
  EXPECT_EQ(down.Status, 500);
  EXPECT_EQ(ordered_json::parse(down.Body)["error"], "Internal server error");
  EXPECT_FALSE(ordered_json::parse(down.Body)["message"].get<std::string>().empty());
  ordered_json status = ordered_json::parse(api.Call("GET", "/api/status").Body);
  bool reported = false;
  // Status lists every worker; if several are named DBWorker, the last one decides.
  for (const ordered_json& worker : status["workers"])
    if (worker["workerName"] == "DBWorker")
      reported = worker["status"] == "Error" && !worker["statusMessage"].get<std::string>().empty();
  EXPECT_TRUE(reported) << status.dump();

  // The same API and worker objects are used again: a 200 within 15 seconds shows they reconnect
  // on their own, and three categories show the demo data outlived the restart.
  server.Start();
  EXPECT_TRUE(WaitUntil([&] { return api.Call("GET", "/api/categories").Status == 200; }, 15s));
  EXPECT_EQ(ordered_json::parse(api.Call("GET", "/api/categories").Body).size(), 3u);
}

}  // namespace
}  // namespace kovira::pelmor
