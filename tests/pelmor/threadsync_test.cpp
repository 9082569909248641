#include "pelmor/threadsync.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fbclient/fberror.h"
#include "pelmor/threadmain.h"
#include "tests/pelmor/pelmordb.h"
#include "tests/support/childprocess.h"
#include "tests/support/scratchhome.h"

namespace kovira::pelmor {
namespace {

using ordered_json = nlohmann::ordered_json;
using testing::TPelmorTestDb;
using testing::UsePelmorConfig;
using testing::WaitUntil;
using namespace std::chrono_literals;

class DBWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UsePelmorConfig(FDb.Dsn());
    FWorker = CreateThread<TDBWorkerThread>(&FContext, DBSettingsFromConfig());
  }
  void TearDown() override {
    FWorker->Terminate();
    FWorker->WaitFor();
    FWorker.reset();
  }

  int64_t WorkerAttachment() {
    return std::stoll(
        FWorker->ExecuteQuery("SELECT CURRENT_CONNECTION AS A FROM RDB$DATABASE")[0]["A"].get<std::string>());
  }
  // The transactions an attachment has open right now, seen from the test's own connection (asking the
  // worker would end the very transaction we look for).
  int64_t OpenTransactions(int64_t AAttachment) {
    return FDb.QueryInt("SELECT COUNT(*) FROM MON$TRANSACTIONS WHERE MON$ATTACHMENT_ID = " +
                        std::to_string(AAttachment));
  }
  // True when the attachment has no transaction open, or none soon: the worker's once-a-second check runs
  // a short one of its own, while one left open by a failed statement would stay.
  bool NoTransactionLeftOpen(int64_t AAttachment) {
    return WaitUntil([&] { return OpenTransactions(AAttachment) == 0; }, 5s);
  }

  TPelmorTestDb FDb;
  TSharedAppContext FContext;
  std::unique_ptr<TDBWorkerThread> FWorker;
};

TEST_F(DBWorkerTest, RowsMapEachColumnTypeToOneJSONKind) {
  FDb.Exec(
      "CREATE TABLE T_TYPES (K INTEGER, I INTEGER, S SMALLINT, B BOOLEAN, D DOUBLE PRECISION, F FLOAT, "
      "N NUMERIC(10,2), BI BIGINT, V VARCHAR(20), C CHAR(5), DT DATE, TM TIME, TS TIMESTAMP, "
      "TB BLOB SUB_TYPE TEXT, BB BLOB SUB_TYPE BINARY)");
  FDb.Exec("INSERT INTO T_TYPES (K) VALUES (1)");
  FDb.Exec(
      "INSERT INTO T_TYPES VALUES (2, -7, 5, TRUE, 2.5, 0.5, 12.50, 9007199254740993, 'Київ', 'ab', "
      "'2024-02-29', '23:59:58', '2024-03-01 09:15:00.123', 'довгий текст', x'00FF')");

  const ordered_json rows = FWorker->ExecuteQuery("SELECT * FROM T_TYPES ORDER BY K");
  ASSERT_EQ(rows.size(), 2u);
  // A NULL never becomes JSON null: each kind keeps its empty value.
  EXPECT_EQ(rows[0].dump(),
            R"({"K":1,"I":0,"S":0,"B":false,"D":0.0,"F":0.0,"N":0.0,"BI":"","V":"","C":"","DT":"","TM":"",)"
            R"("TS":"","TB":"","BB":""})");
  // BIGINT as text keeps 2^53+1 exact; dates and times in the one text form the worker documents.
  EXPECT_EQ(
      rows[1].dump(),
      R"({"K":2,"I":-7,"S":5,"B":true,"D":2.5,"F":0.5,"N":12.5,"BI":"9007199254740993","V":"Київ","C":"ab",)"
      R"("DT":"2024-02-29","TM":"23:59:58","TS":"2024-03-01 09:15:00.123","TB":"довгий текст","BB":"00ff"})");

  EXPECT_EQ(FWorker->ExecuteQuery("SELECT * FROM T_TYPES WHERE K = 3"), ordered_json::array());
}

