// Token authentication and administration over the API: the first initialisation, roles, creation, listing,
// revocation and expiry, on a scratch token file.
#include "tests/dunvel/threadapifixture.h"

namespace kovira {
namespace {

TEST_F(DunvelApiTest, InitialiseOnceWithoutATokenThenOnlyWithOne) {
  // Without a token only the exact URL "/api/admin/initialise" gets through. A query string, a
  // trailing slash or any other route answers 401 "API token required".
  for (const char* url : {"/api/admin/initialise?x=1", "/api/admin/initialise/", "/api/status"}) {
    THttpClientResult reply = Call("GET", url);
    EXPECT_EQ(reply.Status, 401) << url;
    EXPECT_EQ(reply.Body, kTokenRequired) << url << ": only the exact URL passes without a token";
  }
  EXPECT_EQ(Call("POST", "/api/admin/initialise").Body, kUnknownEndpoint) << "passes, but no POST route";
  // A well-formed but unknown token is "Token not found", even while no store file exists.
  EXPECT_EQ(Call("GET", "/api/status", "0F0F0F0F-0000-4000-8000-000000000000").Body, kTokenNotFound);
  EXPECT_FALSE(std::filesystem::exists(FTokenPath)) << "nothing creates the file but the initialisation";

  THttpClientResult first = Call("GET", "/api/admin/initialise");
  ASSERT_EQ(first.Status, 201) << first.Body;
  EXPECT_EQ(first.ContentType, "application/json");
  json body = json::parse(first.Body);
  // ordered_json keeps member order, so the first key is the first one the server wrote.
  ASSERT_EQ(body.size(), 3u);
  EXPECT_EQ(body.begin().key(), "status");
  EXPECT_EQ(body["status"], "ok");
  EXPECT_EQ(body["message"], "Token database initialised.");
  std::string admin = body["admin_token"];
  // 36 characters, the length of the 8-4-4-4-12 form the token files use.
  EXPECT_EQ(admin.size(), 36u);
  // Re-dumping the parsed reply gives it in compact form, so this checks member order and values
  // in one comparison.
  EXPECT_EQ(json::parse(first.Body).dump(),
            R"({"status":"ok","message":"Token database initialised.","admin_token":")" + admin + "\"}");

