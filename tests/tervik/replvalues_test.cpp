// What the sender's triggers log reaches every receiver as the very value written: floating-point values bit
// for bit, texts and bytes of any length whole, every other column type as it was.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <random>

#include "tests/tervik/replicationfixture.h"

namespace kovira::tervik {
namespace {

// Creates a table of the test on the sender and on every receiver.
void CreateEverywhere(const TReplDatabases& ADbs, const std::string& ASQL) {
  ADbs.Exec(ADbs.SenderDsn, ASQL);
  for (const std::string& receiver : ADbs.ReceiverDsns) ADbs.Exec(receiver, ASQL);
}

uint64_t Bits(double AValue) {
  uint64_t bits;
  std::memcpy(&bits, &AValue, sizeof(bits));
  return bits;
}
uint32_t Bits(float AValue) {
  uint32_t bits;
  std::memcpy(&bits, &AValue, sizeof(bits));
  return bits;
}
template <class TFloat, class TBits>
TFloat FromBits(TBits ABits) {
  TFloat value;
  std::memcpy(&value, &ABits, sizeof(value));
  return value;
}

// The values that text lost or refused, of either type: signed zeros, the extremes (subnormals too),
// fractions with no short decimal form, infinities, the type's own (AOwn), and random bit patterns over the
// whole range.
template <class TFloat, class TBits, class TRandom>
std::vector<TFloat> AwkwardValues(std::initializer_list<TFloat> AOwn, TRandom ARandom) {
  using limits = std::numeric_limits<TFloat>;
  std::vector<TFloat> values = {TFloat(0),
                                -TFloat(0),
                                limits::max(),
                                -limits::max(),
                                limits::min(),
                                -limits::min(),
                                limits::denorm_min(),
                                -limits::denorm_min(),
                                limits::min() - limits::denorm_min(),
                                std::nextafter(limits::max(), TFloat(0)),
                                TFloat(0.1),
                                TFloat(1) / 3,
                                TFloat(-2) / 3,
                                TFloat(24.5),
                                limits::infinity(),
                                -limits::infinity()};
  values.insert(values.end(), AOwn);
  for (int i = 1; i <= 300; ++i) values.push_back(static_cast<TFloat>(i / 7.3));
  while (values.size() < 650) {
    TFloat value = FromBits<TFloat>(static_cast<TBits>(ARandom()));
    if (std::isfinite(value)) values.push_back(value);
  }
  return values;
}

// Every row of a table of (n, d, f) as the bits of its values, "null" for NULL and "nan" for any NaN.
std::map<int64_t, std::string> FloatBits(const TReplDatabases& ADbs, const std::string& ADsn,
                                         const std::string& ATable) {
  auto text = [](const TFbField& AField, bool AFloat) {
    if (AField.IsNull()) return std::string("null");
    if (std::isnan(AField.AsDouble())) return std::string("nan");
    return AFloat ? Format("%08x", Bits(static_cast<float>(AField.AsDouble())))
                  : Format("%016llx", static_cast<unsigned long long>(Bits(AField.AsDouble())));
  };
  auto db = ADbs.Connect(ADsn);
  TFbTransaction tr(*db);
  TFbQuery query(*db, tr);
  tr.Start();
  query.SetSQL("SELECT n, d, f FROM " + ATable);
  std::map<int64_t, std::string> rows;
  for (query.Open(); !query.Eof(); query.Next()) {
    rows[query.FieldByName("n").AsInt64()] =
        text(query.FieldByName("d"), false) + " " + text(query.FieldByName("f"), true);
  }
  tr.Commit();
  return rows;
}

// The rows that differ between two tables of FloatBits, for a readable failure.
std::string Differences(const std::map<int64_t, std::string>& AExpected,
                        const std::map<int64_t, std::string>& AActual) {
  std::string text;
  int shown = 0;
  for (const auto& [n, bits] : AExpected) {
    auto found = AActual.find(n);
    std::string actual = found == AActual.end() ? "missing" : found->second;
    if (actual != bits && shown++ < 10) text += Format("\n  row %lld: sent %s, arrived %s", n, bits, actual);
  }
  return Format("%d of %d rows differ (%d rows arrived)", shown, static_cast<int>(AExpected.size()),
                static_cast<int>(AActual.size())) +
         text;
}

TEST_F(ReplicationTest, FloatingPointValuesArriveBitForBit) {
  TReplDatabases dbs(2);
  CreateEverywhere(dbs, "CREATE TABLE fp (n INTEGER NOT NULL PRIMARY KEY, d DOUBLE PRECISION, f FLOAT)");
  // Without a key, an update or delete finds its row by every old value: only an exact value finds it.
  CreateEverywhere(dbs, "CREATE TABLE fp_keyless (n INTEGER, d DOUBLE PRECISION, f FLOAT, seen SMALLINT)");
  dbs.InstallReplication({"fp", "fp_keyless"});
  dbs.RegisterReceiver(0);
  dbs.RegisterReceiver(1);

  // Integers beyond 2^53 (2^24 for FLOAT), and the text that read back as out of range.
  const std::vector<double> doubles =
      AwkwardValues<double, uint64_t>({1e-300, 1.0000000000000002, 9007199254740993.0, 18446744073709551616.0,
                                       123456789012345678.0, 1e22, 1.7976931348623157e308},
                                      std::mt19937_64(2718281828));
  const std::vector<float> floats =
      AwkwardValues<float, uint32_t>({16777217.0f, 3.40282347e+38f}, std::mt19937(314159265));
  {
    auto db = dbs.Connect(dbs.SenderDsn);
    TFbTransaction tr(*db);
    TFbQuery keyed(*db, tr), keyless(*db, tr);
    keyed.SetSQL("INSERT INTO fp (n, d, f) VALUES (:N, :D, :F)");
    keyless.SetSQL("INSERT INTO fp_keyless (n, d, f) VALUES (:N, :D, :F)");
    tr.Start();
    for (std::size_t i = 0; i <= doubles.size(); ++i) {
      for (TFbQuery* query : {&keyed, &keyless}) {
        query->SetInt64("N", static_cast<int64_t>(i));
        // The last row holds NULLs.
        if (i < doubles.size()) {
          query->SetDouble("D", doubles[i]);
          query->SetDouble("F", floats[i % floats.size()]);
        } else {
          query->SetNull("D");
          query->SetNull("F");
        }
        query->ExecSQL();
      }
    }
    // NaNs arrive as NaN (Firebird computes only its platform's own, so the sign and payload bits do not
    // travel); a NaN equals nothing, so a keyless row holding one could not be found again.
    keyed.SetInt64("N", 1000);
    keyed.SetDouble("D", std::numeric_limits<double>::quiet_NaN());
    keyed.SetDouble("F", -std::numeric_limits<double>::quiet_NaN());
    keyed.ExecSQL();
    keyed.SetInt64("N", 1001);
    keyed.SetDouble("D", FromBits<double>(uint64_t{0x7ff4000000000123}));
    keyed.SetDouble("F", 1.5);
    keyed.ExecSQL();
    tr.Commit();
  }
  dbs.ExecAll(dbs.SenderDsn, {"UPDATE fp_keyless SET seen = 1", "DELETE FROM fp_keyless WHERE MOD(n, 3) = 0",
                              "UPDATE fp SET d = -d, f = -f WHERE MOD(n, 5) = 0"});
  auto worker = StartWorker(dbs);

  const auto keyed = FloatBits(dbs, dbs.SenderDsn, "fp");
  const auto keyless = FloatBits(dbs, dbs.SenderDsn, "fp_keyless WHERE seen = 1");
  ASSERT_EQ(keyed.size(), doubles.size() + 3);
  ASSERT_EQ(keyed.at(1), "8000000000000000 80000000") << "the sender keeps -0.0";
  ASSERT_EQ(keyed.at(1000), "nan nan");
  // The log is trimmed once every receiver has replayed it.
  ASSERT_TRUE(WaitUntil([&] { return dbs.Int(dbs.SenderDsn, "SELECT count(*) FROM rpl_log") == 0; }, 60000));
  for (const std::string& receiver : dbs.ReceiverDsns) {
    auto arrived = FloatBits(dbs, receiver, "fp");
    EXPECT_EQ(arrived, keyed) << receiver << ": " << Differences(keyed, arrived);
    arrived = FloatBits(dbs, receiver, "fp_keyless");
    EXPECT_EQ(arrived, keyless) << receiver << ": " << Differences(keyless, arrived);
  }
}

// Every row of a query as its fields' values (texts as UTF-8, binary values as their bytes), read over a
// connection in ACharset; a NULL is an absent value.
using TValueRows = std::vector<std::vector<std::optional<std::string>>>;
TValueRows ValueRows(const TReplDatabases& ADbs, const std::string& ADsn, const std::string& ASQL,
                     const std::string& ACharset = "WIN1251") {
  auto db = ADbs.ConnectIn(ADsn, ACharset);
  TFbTransaction tr(*db);
  TFbQuery query(*db, tr);
  tr.Start();
  query.SetSQL(ASQL);
  TValueRows rows;
  for (query.Open(); !query.Eof(); query.Next()) {
    rows.emplace_back();
    for (int32_t i = 0; i < query.FieldCount(); ++i) {
      const TFbField& field = query.Field(i);
      rows.back().push_back(field.IsNull() ? std::nullopt : std::optional<std::string>(field.AsString()));
    }
  }
  tr.Commit();
  return rows;
}

// Where two sets of rows first differ, without printing values of megabytes.
std::string FirstDifference(const TValueRows& AExpected, const TValueRows& AActual) {
  if (AExpected.size() != AActual.size())
    return Format("%d rows expected, %d arrived", static_cast<int>(AExpected.size()),
                  static_cast<int>(AActual.size()));
  for (std::size_t r = 0; r < AExpected.size(); ++r) {
    for (std::size_t c = 0; c < AExpected[r].size(); ++c) {
      const auto& expected = AExpected[r][c];
      const auto& actual = AActual[r].at(c);
      if (expected == actual) continue;
      if (!expected || !actual) return Format("row %d column %d: NULL on one side only", int(r), int(c));
      std::size_t at =
          std::mismatch(expected->begin(), expected->end(), actual->begin(), actual->end()).first -
          expected->begin();
      return Format("row %d column %d: %d bytes expected, %d arrived, first difference at byte %d", int(r),
                    int(c), static_cast<int>(expected->size()), static_cast<int>(actual->size()),
                    static_cast<int>(at));
    }
  }
  return "no difference";
}

// A text of ACount characters from APattern repeated, as UTF-8 (characters below U+0800).
std::string Repeated(const std::u32string& APattern, std::size_t ACount) {
  std::string text;
  for (std::size_t i = 0; i < ACount; ++i) {
    char32_t c = APattern[i % APattern.size()];
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else {
      text += static_cast<char>(0xC0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return text;
}

std::string RandomBytes(std::size_t ACount, uint32_t ASeed) {
  std::mt19937 random(ASeed);
  std::string bytes(ACount, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

TEST_F(ReplicationTest, LongTextsAndBinaryValuesAreLoggedAndReplayedWhole) {
  TReplDatabases dbs(2);
  CreateEverywhere(dbs,
                   "CREATE TABLE docs (id INTEGER NOT NULL PRIMARY KEY, note BLOB SUB_TYPE TEXT, "
                   "descr VARCHAR(20000), code VARCHAR(40), img BLOB SUB_TYPE BINARY, "
                   "raw CHAR(6) CHARACTER SET OCTETS)");
  CreateEverywhere(dbs, "CREATE TABLE docs_keyless (tag VARCHAR(10), note BLOB SUB_TYPE TEXT, img BLOB)");
  dbs.InstallReplication({"docs", "docs_keyless"});
  dbs.RegisterReceiver(0);
  dbs.RegisterReceiver(1);

  // Cyrillic in WIN1251 columns, quotes, line breaks; lengths around the pieces of 16,000 characters or
  // bytes that a long value is logged in, and far beyond them.
  const std::u32string cyrillic = U"Хліб «Київський» 'їжак' Ґудзик\n";
  std::string allBytes(256, '\0');
  for (int i = 0; i < 256; ++i) allBytes[i] = static_cast<char>(i);
  struct {
    int Id;
    std::optional<std::string> Note, Descr, Img, Raw;
  } rows[] = {
      {1, Repeated(cyrillic, 9000), Repeated(U"ab'Ї", 19000), allBytes, std::string("\0\x98'\xff\0\1", 6)},
      {2, Repeated(cyrillic, 600000), Repeated(U"''", 16001), RandomBytes(200000, 1), RandomBytes(6, 2)},
      {3, std::string(), std::string(), std::string(), std::string(6, '\0')},
      {4, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {5, Repeated(U"'", 16000), Repeated(U"x", 16000), RandomBytes(16000, 3), std::string("''''''")},
      {6, Repeated(U"Ї'", 16001), Repeated(U"Ї", 16001), RandomBytes(16001, 4), std::string(6, '\xff')},
  };
  {
    auto db = dbs.Connect(dbs.SenderDsn);
    TFbTransaction tr(*db);
    TFbQuery insert(*db, tr), keyless(*db, tr);
    insert.SetSQL(
        "INSERT INTO docs (id, note, descr, code, img, raw) VALUES (:ID, :NOTE, :DESCR, 'a''b', :IMG, :RAW)");
    keyless.SetSQL("INSERT INTO docs_keyless (tag, note, img) VALUES (:TAG, :NOTE, :IMG)");
    tr.Start();
    for (const auto& row : rows) {
      insert.SetInt64("ID", row.Id);
      row.Note ? insert.SetString("NOTE", *row.Note) : insert.SetNull("NOTE");
      row.Descr ? insert.SetString("DESCR", *row.Descr) : insert.SetNull("DESCR");
      row.Img ? insert.SetBytes("IMG", *row.Img) : insert.SetNull("IMG");
      row.Raw ? insert.SetBytes("RAW", *row.Raw) : insert.SetNull("RAW");
      insert.ExecSQL();
    }
    // Rows that an update or delete finds again by every old value, long ones too.
    for (const char* tag : {"a", "b", "c"}) {
      keyless.SetString("TAG", tag);
      keyless.SetString("NOTE", Repeated(cyrillic, 50000) + tag);
      keyless.SetBytes("IMG", RandomBytes(40000, 5));
      keyless.ExecSQL();
    }
    tr.Commit();
  }
  dbs.ExecAll(
      dbs.SenderDsn,
      {"UPDATE docs SET note = note || 'ї', img = img || x'00' WHERE id = 2", "DELETE FROM docs WHERE id = 5",
       "UPDATE docs_keyless SET tag = 'z' WHERE tag = 'a'", "DELETE FROM docs_keyless WHERE tag = 'b'"});
  auto worker = StartWorker(dbs);

  const char* docs = "SELECT id, note, descr, code, img, raw FROM docs ORDER BY id";
  const char* keyless = "SELECT tag, note, img FROM docs_keyless ORDER BY tag";
  const TValueRows expectedDocs = ValueRows(dbs, dbs.SenderDsn, docs);
  const TValueRows expectedKeyless = ValueRows(dbs, dbs.SenderDsn, keyless);
  ASSERT_EQ(expectedDocs.size(), 5u);
  ASSERT_EQ(expectedDocs[1][1]->size(), Repeated(cyrillic, 600000).size() + 2) << "the sender holds it whole";
  ASSERT_EQ(expectedKeyless.size(), 2u);
  // The log is trimmed once every receiver has replayed it.
  ASSERT_TRUE(WaitUntil([&] { return dbs.Int(dbs.SenderDsn, "SELECT count(*) FROM rpl_log") == 0; }, 60000));
  for (const std::string& receiver : dbs.ReceiverDsns) {
    // Rows compared by hand: a failure prints where they differ, not megabytes of both.
    TValueRows arrived = ValueRows(dbs, receiver, docs);
    EXPECT_TRUE(arrived == expectedDocs) << receiver << ": " << FirstDifference(expectedDocs, arrived);
    arrived = ValueRows(dbs, receiver, keyless);
    EXPECT_TRUE(arrived == expectedKeyless) << receiver << ": " << FirstDifference(expectedKeyless, arrived);
  }
}

TEST_F(ReplicationTest, TextsOfAnyCharacterSetArriveWithTheirOwnCharacters) {
  TReplDatabases dbs(2);
  // A shop's texts in UTF8 (short, padded, a blob, and one longer than a piece of 16,000 bytes), in the
  // other Unicode set, a western code page, and NONE, whose bytes no character set checks.
  const std::string columns =
      "v VARCHAR(50) CHARACTER SET UTF8, c CHAR(5) CHARACTER SET UTF8, "
      "note BLOB SUB_TYPE TEXT CHARACTER SET UTF8, lv VARCHAR(8000) CHARACTER SET UTF8, "
      "fss VARCHAR(10) CHARACTER SET UNICODE_FSS, w VARCHAR(10) CHARACTER SET WIN1252, "
      "raw VARCHAR(10) CHARACTER SET NONE";
  // Updates and deletes find a row by its UTF8 key, or without a key by all its values.
  CreateEverywhere(
      dbs, "CREATE TABLE intl (k VARCHAR(20) CHARACTER SET UTF8 NOT NULL PRIMARY KEY, " + columns + ")");
  CreateEverywhere(dbs, "CREATE TABLE intl_keyless (k VARCHAR(20) CHARACTER SET UTF8, " + columns + ")");
  dbs.InstallReplication({"intl", "intl_keyless"});
  dbs.RegisterReceiver(0);
  dbs.RegisterReceiver(1);

  // Characters beyond WIN1251 (Greek, Chinese, an emoji of four bytes), Cyrillic, quotes; a long value whose
  // pieces end inside characters.
  std::string note, longText;
  while (note.size() < 40000) note += "Ω 日本 😀 'Ї' ";
  while (longText.size() < 20000) longText += "😀😀Ї'";
  struct {
    const char* Key;
    std::optional<std::string> V, C, Note, Long, Fss, W, Raw;
  } rows[] = {
      {"Ω 日本 😀", "Ω 日本 😀", "Ω", note, longText, "Ω日本", "€àé'", std::string("\x98\xff\0'a", 5)},
      {"uk", "Привіт 'світ'", "Ї", longText, "Ґудзик 'ї'", "Ґ", "", std::string(1, '\x98')},
      {"empty", "", "", "", "", "", "", ""},
      {"null", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
  };
  {
    auto db = dbs.ConnectIn(dbs.SenderDsn, "UTF8");
    TFbTransaction tr(*db);
    TFbQuery keyed(*db, tr), keyless(*db, tr);
    keyed.SetSQL("INSERT INTO intl VALUES (:K, :V, :C, :NOTE, :LV, :FSS, :W, :RAW)");
    keyless.SetSQL("INSERT INTO intl_keyless VALUES (:K, :V, :C, :NOTE, :LV, :FSS, :W, :RAW)");
    tr.Start();
    for (const auto& row : rows) {
      for (TFbQuery* query : {&keyed, &keyless}) {
        query->SetString("K", row.Key);
        auto set = [&](const char* AName, const std::optional<std::string>& AValue) {
          AValue ? query->SetString(AName, *AValue) : query->SetNull(AName);
        };
        set("V", row.V);
        set("C", row.C);
        set("NOTE", row.Note);
        set("LV", row.Long);
        set("FSS", row.Fss);
        set("W", row.W);
        row.Raw ? query->SetBytes("RAW", *row.Raw) : query->SetNull("RAW");
        query->ExecSQL();
      }
    }
    tr.Commit();
    // Updates over the UTF8 connection: one moves a row to a new key, found by its old one.
    tr.Start();
    db->ExecuteImmediate(
        tr, "UPDATE intl SET k = k || '☕', v = v || '😀', note = note || '😀' WHERE k = 'Ω 日本 😀'");
    db->ExecuteImmediate(tr, "UPDATE intl_keyless SET fss = '日', note = note || '☕'");
    tr.Commit();
  }
  // And over the shop's WIN1251 connection. The keys are UTF8 literals: compared with a WIN1251 text, every
  // key would be converted to WIN1251, and the Greek one has no form there.
  dbs.ExecAll(dbs.SenderDsn, {"UPDATE intl SET c = 'Ґ', v = 'Ґудзик' WHERE k = _UTF8 'uk'",
                              "UPDATE intl_keyless SET c = 'Є' WHERE k = _UTF8 'empty'",
                              "DELETE FROM intl WHERE k = _UTF8 'empty'",
                              "DELETE FROM intl_keyless WHERE k = _UTF8 'null'"});
  auto worker = StartWorker(dbs);

  // Every value as its bytes. Read over UTF8: a text blob's bytes are read in the connection's character set,
  // and WIN1251 lacks some of these characters.
  const char* octets =
      "SELECT CAST(k AS VARCHAR(80) CHARACTER SET OCTETS), CAST(v AS VARCHAR(200) CHARACTER SET OCTETS), "
      "CAST(c AS VARCHAR(20) CHARACTER SET OCTETS), CAST(note AS BLOB SUB_TYPE BINARY), "
      "CAST(lv AS VARCHAR(32000) CHARACTER SET OCTETS), CAST(fss AS VARCHAR(30) CHARACTER SET OCTETS), "
      "CAST(w AS VARCHAR(10) CHARACTER SET OCTETS), CAST(raw AS VARCHAR(10) CHARACTER SET OCTETS) FROM ";
  const std::string keyed = std::string(octets) + "intl ORDER BY 1";
  const std::string keyless = std::string(octets) + "intl_keyless ORDER BY 1";
  const TValueRows expectedKeyed = ValueRows(dbs, dbs.SenderDsn, keyed, "UTF8");
  const TValueRows expectedKeyless = ValueRows(dbs, dbs.SenderDsn, keyless, "UTF8");
  // The sender holds what was written: UTF-8 bytes, CHAR padded to five characters, WIN1252 bytes.
  ASSERT_EQ(expectedKeyed.size(), 3u);
  EXPECT_EQ(expectedKeyed[2][0], "Ω 日本 😀☕");
  EXPECT_EQ(expectedKeyed[2][1], "Ω 日本 😀😀");
  EXPECT_EQ(expectedKeyed[2][2], "Ω    ");
  EXPECT_EQ(expectedKeyed[2][6], "\x80\xe0\xe9'");
  EXPECT_EQ(expectedKeyed[2][7], std::string("\x98\xff\0'a", 5));
  ASSERT_EQ(expectedKeyless.size(), 3u);
  ASSERT_TRUE(WaitUntil([&] { return dbs.Int(dbs.SenderDsn, "SELECT count(*) FROM rpl_log") == 0; }, 60000));
  for (const std::string& receiver : dbs.ReceiverDsns) {
    TValueRows arrived = ValueRows(dbs, receiver, keyed, "UTF8");
    EXPECT_TRUE(arrived == expectedKeyed) << receiver << ": " << FirstDifference(expectedKeyed, arrived);
    arrived = ValueRows(dbs, receiver, keyless, "UTF8");
    EXPECT_TRUE(arrived == expectedKeyless) << receiver << ": " << FirstDifference(expectedKeyless, arrived);
  }
}

TEST_F(ReplicationTest, ValuesOfEveryOtherTypeArriveAsWritten) {
  TReplDatabases dbs(1);
  CreateEverywhere(dbs,
                   "CREATE TABLE typed (id BIGINT NOT NULL PRIMARY KEY, s SMALLINT, i INTEGER, "
                   "n NUMERIC(18, 4), dc DECIMAL(9, 2), dt DATE, tm TIME, ts TIMESTAMP, c CHAR(5), "
                   "v VARCHAR(30), b BOOLEAN)");
  dbs.InstallReplication({"typed"});
  dbs.RegisterReceiver(0);
  dbs.ExecAll(dbs.SenderDsn,
              {"INSERT INTO typed VALUES (9223372036854775807, -32768, -2147483648, 99999999999999.9999, "
               "-9999999.99, '0001-01-01', '23:59:59.9999', '9999-12-31 23:59:59.9999', 'ab', "
               "'Ґудзик ''їжак''', TRUE)",
               "INSERT INTO typed VALUES (-9223372036854775808, 32767, 2147483647, -0.0001, 0.01, "
               "'2024-02-29', '00:00:00.0001', '2024-03-01 10:00:00.0500', 'Ї    ', '', FALSE)",
               "INSERT INTO typed (id) VALUES (0)", "UPDATE typed SET c = 'x', b = NULL WHERE id = 0"});
  auto worker = StartWorker(dbs);
  // Every value as the server writes it, to its last digit (tenths of milliseconds, CHAR padding).
  const char* rows =
      "SELECT id, s, i, CAST(n AS VARCHAR(30)), CAST(dc AS VARCHAR(30)), CAST(dt AS VARCHAR(30)), "
      "CAST(tm AS VARCHAR(30)), CAST(ts AS VARCHAR(30)), '[' || c || ']', v, b FROM typed ORDER BY id";
  auto expected = dbs.Rows(dbs.SenderDsn, rows);
  ASSERT_EQ(expected.size(), 3u);
  EXPECT_TRUE(WaitUntil([&] { return dbs.Rows(dbs.ReceiverDsns[0], rows) == expected; }))
      << ::testing::PrintToString(dbs.Rows(dbs.ReceiverDsns[0], rows));
}

}  // namespace
}  // namespace kovira::tervik