// The resource reads write their JSON text themselves; it must be the text the JSON library writes.
TEST_F(DBWorkerTest, ResourceReadsWriteTheJSONLibrarysText) {
  FDb.Exec(
      "ALTER TABLE R_CATEGORIES ADD D DOUBLE PRECISION, ADD N NUMERIC(18,4), ADD B BOOLEAN, ADD BI BIGINT, "
      "ADD T TIME, ADD TS TIMESTAMP, ADD BIN VARCHAR(4) CHARACTER SET OCTETS, ADD TB BLOB SUB_TYPE TEXT, "
      "ADD BB BLOB SUB_TYPE BINARY, ADD \"quoted \"\"name\"\"\" INTEGER");
  FDb.Exec(
      "UPDATE R_CATEGORIES SET D = 0.1, N = -12345678901.5, B = TRUE, BI = -9223372036854775808, T = "
      "'00:00:00', "
      "TS = '2024-12-31 23:59:59.999', BIN = x'00FF', TB = 'a\"b\\c' || ASCII_CHAR(10) || ASCII_CHAR(1) || "
      "'ї', "
      "BB = x'DEADBEEF', \"quoted \"\"name\"\"\" = 7 WHERE ID = 1");
  FDb.Exec("UPDATE R_CATEGORIES SET D = 1e300, N = 0.0001, B = FALSE, DESCRIPTION = '\"' WHERE ID = 2");
  FDb.Exec("UPDATE R_CATEGORIES SET D = -2.5e-300 WHERE ID = 3");
  EXPECT_EQ(FWorker->GetCategoriesJSON(), FWorker->ExecuteQuery("SELECT * FROM R_CATEGORIES").dump());
  for (const int32_t id : {1, 2, 3}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(FWorker->GetCategoryJSON(id),
              FWorker->ExecuteQuery("SELECT * FROM R_CATEGORIES WHERE ID = :ID", {{"ID", id}})[0].dump());
  }
}

// Kept statements must follow the table: a column added or dropped shows in the next reads, and writes take
// the new column, once the worker's check has seen the change.
TEST_F(DBWorkerTest, KeptStatementsFollowChangesOfTheTablesColumns) {
  ASSERT_EQ(ordered_json::parse(FWorker->GetCategoryJSON(1)).size(), 5u);
  ASSERT_EQ(FWorker->DeleteCategory(42), R"({"error":"Delete failed or not found"})");
  FDb.Exec("ALTER TABLE R_CATEGORIES ADD COLOUR VARCHAR(10) DEFAULT 'red'");
  EXPECT_TRUE(
      WaitUntil([&] { return ordered_json::parse(FWorker->GetCategoryJSON(1)).contains("COLOUR"); }, 10s));
  EXPECT_EQ(FWorker->CreateCategory({{"NAME", "new"}}), R"({"status":"ok"})");
  EXPECT_EQ(ordered_json::parse(FWorker->GetCategoriesJSON())[3]["COLOUR"], "red");
  EXPECT_EQ(FWorker->UpdateCategory(2, {{"colour", "blue"}}), R"({"status":"ok"})");
  EXPECT_EQ(ordered_json::parse(FWorker->GetCategoryJSON(2))["COLOUR"], "blue");

  FDb.Exec("ALTER TABLE R_CATEGORIES DROP DESCRIPTION");
  EXPECT_TRUE(WaitUntil(
      [&] { return !ordered_json::parse(FWorker->GetCategoriesJSON())[0].contains("DESCRIPTION"); }, 10s));
  EXPECT_FALSE(ordered_json::parse(FWorker->GetCategoryJSON(1)).contains("DESCRIPTION"));
  EXPECT_THROW(FWorker->CreateCategory({{"NAME", "x"}, {"DESCRIPTION", "y"}}), EInvalidRequest);
  EXPECT_EQ(FWorker->DeleteCategory(3), R"({"status":"ok"})");
}