  // Once the file exists, the initialise route is closed to tokenless calls. With the admin token
  // it is refused with 403, and a warning is logged.
  EXPECT_EQ(Call("GET", "/api/admin/initialise").Body, kTokenRequired);
  THttpClientResult again = Call("GET", "/api/admin/initialise", admin);
  EXPECT_EQ(again.Status, 403);
  EXPECT_EQ(again.Body, R"({"error":"Forbidden", "message":"Database is already initialised."})");
  EXPECT_NE(NewLog().find("[WARN ] Attempt to reinitialise existing token database.\r\n"), std::string::npos);
  EXPECT_EQ(Call("GET", "/api/status", admin).Status, 200);
  EXPECT_EQ(NewLog().find(admin), std::string::npos) << "the token itself is never logged";
}

// A token file that cannot be reached may hold every token of the shop: every token check answers 500, the
// initialise route makes no new store, why is logged once, and the mended file counts at once.
TEST_F(DunvelApiTest, ATokenFileThatCannotBeReachedFailsEveryRequestUntilMended) {
  // The folder holding the token file. Each case ruins one path and later restores it.
  const std::string folder = std::filesystem::path(FTokenPath).parent_path().string();
  struct TCase {
    const char* Name;
    const char* Reason;
    std::string Moved, InTheWay;  // moved away, and what is put in its place (a folder when it ends in "/")
  };
  const TCase cases[] = {
      {"a file in place of its folder", "Not a directory", folder, folder},
      {"a folder in place of the file", "Is a directory", FTokenPath, FTokenPath + "/"},
  };
  const std::string kUnreadable =
      R"({"error":"Internal server error", "message":"The token file cannot be read"})";
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case starts with no folder at all, so InitialiseTokenDatabase writes a fresh store and
    // admin token, saved for the comparison at the end.
    std::filesystem::remove_all(folder);
    std::string admin;
    ASSERT_TRUE(TTokenStore(FTokenPath).InitialiseTokenDatabase(admin));
    const std::string saved = testing::ReadFile(FTokenPath);
    // The real path moves to ".away" and something takes its place. In the first case a file
    // stands where the folder was, giving "Not a directory"; in the second an empty folder stands
    // where the file was, giving "Is a directory".
    std::filesystem::rename(c.Moved, c.Moved + ".away");
    if (c.InTheWay.back() == '/')
      std::filesystem::create_directory(c.InTheWay);
    else
      testing::WriteFile(c.InTheWay, "in the way");

    // A service just started on that file.
    TTokenStore tokens(FTokenPath);
    // A separate server on the ruined file, started only after the damage.
    auto api = StartThread<THttpServerThread>(&FContext, tokens);
    ASSERT_TRUE(testing::WaitUntil([&] { return api->ActivePort() != 0; }, 10s));
    auto call = [&](const std::string& APath, const std::string& AToken) {
      test::THeaderList headers;
      if (!AToken.empty()) headers.emplace_back("X-API-KEY", AToken);
      return test::Request("GET", "http://127.0.0.1:" + std::to_string(api->ActivePort()) + APath, "",
                           headers);
    };
    // Five calls in all: /api/status and the initialise route with the admin token, twice each,
    // and the initialise route once without a token, since it is the one URL let through without
    // one. Each must answer 500 with kUnreadable.
    for (const std::string& token : {admin, std::string(), admin}) {
      for (const char* path : {"/api/status", "/api/admin/initialise"}) {
        if (token.empty() && std::string(path) == "/api/status") continue;
        THttpClientResult reply = call(path, token);
        EXPECT_EQ(reply.Status, 500) << path;
        EXPECT_EQ(reply.Body, kUnreadable) << path;
      }
    }
    // However many calls fail, this reason, with the path in quotes, must be logged exactly once.
    const std::string reason = "Cannot read the token file \"" + FTokenPath + "\": " + c.Reason;
    std::size_t logged = 0;
    const std::string log = NewLog();
    // Counts every occurrence, each search starting one past the previous hit.
    for (std::size_t at = log.find("[ERROR] " + reason); at != std::string::npos;
         at = log.find("[ERROR] " + reason, at + 1))
      ++logged;
    EXPECT_EQ(logged, 1u) << log;

    // Removes what was put in the way (the small file or the empty folder) and puts the real path
    // back.
    std::filesystem::remove(c.Moved);
    std::filesystem::rename(c.Moved + ".away", c.Moved);
    // The initialise calls above left the saved store as it was.
    EXPECT_EQ(testing::ReadFile(FTokenPath), saved) << "no new store took its place";
    EXPECT_EQ(call("/api/status", admin).Status, 200) << "the mended file counts at once";
    EXPECT_EQ(call("/api/admin/initialise", "").Body, kTokenRequired);
    EXPECT_EQ(call("/api/admin/initialise", admin).Status, 403);
  }
}

TEST_F(DunvelApiTest, RacingFirstInitialisationsGiveOneStoredToken) {
  // Eight threads race for the first initialisation. Each writes only its own element of replies,
  // which is sized before any thread starts so no element moves.
  std::vector<THttpClientResult> replies(8);
  std::vector<std::thread> threads;
  for (auto& reply : replies) threads.emplace_back([&] { reply = Call("GET", "/api/admin/initialise"); });
  for (auto& thread : threads) thread.join();
  std::string admin;
  int created = 0;
  for (const auto& reply : replies) {
    if (reply.Status == 201) {
      ++created;
      admin = json::parse(reply.Body)["admin_token"];
    } else {
      // Refused by the handler (403) or, once the file existed, by the authentication (401).
      EXPECT_TRUE(reply.Status == 403 || reply.Status == 401) << reply.Status << " " << reply.Body;
    }
  }
  // Exactly one initialisation wins, and the store lists only its token.
  ASSERT_EQ(created, 1);
  json list = json::parse(Call("GET", "/api/admin/tokens", admin).Body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["token"], admin);
}

