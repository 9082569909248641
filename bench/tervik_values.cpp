// What logging a change costs on the sender, and what long values cost end to end.
//
// Rows: 5,000 inserts in one transaction into a table whose changes are logged (the trigger of RPL_INSTALL
// builds each statement and writes it into rpl_log) against the same inserts into the same table without a
// trigger. Three tables: r_tovar (six short columns), the same with its texts in UTF8 (logged as their
// bytes), and one of twelve columns with a DOUBLE PRECISION and a text blob, whose statements join a blob.
//
// Long values: one insert of a long text (Cyrillic, quotes and line breaks) or binary value into a logged
// table against the same insert without a trigger; then the statement that was logged, executed on a
// receiver as an executor runs it, against inserting the value there as a parameter. A receiver gives one
// statement 30 s (tervik's call limit); the largest values here make statements of about 10 MB, the most a
// Firebird 3 receiver prepares. Needs the private server of scripts/firebird.sh.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "tests/tervik/replfixture.h"

using namespace kovira;
using Clock = std::chrono::steady_clock;

static double Ms(Clock::duration ADuration) {
  return std::chrono::duration<double, std::milli>(ADuration).count();
}

static const char* kWide =
    "CREATE TABLE wide (id INTEGER NOT NULL PRIMARY KEY, a VARCHAR(100), b VARCHAR(200), c NUMERIC(15, 2), "
    "d DATE, e TIMESTAMP, f INTEGER, g VARCHAR(50), h NUMERIC(15, 3), i INTEGER, dd DOUBLE PRECISION, "
    "note BLOB SUB_TYPE TEXT)";

static const char* kTovarUtf8 =
    "CREATE TABLE r_tovar_utf8 (id INTEGER NOT NULL PRIMARY KEY, code VARCHAR(30) CHARACTER SET UTF8, "
    "name VARCHAR(200) CHARACTER SET UTF8, group_id INTEGER, price NUMERIC(15, 2), created DATE)";

// Inserts ARows rows into ATable (r_tovar, r_tovar_utf8 or wide) in one transaction; answers the time from
// the transaction's start to its commit.
static Clock::duration InsertRows(const kovira::testing::TReplDatabases& ADbs, const std::string& ADsn,
                                  const std::string& ATable, int AFirstId, int ARows) {
  const bool wide = ATable == "wide";
  auto db = ADbs.Connect(ADsn);
  TFbTransaction tr(*db);
  TFbQuery insert(*db, tr);
  insert.SetSQL(
      wide ? "INSERT INTO wide VALUES (:ID, :A, 'bbbb', 12.34, '2024-01-01', '2024-01-01 10:00:00.1234', "
             "5, 'g', 1.234, 7, :DD, 'Коротка нотатка')"
           : "INSERT INTO " + ATable +
                 " (id, code, name, group_id, price, created) VALUES (:ID, :A, "
                 "'Хліб ''Київський''', 1, 24.5, '2024-03-01')");
  auto start = Clock::now();
  tr.Start();
  for (int i = AFirstId; i < AFirstId + ARows; ++i) {
    insert.SetInt64("ID", i);
    insert.SetString("A", "code " + std::to_string(i));
    if (wide) insert.SetDouble("DD", i / 7.3);
    insert.ExecSQL();
  }
  tr.Commit();
  return Clock::now() - start;
}