TEST_F(DBWorkerTest, TextRoundTripsUnchangedThroughUtf8AndWin1251Columns) {
  FDb.Exec("ALTER TABLE R_CONTRAGENTS ADD NOTE_1251 VARCHAR(60) CHARACTER SET WIN1251");
  const std::vector<std::string> texts = {
      "Ґанок «Їжак» — ТОВ \"Світанок\"",
      "back\\slash, tab\tand quote'",
      "ЁЖЄІЇҐ ёжєіїґ",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    ASSERT_EQ(FWorker->CreateContragent({{"NAME", text}, {"NOTE_1251", text}}), R"({"status":"ok"})");
    const int64_t id = FDb.QueryInt("SELECT MAX(ID) FROM R_CONTRAGENTS");
    const ordered_json row = ordered_json::parse(FWorker->GetContragentJSON(static_cast<int32_t>(id)));
    EXPECT_EQ(row["NAME"], text);
    EXPECT_EQ(row["NOTE_1251"], text);
  }
  // A UTF8 column takes any character; a WIN1251 column refuses what it cannot store rather than altering it.
  const std::string emoji = "Кава ☕ 𝄞";
  ASSERT_EQ(FWorker->CreateContragent({{"NAME", emoji}}), R"({"status":"ok"})");
  EXPECT_EQ(ordered_json::parse(FWorker->GetContragentJSON(
                static_cast<int32_t>(FDb.QueryInt("SELECT MAX(ID) FROM R_CONTRAGENTS"))))["NAME"],
            emoji);
  const int64_t before = FDb.QueryInt("SELECT COUNT(*) FROM R_CONTRAGENTS");
  EXPECT_THAT(
      [&] {
        FWorker->CreateContragent({{"NAME", "x"}, {"NOTE_1251", emoji}});
      },
      ::testing::ThrowsMessage<EInvalidRequest>(
          ::testing::AllOf(::testing::StartsWith("Member \"NOTE_1251\": "),
                           ::testing::HasSubstr("Cannot transliterate character between character sets"))));
  EXPECT_EQ(FDb.QueryInt("SELECT COUNT(*) FROM R_CONTRAGENTS"), before);
}

// Both resources are one family; the table shows each operation's fixed texts on both.
TEST_F(DBWorkerTest, ResourceOperationsAnswerTheirFixedTexts) {
  struct TFamily {
    const char* Table;
    std::string (TDBWorkerThread::*List)();
    std::string (TDBWorkerThread::*Get)(int32_t);
    std::string (TDBWorkerThread::*Create)(const ordered_json&);
    std::string (TDBWorkerThread::*Update)(int32_t, const ordered_json&);
    std::string (TDBWorkerThread::*Delete)(int32_t);
  };
  const TFamily families[] = {
      {"R_CONTRAGENTS", &TDBWorkerThread::GetContragentsJSON, &TDBWorkerThread::GetContragentJSON,
       &TDBWorkerThread::CreateContragent, &TDBWorkerThread::UpdateContragent,
       &TDBWorkerThread::DeleteContragent},
      {"R_CATEGORIES", &TDBWorkerThread::GetCategoriesJSON, &TDBWorkerThread::GetCategoryJSON,
       &TDBWorkerThread::CreateCategory, &TDBWorkerThread::UpdateCategory, &TDBWorkerThread::DeleteCategory},
  };
  TDBWorkerThread& w = *FWorker;
  for (const TFamily& f : families) {
    SCOPED_TRACE(f.Table);
    EXPECT_EQ(ordered_json::parse((w.*f.List)()).size(), 3u);
    EXPECT_EQ(ordered_json::parse((w.*f.Get)(2))["ID"], 2);
    EXPECT_EQ((w.*f.Get)(42), R"({"error":"Not found"})");

    // Lower-case member names mean the upper-case columns, as unquoted names in SQL do.
    EXPECT_EQ((w.*f.Create)({{"name", "Новий"}}), R"({"status":"ok"})");
    EXPECT_EQ(ordered_json::parse((w.*f.Get)(4))["NAME"], "Новий");
    EXPECT_EQ((w.*f.Update)(4, {{"NAME", "Змінений"}}), R"({"status":"ok"})");
    EXPECT_EQ(ordered_json::parse((w.*f.Get)(4))["NAME"], "Змінений");
    EXPECT_EQ((w.*f.Update)(42, {{"NAME", "x"}}), R"({"error":"Update failed or no changes made"})");
    // A body member ID moves the row, as the column list says.
    EXPECT_EQ((w.*f.Update)(4, {{"ID", 40}}), R"({"status":"ok"})");
    EXPECT_EQ(ordered_json::parse((w.*f.Get)(40))["NAME"], "Змінений");

    EXPECT_EQ((w.*f.Delete)(40), R"({"status":"ok"})");
    EXPECT_EQ((w.*f.Delete)(40), R"({"error":"Delete failed or not found"})");
    EXPECT_EQ(ordered_json::parse((w.*f.List)()).size(), 3u);
  }
  FDb.Exec("DELETE FROM R_CATEGORIES");
  EXPECT_EQ(w.GetCategoriesJSON(), "[]");
  EXPECT_EQ(w.ExecuteCommand("UPDATE R_CATEGORIES SET NAME = 'x' WHERE ID = :ID", {{"ID", 1}}), 0);
}