TEST_F(DunvelApiTest, RolesOnTheAdministrationRoutes) {
  // The token routes and the config route refuse worker and probationer with 403, each with its
  // own body, while the administrator gets the route's normal status.
  std::string admin = Initialise();
  std::string worker = MakeToken(admin, "worker");
  std::string probationer = MakeToken(admin, "probationer");
  // The administrator's DELETE in the loop revokes victim, after worker and probationer have been
  // refused the same request.
  std::string victim = MakeToken(admin, "worker");
  const std::string create = R"({"role":"worker","description":"x"})";
  struct TRoute {
    const char* Method;
    std::string Path;
    std::string Body;
    long AdminStatus;
    std::string Refusal;  // what the two other roles get, with 403
  };
  const TRoute routes[] = {
      {"GET", "/api/admin/tokens", "", 200, kUnauthorized},
      {"POST", "/api/admin/tokens", create, 201, kUnauthorized},
      {"DELETE", "/api/admin/token/" + victim, "", 200, kUnauthorized},
      {"GET", "/api/admin/config", "", 200, R"({"error":"Forbidden"})"},
      // The administrator passes the role test and is refused only for the missing file.
      {"POST", "/api/admin/upgrade", "", 422, kUnauthorized},
  };
  for (const TRoute& route : routes) {
    SCOPED_TRACE(route.Path);
    for (const std::string& token : {worker, probationer}) {
      THttpClientResult reply = Call(route.Method, route.Path, token, route.Body);
      EXPECT_EQ(reply.Status, 403);
      EXPECT_EQ(reply.Body, route.Refusal);
    }
    EXPECT_EQ(Call(route.Method, route.Path, admin, route.Body).Status, route.AdminStatus);
  }
  // Both non-administrator roles may still read status and the route list.
  for (const std::string& token : {worker, probationer}) {
    EXPECT_EQ(Call("GET", "/api/status", token).Status, 200);
    EXPECT_EQ(Call("GET", "/api/list", token).Status, 200);
  }
  EXPECT_EQ(Call("GET", "/api/status", victim).Body, kTokenNotFound) << "revoked above";
  EXPECT_EQ(NewLog().find(victim), std::string::npos)
      << "a token in a revocation's path stays out of the log, also when the revocation is refused";
}

TEST_F(DunvelApiTest, CreationBodiesAreCheckedInOrder) {
  // A body stops at the first check it fails, in this order: a JSON object; role and description
  // present as non-empty strings; a known role, spelt in lower case; then the expiry.
  std::string admin = Initialise();
  const std::string kNotObject = R"({"error":"Invalid JSON payload, expected an object."})";
  const std::string kMandatory = R"({"error":"Fields 'role' and 'description' are mandatory."})";
  const std::string kBadRole = R"({"error":"Invalid role specified."})";
  const std::string kBadDate = R"({"error":"Invalid date format for 'expiry_date'."})";
  struct TCase {
    std::string Body;
    long Status;
    std::string Reply;  // exact body; for 201 the "expires" it answers
  };
  // Month 13 and day-first dates are refused. A "T" or a blank separates date from time, and a
  // time without seconds gets :00, so "2030-01-02 03:04" answers "2030-01-02 03:04:00".
  const TCase cases[] = {
      {"", 400, kNotObject},
      {"  \r\n", 400, kNotObject},
      {"[]", 400, kNotObject},
      {"\"worker\"", 400, kNotObject},
      {"{}", 400, kMandatory},
      {R"({"role":"worker"})", 400, kMandatory},
      {R"({"role":1,"description":"x"})", 400, kMandatory},
      {R"({"role":"worker","description":""})", 400, kMandatory},
      {R"({"role":"Administrator","description":"x"})", 400, kBadRole},
      {R"({"role":"Empty","description":"x"})", 400, kBadRole},
      {R"({"role":"worker","description":"x","expires":"2030-13-01"})", 400, kBadDate},
      {R"({"role":"worker","description":"x","expires":"01.02.2030"})", 400, kBadDate},
      {R"({"role":"worker","description":"x","expires":"2030-01-02 10:00Z"})", 400, kBadDate},
      // Only a missing or empty "expires" means never; any other value that is no date-time text is refused,
      // so that no token meant to lapse is made one that never does.
      {R"({"role":"worker","description":"x"})", 201, "1899-12-30"},
      {R"({"role":"worker","description":"x","expires":""})", 201, "1899-12-30"},
      {R"({"role":"worker","description":"x","expires":"  "})", 400, kBadDate},
      {R"({"role":"worker","description":"x","expires":5})", 400, kBadDate},
      {R"({"role":"worker","description":"x","expires":0})", 400, kBadDate},
      {R"({"role":"worker","description":"x","expires":1767225600})", 400, kBadDate},
      {R"({"role":"worker","description":"x","expires":-1})", 400, kBadDate},
      {R"({"role":"worker","description":"x","expires":1.5})", 400, kBadDate},
      {R"({"role":"worker","description":"x","expires":true})", 400, kBadDate},
      {R"({"role":"worker","description":"x","expires":false})", 400, kBadDate},
      {R"({"role":"worker","description":"x","expires":null})", 400, kBadDate},
      {R"({"role":"worker","description":"x","expires":[]})", 400, kBadDate},
      {R"({"role":"worker","description":"x","expires":["2030-01-02"]})", 400, kBadDate},
      {R"({"role":"worker","description":"x","expires":{}})", 400, kBadDate},
      {R"({"role":"worker","description":"x","expires":"2030-01-02"})", 201, "2030-01-02"},
      {R"({"role":"worker","description":"x","expires":"2030-01-02T03:04:05"})", 201, "2030-01-02 03:04:05"},
      {R"({"role":"probationer","description":"x","expires":"2030-01-02 03:04"})", 201,
       "2030-01-02 03:04:00"},
      // Blanks around the text and before the time, and one-digit fields, are read; the reply shows the
      // expiry as stored. Any other character is no part of a date-time.
      {R"({"role":"worker","description":"x","expires":" 2030-1-2  3:04 "})", 201, "2030-01-02 03:04:00"},
      {R"({"role":"worker","description":"x","expires":"2030-01-02\u0000"})", 400, kBadDate},
      {R"({"role":"worker","description":"x","expires":"2030-01-02\t10:00"})", 400, kBadDate},
      {R"({"role":"administrator","description":"x"} and then anything)", 201, "1899-12-30"},
  };
  // Counts the 201 cases so the final list can be matched against the administrator's token plus
  // each one made.
  std::size_t created = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Body);
    THttpClientResult reply = Call("POST", "/api/admin/tokens", admin, c.Body);
    EXPECT_EQ(reply.Status, c.Status) << reply.Body;
    if (c.Status != 201) {
      EXPECT_EQ(reply.Body, c.Reply);
      continue;
    }
    ++created;
    json body = json::parse(reply.Body);
    ASSERT_EQ(body.size(), 4u);
    EXPECT_EQ(body.begin().key(), "status");
    EXPECT_EQ(body["status"], "ok");
    EXPECT_EQ(body["message"], "Token created successfully.");
    EXPECT_EQ(body["expires"], c.Reply);
    // A token made here is accepted at once.
    EXPECT_EQ(Call("GET", "/api/status", body["token"]).Status, 200);
  }
  EXPECT_EQ(json::parse(Call("GET", "/api/admin/tokens", admin).Body).size(), 1 + created)
      << "a refused creation stores no token";

  // Truncated JSON answers 500 with the parser's message, unlike the non-object bodies above,
  // which get 400.
  THttpClientResult broken = Call("POST", "/api/admin/tokens", admin, R"({"role":)");
  EXPECT_EQ(broken.Status, 500);
  json error = json::parse(broken.Body);
  EXPECT_EQ(error["error"], "Internal server error");
  EXPECT_NE(error["message"].get<std::string>().find("parse error"), std::string::npos) << broken.Body;
}

