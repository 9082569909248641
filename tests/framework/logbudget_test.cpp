#include "framework/base/logbudget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kovira {
namespace {

using namespace std::chrono_literals;
using TCounts = std::vector<std::pair<std::string, uint64_t>>;

TCounts Sorted(TCounts ACounts) {
  std::sort(ACounts.begin(), ACounts.end());
  return ACounts;
}

// Refills so slowly that nothing comes back while a test runs.
constexpr double kNever = 1e-9;

// How many of ATimes requests of ALines lines about AAddress passed; the counts said before them go to
// *ASaid.
int Passed(TAddressLogBudget& ABudget, const std::string& AAddress, int ALines, int ATimes,
           uint64_t* ASaid = nullptr) {
  int passed = 0;
  for (int i = 0; i < ATimes; ++i) {
    uint64_t leftOut = 0;
    if (!ABudget.Take(AAddress, ALines, &leftOut)) continue;
    ++passed;
    if (ASaid != nullptr) *ASaid += leftOut;
  }
  return passed;
}

TEST(LogBudgetTest, EachAddressHasABudgetOfItsOwnAndTheLinesLeftOutAreCounted) {
  TAddressLogBudget budget(10, kNever, 1000, kNever, 16);
  EXPECT_EQ(Passed(budget, "10.0.0.1", 2, 100), 5);
  // Another address is not touched by the first one's flood.
  EXPECT_EQ(Passed(budget, "10.0.0.2", 1, 3), 3);
  // Nothing is due while the flooding address has no room for the line that says its count; at a stop
  // every count is said.
  EXPECT_EQ(budget.TakeLeftOut(false), TCounts());
  EXPECT_EQ(budget.TakeLeftOut(true), (TCounts{{"10.0.0.1", 190}}));
  EXPECT_EQ(budget.TakeLeftOut(true), TCounts());
}

TEST(LogBudgetTest, AllAddressesTogetherHaveABudgetToo) {
  TAddressLogBudget budget(10, kNever, 15, kNever, 16);
  EXPECT_EQ(Passed(budget, "10.0.0.1", 1, 100), 10);
  EXPECT_EQ(Passed(budget, "10.0.0.2", 1, 100), 5);
  EXPECT_EQ(Passed(budget, "10.0.0.3", 1, 100), 0);
  EXPECT_EQ(Sorted(budget.TakeLeftOut(true)),
            (TCounts{{"10.0.0.1", 90}, {"10.0.0.2", 95}, {"10.0.0.3", 100}}));
}

TEST(LogBudgetTest, TheCountIsSaidBeforeTheNextLineOrOnceThereIsRoomForIt) {
  // 1000 lines a second: after a pause of 20 ms the budget of 4 is full again. How many pass during a
  // flood depends on the machine's pace; what was left out and what was said must always agree.
  TAddressLogBudget budget(4, 1000, 1000, 1000, 16);
  uint64_t said = 0;
  int passed = Passed(budget, "10.0.0.1", 2, 52, &said);
  EXPECT_GE(passed, 2);
  std::this_thread::sleep_for(20ms);
  // The count goes before the next line that passes.
  passed += Passed(budget, "10.0.0.1", 2, 1, &said);
  EXPECT_EQ(said, 2u * static_cast<uint64_t>(53 - passed));

  // A flood that stops: its count is said once there is room for the line that says it.
  said = 0;
  passed = Passed(budget, "10.0.0.1", 2, 50, &said);
  std::this_thread::sleep_for(20ms);
  for (const auto& [address, count] : budget.TakeLeftOut(false)) {
    EXPECT_EQ(address, "10.0.0.1");
    said += count;
  }
  EXPECT_EQ(said, 2u * static_cast<uint64_t>(50 - passed));
  EXPECT_EQ(budget.TakeLeftOut(false), TCounts());
  // Once its budget is full again and it owes no count, the address is forgotten.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(budget.TakeLeftOut(false), TCounts());
  EXPECT_EQ(budget.Addresses(), 0u);
}

TEST(LogBudgetTest, AddressesBeyondTheLimitShareOneBudget) {
  TAddressLogBudget budget(2, kNever, 1000, kNever, 2);
  EXPECT_EQ(Passed(budget, "10.0.0.1", 1, 2), 2);
  EXPECT_EQ(Passed(budget, "10.0.0.2", 1, 2), 2);
  EXPECT_EQ(Passed(budget, "10.0.0.3", 1, 1), 1);
  EXPECT_EQ(Passed(budget, "10.0.0.4", 1, 5), 1);
  EXPECT_EQ(budget.Addresses(), 2u);
  EXPECT_EQ(budget.TakeLeftOut(true), (TCounts{{"", 4}}));
}

TEST(LogBudgetTest, OneBudgetForOneSource) {
  TLogBudget budget(3, kNever);
  int passed = 0;
  for (int i = 0; i < 10; ++i) {
    uint64_t leftOut = 0;
    passed += budget.Take(&leftOut);
  }
  EXPECT_EQ(passed, 3);
  EXPECT_EQ(budget.TakeLeftOut(), 7u);
  EXPECT_EQ(budget.TakeLeftOut(), 0u);
}

}  // namespace
}  // namespace kovira