TEST_F(DBWorkerTest, MemberNamesThatAreNoColumnNeverReachTheDatabase) {
  const ordered_json bodies[] = {
      {{"NAME) VALUES ('x'); DELETE FROM R_CATEGORIES; --", "x"}},
      {{"NAME = 'hacked', CODE", "y"}},
      {{"\"NAME\"", "x"}},
      {{"NAME\" = 'x', \"CODE", "x"}},
      {{"ID_PARAM", 1}},
      {{"NAME", "x"}, {"NOSUCHCOLUMN", 1}},
      {{"name", "a"}, {"NAME", "b"}},  // both mean the same column
      ordered_json::object(),
  };
  for (const ordered_json& body : bodies) {
    SCOPED_TRACE(body.dump());
    EXPECT_THROW(FWorker->CreateContragent(body), EInvalidRequest);
    EXPECT_THROW(FWorker->UpdateContragent(1, body), EInvalidRequest);
  }
  EXPECT_EQ(FDb.QueryInt("SELECT COUNT(*) FROM R_CONTRAGENTS"), 3);
  EXPECT_EQ(FDb.QueryInt("SELECT COUNT(*) FROM R_CATEGORIES"), 3);
  EXPECT_EQ(FDb.QueryInt("SELECT COUNT(*) FROM R_CONTRAGENTS WHERE NAME = 'hacked' OR NAME = 'x'"), 0);
  try {
    FWorker->CreateContragent({{"NAME", "x"}, {"Bad\"Name", 1}});
    FAIL() << "no error";
  } catch (const EInvalidRequest& E) {
    EXPECT_STREQ(E.what(), R"(Unknown column "Bad"Name" in table R_CONTRAGENTS)");
  }
}

TEST_F(DBWorkerTest, FailedStatementIsRolledBackAndLeavesNoTransactionOpen) {
  const ordered_json bodies[] = {
      {{"NAME", nullptr}},               // NOT NULL
      {{"IS_ACTIVE", "maybe"}},          // no Boolean
      {{"TAX_NUMBER", "12ab"}},          // no number
      {{"NAME", {{"nested", 1}}}},       // objects bind to nothing
      {{"CODE", std::string(21, 'x')}},  // longer than VARCHAR(20)
  };
  const std::string before = FWorker->GetContragentJSON(1);
  const int64_t attachment = WorkerAttachment();
  for (const ordered_json& body : bodies) {
    SCOPED_TRACE(body.dump());
    EXPECT_THROW(FWorker->UpdateContragent(1, body), std::runtime_error);  // the database's or our own
    EXPECT_TRUE(NoTransactionLeftOpen(attachment));
  }
  EXPECT_THROW(FWorker->ExecuteQuery("SELECT * FROM NO_SUCH_TABLE"), EFbError);
  EXPECT_TRUE(NoTransactionLeftOpen(attachment));
  EXPECT_EQ(FWorker->GetContragentJSON(1), before);
}

TEST_F(DBWorkerTest, ConnectsReportsOkAndReopensALostConnection) {
  ASSERT_TRUE(
      WaitUntil([&] { return FContext.GetWorkerStatus("DBWorker").StatusMessage == "Connected"; }, 10s));
  EXPECT_EQ(FContext.GetWorkerStatus("DBWorker").Status, stOK);

  // The server drops the worker's attachment, as on a server restart; the statements kept on it go with it.
  EXPECT_EQ(ordered_json::parse(FWorker->GetContragentsJSON()).size(), 3u);
  const std::string first =
      FWorker->ExecuteQuery("SELECT CURRENT_CONNECTION AS A FROM RDB$DATABASE")[0]["A"].get<std::string>();
  FDb.Exec("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = " + first);
  EXPECT_TRUE(WaitUntil(
      [&] {
        try {
          return FWorker->ExecuteQuery("SELECT CURRENT_CONNECTION AS A FROM RDB$DATABASE")[0]["A"] != first;
        } catch (const EFbError&) {
          return false;
        }
      },
      10s));
  EXPECT_EQ(ordered_json::parse(FWorker->GetContragentsJSON()).size(), 3u);
}