TEST_F(DunvelApiTest, ListRevokeAndExpiredTokens) {
  // stale expired in 2001, so it is left out of the list and refused; later expires far ahead and
  // stays listed.
  std::string admin = Initialise();
  std::string stale = MakeToken(admin, "worker", "2001-01-01T00:00:01");
  std::string worker = MakeToken(admin, "worker");
  std::string later = MakeToken(admin, "probationer", "2999-12-31 23:59:59");

  json list = json::parse(Call("GET", "/api/admin/tokens", admin).Body);
  ASSERT_EQ(list.size(), 3u) << list.dump() << ": the expired token is left out";
  for (const json& item : list) {
    // Each listed item's text begins with its token member, and its keys come in this fixed order.
    EXPECT_EQ(item.dump().find(R"({"token":")"), 0u) << item;
    std::vector<std::string> keys;
    for (const auto& [key, value] : item.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"token", "role", "description", "created", "expires"}));
    if (item["token"] == later) {
      EXPECT_EQ(item["expires"], "2999-12-31 23:59:59");
    } else if (item["token"] == worker) {
      EXPECT_EQ(item["expires"], 0) << "no expiry is listed as the number 0";
    } else {
      EXPECT_EQ(item["description"], "Initial administrator token");
    }
  }
  // The expired token is refused as though it had never been made.
  EXPECT_EQ(Call("GET", "/api/status", stale).Body, kTokenNotFound);

  // 1899-12-30 00:00:00 is the moment the store takes for "never": asked for as an expiry, it is a moment
  // long past like any before it, and the token it makes has expired, never one that lasts for ever.
  for (const char* expires : {"1899-12-30", "1899-12-30T00:00:00", "1899-12-30 00:00"}) {
    SCOPED_TRACE(expires);
    THttpClientResult made =
        Call("POST", "/api/admin/tokens", admin,
             json{{"role", "worker"}, {"description", "x"}, {"expires", expires}}.dump());
    ASSERT_EQ(made.Status, 201) << made.Body;
    EXPECT_EQ(json::parse(made.Body)["expires"], "1899-12-29 23:59:59")
        << "the reply must not show the text that stands for no expiry";
    EXPECT_EQ(Call("GET", "/api/status", json::parse(made.Body)["token"]).Body, kTokenNotFound);
  }
  // The three expired tokens just made are left out of the list, as stale is.
  EXPECT_EQ(json::parse(Call("GET", "/api/admin/tokens", admin).Body).size(), 3u);

  // The same token in lower case, which the DELETE must not find.
  std::string lower = worker;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  THttpClientResult refused = Call("DELETE", "/api/admin/token/" + lower, admin);
  EXPECT_EQ(refused.Status, 404) << "tokens are stored in upper case and compared exactly";
  EXPECT_EQ(refused.Body, R"({"error":"Token not found."})");
  // A segment not in the token's form matches no revocation route, so the reply is "Unknown
  // endpoint" rather than "Token not found.".
  EXPECT_EQ(Call("DELETE", "/api/admin/token/not-a-token!", admin).Body, kUnknownEndpoint);

  THttpClientResult revoked = Call("DELETE", "/api/admin/token/" + worker, admin);
  EXPECT_EQ(revoked.Status, 200);
  EXPECT_EQ(revoked.Body, R"({"status":"ok", "message":"Token revoked."})");
  EXPECT_EQ(Call("GET", "/api/status", worker).Body, kTokenNotFound);
  // A second revocation of the same token finds nothing.
  EXPECT_EQ(Call("DELETE", "/api/admin/token/" + worker, admin).Status, 404);
  EXPECT_EQ(json::parse(Call("GET", "/api/admin/tokens", admin).Body).size(), 2u);
  // A store read afresh from the file sees only the administrator token and later.
  EXPECT_EQ(TTokenStore(FTokenPath).ListActiveTokens().size(), 2u) << "the file follows every change";
}

