// The history check's comparison on small hand-made histories: distance and edit list.
#include "tervik/commoditycheck.h"

#include <gtest/gtest.h>

namespace kovira::tervik {
namespace {

// One case: the sender and receiver histories, the expected distance, and the expected edit list
// joined with "; ".
struct TEditCase {
  const char* Name;
  TCommodityHistory Sender;
  TCommodityHistory Receiver;
  int32_t Distance;
  const char* Operations;
};

class EditListTest : public ::testing::TestWithParam<TEditCase> {};

TEST_P(EditListTest, DistanceAndEdits) {
  const TEditCase& c = GetParam();
  // Seeded with "stale" so the cases expecting "" show that the edit list replaces earlier content
  // and does not append to it.
  std::string operations = "stale";
  EXPECT_EQ(LevenshteinDistance(c.Sender, c.Receiver, operations), c.Distance);
  EXPECT_EQ(operations, c.Operations);
}

// In "Swapped", {a,b} becomes {b,a} by inserting b before a and deleting the trailing b, so the
// distance is 2. In "DuplicateRowLost", the edit names the row's text, not its position.
INSTANTIATE_TEST_SUITE_P(
    Histories, EditListTest,
    ::testing::Values(TEditCase{"BothEmpty", {}, {}, 0, ""},
                      TEditCase{"Equal", {"a", "b", "c"}, {"a", "b", "c"}, 0, ""},
                      TEditCase{"LastRowMissing", {"r1", "r2"}, {"r1"}, 1, "delete r2"},
                      TEditCase{"FirstRowMissing", {"r1", "r2"}, {"r2"}, 1, "delete r1"},
                      TEditCase{"OnlyOnReceiver", {}, {"r"}, 1, "insert r"},
                      TEditCase{"ExtraInMiddle", {"a", "c"}, {"a", "b", "c"}, 1, "insert b"},
                      TEditCase{"Replaced", {"a"}, {"b"}, 1, "replace a -> b"},
                      TEditCase{"Swapped", {"a", "b"}, {"b", "a"}, 2, "insert b; delete b"},
                      TEditCase{"ReceiverEmpty", {"a", "b"}, {}, 2, "delete a; delete b"},
                      TEditCase{"MixedEditsInRowOrder",
                                {"a", "b", "c", "d"},
                                {"a", "x", "c", "d", "e"},
                                2,
                                "replace b -> x; insert e"},
                      TEditCase{"DuplicateRowLost", {"a", "a", "b"}, {"a", "b"}, 1, "delete a"}),
    [](const ::testing::TestParamInfo<TEditCase>& AInfo) { return std::string(AInfo.param.Name); });

TEST(EditListLimitTest, HistoriesTooLongToCompareAreRefusedNotAllocated) {
  // 10,000 rows on each side would need a table of 400 MB.
  TCommodityHistory sender(10000, "{}"), receiver(10000, "{}");
  std::string operations = "untouched";
  EXPECT_THROW(LevenshteinDistance(sender, receiver, operations), std::runtime_error);
  // With 5000 sender rows against 10000 identical receiver rows, the table is allowed, and the
  // distance is the 5000 inserts.
  sender.resize(5000);
  EXPECT_EQ(LevenshteinDistance(sender, receiver, operations), 5000);
}

TEST(FormatAmountTest, ThousandthsWithoutTrailingZeros) {
  struct {
    double Value;
    const char* Text;
  } cases[] = {{0, "0"},          {12.5, "12.5"},       {3, "3"},
               {0.25, "0.25"},    {-0.5, "-0.5"},       {1.0004, "1"},
               {1.0005, "1.001"}, {-0.0004, "0"},       {1234567.125, "1234567.125"},
               {2.9999, "3"},     {-12.3456, "-12.346"}};
  for (const auto& c : cases) EXPECT_EQ(FormatAmount(c.Value), c.Text) << c.Value;
}

TEST(CommodityRowTextTest, MembersInOrderWithoutBlanks) {
  // ordered_json keeps the insertion order, which the expected text depends on. That text has no
  // spaces, escapes the inner quote and leaves the Cyrillic unescaped.
  nlohmann::ordered_json row;
  row["tovar_id"] = 42;
  row["tovar_code"] = "Хліб \"Б\"";
  row["amount"] = FormatAmount(1.5);
  EXPECT_EQ(CommodityRowText(row), R"({"tovar_id":42,"tovar_code":"Хліб \"Б\"","amount":"1.5"})");
}

}  // namespace
}  // namespace kovira::tervik