TEST_F(DBWorkerTest, ConcurrentRequestsAllSucceedAndNoneIsLost) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        try {
          const std::string name = "c" + std::to_string(t) + "_" + std::to_string(r);
          if (FWorker->CreateCategory({{"NAME", name}}) != R"({"status":"ok"})") ++failures;
          const ordered_json rows =
              FWorker->ExecuteQuery("SELECT ID FROM R_CATEGORIES WHERE NAME = :N", {{"N", name}});
          if (rows.size() != 1 ||
              FWorker->GetCategoryJSON(rows[0]["ID"].get<int32_t>()).find(name) == std::string::npos)
            ++failures;
          if (!ordered_json::parse(FWorker->GetCategoriesJSON()).is_array()) ++failures;
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(FDb.QueryInt("SELECT COUNT(*) FROM R_CATEGORIES"), 3 + kThreads * kRounds);
}

// A server of the test's own, so stopping it leaves the other suites' server alone.
TEST(DBWorkerConnectionTest, ServerDownReportsErrorAndTheWorkerConnectsWhenItIsBack) {
  test::TPrivateFirebirdServer server;
  TPelmorTestDb db(server.Settings());
  UsePelmorConfig(db.Dsn(), 1);
  server.Stop();

  TSharedAppContext context;
  auto worker = CreateThread<TDBWorkerThread>(&context, DBSettingsFromConfig());
  auto status = [&] { return context.GetWorkerStatus("DBWorker"); };
  ASSERT_TRUE(WaitUntil([&] { return status().Status == stError; }, 10s));
  EXPECT_FALSE(status().StatusMessage.empty());
  // A request meanwhile tries the connection itself and fails with the client's message.
  try {
    worker->GetContragentsJSON();
    ADD_FAILURE() << "no error";
  } catch (const EFbError& E) {
    EXPECT_FALSE(std::string(E.what()).empty());
  }

  server.Start();
  ASSERT_TRUE(WaitUntil([&] { return status().Status == stOK; }, 15s));
  EXPECT_EQ(status().StatusMessage, "Connected");
  EXPECT_EQ(ordered_json::parse(worker->GetCategoriesJSON()).size(), 3u);

  // Lost while connected: the once-a-second check notices it, and the worker comes back with the server.
  server.Stop();
  ASSERT_TRUE(WaitUntil([&] { return status().Status == stError; }, 15s));
  server.Start();
  ASSERT_TRUE(WaitUntil([&] { return status().Status == stOK; }, 15s));
  EXPECT_EQ(ordered_json::parse(worker->GetContragentsJSON()).size(), 3u);
  worker->Terminate();
  worker->WaitFor();
}

// Lets a frozen server go on before the test's database is dropped, also when an assertion ends the test.
struct TThawAtEnd {
  test::TPrivateFirebirdServer& Server;
  ~TThawAtEnd() {
    try {
      Server.Thaw();
    } catch (const std::exception&) {
    }
  }
};