// A revocation the token file cannot take is refused as a whole: the reply says so, the token goes on
// working (as it would after a restart), and the same request later, with room, revokes it.
TEST_F(DunvelApiTest, ARevocationThatCannotBeSavedSaysSoAndCanBeRetried) {
  std::string admin = Initialise();
  std::string till = MakeToken(admin, "worker");
  const std::string folder = std::filesystem::path(FTokenPath).parent_path().string();
  // With a file in place of the folder the token file cannot be written, yet the server goes on
  // accepting the tokens it holds.
  std::filesystem::rename(folder, folder + ".away");
  testing::WriteFile(folder, "a file where the folder should be");

  const std::string kNotRevoked =
      R"({"error":"Internal server error", "message":"The token was not revoked and stays valid: the token file cannot be written"})";
  // Two attempts show the failure repeats the same way, and the token still works after each.
  for (int attempt = 0; attempt < 2; ++attempt) {
    THttpClientResult failed = Call("DELETE", "/api/admin/token/" + till, admin);
    EXPECT_EQ(failed.Status, 500);
    EXPECT_EQ(failed.Body, kNotRevoked) << "never 'Token not found.' while the token is valid";
    EXPECT_EQ(Call("GET", "/api/status", till).Status, 200);
  }
  // Restores the folder. The file, read afresh, still holds the token.
  std::filesystem::remove(folder);
  std::filesystem::rename(folder + ".away", folder);
  EXPECT_EQ(TTokenStore(FTokenPath).ListActiveTokens().count(till), 1u) << "the file still holds it";

  // The same request, now that the file can be written, revokes it.
  THttpClientResult revoked = Call("DELETE", "/api/admin/token/" + till, admin);
  EXPECT_EQ(revoked.Status, 200);
  EXPECT_EQ(revoked.Body, R"({"status":"ok", "message":"Token revoked."})");
  EXPECT_EQ(Call("GET", "/api/status", till).Body, kTokenNotFound);
  EXPECT_EQ(TTokenStore(FTokenPath).ListActiveTokens().count(till), 0u);
  // The token stays out of the log across the failed revocations and the final one.
  EXPECT_EQ(NewLog().find(till), std::string::npos);
}

}  // namespace
}  // namespace kovira