// Inserts one long value as a parameter; answers the time from the transaction's start to its commit.
static Clock::duration InsertValue(const kovira::testing::TReplDatabases& ADbs, const std::string& ADsn,
                                   int AId, const std::string& AValue, bool ABinary) {
  auto db = ADbs.Connect(ADsn);
  TFbTransaction tr(*db);
  TFbQuery insert(*db, tr);
  insert.SetSQL(ABinary ? "INSERT INTO docs (id, img) VALUES (:ID, :V)"
                        : "INSERT INTO docs (id, note) VALUES (:ID, :V)");
  auto start = Clock::now();
  tr.Start();
  insert.SetInt64("ID", AId);
  ABinary ? insert.SetBytes("V", AValue) : insert.SetString("V", AValue);
  insert.ExecSQL();
  tr.Commit();
  return Clock::now() - start;
}

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  kovira::testing::TReplDatabases dbs(1, kovira::testing::TFbServer(), "bench_values");
  const std::string& receiver = dbs.ReceiverDsns[0];
  for (const std::string& dsn : {dbs.SenderDsn, receiver}) {
    dbs.Exec(dsn, kWide);
    dbs.Exec(dsn, kTovarUtf8);
    dbs.Exec(dsn, "CREATE TABLE docs (id INTEGER NOT NULL PRIMARY KEY, note BLOB SUB_TYPE TEXT, img BLOB)");
  }
  dbs.InstallReplication({"r_tovar", "r_tovar_utf8", "wide", "docs"});

  std::printf("%d inserts in one transaction, %d rounds (ms: logged / not logged = ratio)\n", rows, rounds);
  for (const std::string table : {"r_tovar", "r_tovar_utf8", "wide"}) {
    std::vector<double> logged, plain;
    for (int round = 0; round < rounds; ++round) {
      logged.push_back(Ms(InsertRows(dbs, dbs.SenderDsn, table, round * rows, rows)));
      plain.push_back(Ms(InsertRows(dbs, receiver, table, round * rows, rows)));
    }
    std::sort(logged.begin(), logged.end());
    std::sort(plain.begin(), plain.end());
    std::printf("  %-12s median %.0f / %.0f = %.2f (range %.0f-%.0f / %.0f-%.0f)\n", table.c_str(),
                logged[rounds / 2], plain[rounds / 2], logged[rounds / 2] / plain[rounds / 2], logged.front(),
                logged.back(), plain.front(), plain.back());
  }

  std::printf(
      "long values (ms: insert logged / not logged; replay of the statement / insert by parameter)\n");
  std::mt19937 random(7);
  // Characters of a shop's texts: Cyrillic (two bytes in UTF-8, one in WIN1251), quotes, line breaks.
  const std::vector<std::string> characters = {"Х", "л", "і", "б", " ", "'", "К", "ї", "в", "\n", "a", "x"};
  struct {
    const char* Name;
    std::size_t Size;
    bool Binary;
  } values[] = {{"text 100 KB", 100000, false},
                {"text 1 MB", 1000000, false},
                {"text 9 MB", 9000000, false},
                {"binary 1 MB", 1000000, true},
                {"binary 4.5 MB", 4500000, true}};
  int id = 0;
  for (const auto& v : values) {
    std::string value;
    while (value.size() < v.Size)
      value +=
          v.Binary ? std::string(1, static_cast<char>(random())) : characters[random() % characters.size()];
    for (int round = 0; round < rounds; ++round) {
      ++id;
      dbs.Exec(dbs.SenderDsn, "DELETE FROM rpl_log");
      double logged = Ms(InsertValue(dbs, dbs.SenderDsn, id, value, v.Binary));
      double plain = Ms(InsertValue(dbs, receiver, id, value, v.Binary));
      const std::string sql = dbs.Rows(dbs.SenderDsn, "SELECT rpl_sql FROM rpl_log").at(0);
      dbs.Exec(receiver, "DELETE FROM docs WHERE id = " + std::to_string(id));
      auto db = dbs.Connect(receiver);
      TFbTransaction tr(*db);
      auto start = Clock::now();
      tr.Start();
      db->ExecuteImmediate(tr, "EXECUTE PROCEDURE set_replicating_now('1')");
      db->ExecuteImmediate(tr, sql);
      tr.Commit();
      double replay = Ms(Clock::now() - start);
      std::printf("  %-14s statement %8zu bytes: %6.0f / %6.0f; %6.0f / %6.0f\n", v.Name, sql.size(), logged,
                  plain, replay, plain);
    }
  }
  return 0;
}