// A server that stops answering (its process frozen, as on a hung host) holds no request and no stop for
// long. Short waits here; the program's own are checked end to end.
TEST(DBWorkerConnectionTest, AFrozenServerHoldsNoRequestForLongAndNoStop) {
  test::TPrivateFirebirdServer server;
  TPelmorTestDb db(server.Settings());
  TThawAtEnd thaw{server};
  UsePelmorConfig(db.Dsn(), 1);
  TDBWaits waits;
  waits.ConnectTimeout = 1;
  waits.CallTimeoutMs = 1500;
  waits.LockWaitMs = 1000;
  TSharedAppContext context;
  auto worker = CreateThread<TDBWorkerThread>(&context, DBSettingsFromConfig(), waits);
  ASSERT_EQ(ordered_json::parse(worker->GetCategoriesJSON()).size(), 3u);

  using Clock = std::chrono::steady_clock;
  server.Freeze();
  // Several requests at once: each answers an error within the wait for the connection and one call.
  std::atomic<int> errors{0}, late{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i)
    clients.emplace_back([&, i] {
      const Clock::time_point start = Clock::now();
      try {
        if (i % 2 == 0)
          worker->GetCategoryJSON(1);
        else
          worker->UpdateCategory(1, {{"NAME", "x"}});
      } catch (const EFbError&) {
        ++errors;
      }
      if (Clock::now() - start > 4s) ++late;  // 1 s + 1.5 s, and room for a loaded machine
    });
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(errors, 4);
  EXPECT_EQ(late, 0);
  EXPECT_TRUE(WaitUntil([&] { return context.GetWorkerStatus("DBWorker").Status == stError; }, 10s));

  server.Thaw();
  EXPECT_TRUE(WaitUntil(
      [&] {
        try {
          return ordered_json::parse(worker->GetCategoriesJSON()).size() == 3u;
        } catch (const EFbError&) {
          return false;
        }
      },
      20s));
  EXPECT_EQ(ordered_json::parse(worker->GetCategoryJSON(1))["NAME"], "Продукти");

  // A stop while a statement waits on the frozen server ends at once, and the statement answers an error.
  server.Freeze();
  std::atomic<bool> failed{false};
  std::thread request([&] {
    try {
      worker->GetCategoriesJSON();
    } catch (const EFbError&) {
      failed = true;
    }
  });
  std::this_thread::sleep_for(300ms);
  const Clock::time_point stop = Clock::now();
  worker->Terminate();
  worker->WaitFor();
  request.join();
  EXPECT_LT(Clock::now() - stop, 2s);
  EXPECT_TRUE(failed);
  // Stopped, it no longer connects: a late statement fails at once.
  const Clock::time_point late_call = Clock::now();
  EXPECT_THROW(worker->GetCategoriesJSON(), EFbError);
  EXPECT_LT(Clock::now() - late_call, 500ms);
  worker.reset();
}

// A TCP port on 127.0.0.1 that takes every connection and closes it at once, counting them: a database server
// that refuses every attempt, so that each attempt can be counted.
class TClosingListener {
 public:
  TClosingListener() {
    FSocket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (FSocket < 0 || bind(FSocket, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(FSocket, 64) != 0 || getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    FPort = ntohs(address.sin_port);
    FThread = std::thread([this] {
      while (!FStop) {
        pollfd wait{FSocket, POLLIN, 0};
        if (poll(&wait, 1, 50) <= 0) continue;
        int client = accept(FSocket, nullptr, nullptr);
        if (client >= 0) {
          ++FAccepted;
          close(client);
        }
      }
    });
  }
  ~TClosingListener() {
    FStop = true;
    FThread.join();
    close(FSocket);
  }
  int Port() const { return FPort; }
  int Accepted() const { return FAccepted; }

 private:
  int FSocket = -1;
  int FPort = 0;
  std::atomic<bool> FStop{false};
  std::atomic<int> FAccepted{0};
  std::thread FThread;
};

// Retry intervals whose milliseconds pass 2^31 still wait, instead of wrapping round to no wait at all.
TEST(DBWorkerConnectionTest, RetryIntervalsOfWeeksWaitAndAStopStillEndsTheWait) {
  for (const int seconds : {2'147'484, 3'000'000, std::numeric_limits<int>::max()}) {
    SCOPED_TRACE(seconds);
    TClosingListener server;
    UsePelmorConfig("127.0.0.1/" + std::to_string(server.Port()) + ":/nowhere/pelmor.fdb", seconds);
    TSharedAppContext context;
    auto worker = CreateThread<TDBWorkerThread>(&context, DBSettingsFromConfig());
    ASSERT_TRUE(WaitUntil([&] { return context.GetWorkerStatus("DBWorker").Status == stError; }, 10s));
    const int attempts = server.Accepted();
    EXPECT_GE(attempts, 1);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(server.Accepted(), attempts) << "the worker retried at once";
    worker->Terminate();
    worker->WaitFor();
  }
}

// With an hour to wait, a stop that had to sit out the wait would hit the test's time limit.
TEST(DBWorkerConnectionTest, StopWhileWaitingToRetryEndsTheWait) {
  UsePelmorConfig("127.0.0.1/" + std::to_string(testing::FreeTcpPort()) + ":/nowhere/pelmor.fdb", 3600);
  TSharedAppContext context;
  auto worker = CreateThread<TDBWorkerThread>(&context, DBSettingsFromConfig());
  ASSERT_TRUE(WaitUntil([&] { return context.GetWorkerStatus("DBWorker").Status == stError; }, 10s));
  std::this_thread::sleep_for(100ms);  // well inside the wait
  worker->Terminate();
  worker->WaitFor();
  EXPECT_TRUE(worker->Finished());
}

}  // namespace
}  // namespace kovira::pelmor
