// Budgets for the log lines that outside parties provoke (clients of a scanner's port, refused HTTP
// requests): they come at the outside's pace, and a flood of them must not fill the disk. Up to a burst
// of lines pass at once, then so many a second; the lines left out are counted, and the count is said (as
// a line of the same budget) before the next line that passes, or by whoever asks for the counts due.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/base/mutex.h"

namespace kovira {

// The state of one budget; the caller guards it.
struct TLogBucket {
  using Clock = std::chrono::steady_clock;

  TLogBucket(double ABurst, Clock::time_point ANow) : Tokens(ABurst), Refilled(ANow) {}
  // Adds what the time since the last refill earned, up to ABurst.
  void Refill(double ABurst, double APerSecond, Clock::time_point ANow);
  // What ALines lines cost now: one more when a count of lines left out must be said before them.
  double Cost(int ALines) const { return ALines + (LeftOut > 0 ? 1 : 0); }

  double Tokens;
  Clock::time_point Refilled;
  uint64_t LeftOut = 0;  // lines left out since the last that passed
};

// One budget shared by every line of one source.
class TLogBudget {
 public:
  TLogBudget(double ABurst, double APerSecond);

  // True when a line may be written now; *ALeftOut receives how many were left out since the last one
  // (to be said before it; the budget has counted that line too).
  bool Take(uint64_t* ALeftOut) EXCLUDES(FLock);
  // How many were left out since the last line that passed; the count starts again.
  uint64_t TakeLeftOut() EXCLUDES(FLock);

 private:
  const double FBurst;
  const double FPerSecond;
  TMutex FLock;
  TLogBucket FBucket GUARDED_BY(FLock);
};

// A budget per client address, so that one client's flood leaves the others' lines alone, and one more
// over them all, so that many addresses together are bounded too. At most AMaxAddresses addresses are
// followed at once; addresses beyond them share one budget (named by an empty address).
class TAddressLogBudget {
 public:
  TAddressLogBudget(double ABurst, double APerSecond, double ATotalBurst, double ATotalPerSecond,
                    std::size_t AMaxAddresses);

  // True when ALines lines about AAddress may be written now; *ALeftOut receives how many lines about it
  // were left out since the last that passed (to be said before them; it counts against the budget).
  bool Take(const std::string& AAddress, int ALines, uint64_t* ALeftOut) EXCLUDES(FLock);
  // The addresses whose count of left-out lines may be said now (each such line counts against the
  // budgets), with their counts, which start again; with AEverything, every count whatever the budgets
  // (for the last word at a stop). Forgets the addresses whose budgets are as good as new.
  std::vector<std::pair<std::string, uint64_t>> TakeLeftOut(bool AEverything) EXCLUDES(FLock);
  // Addresses followed right now.
  std::size_t Addresses() const EXCLUDES(FLock);

 private:
  TLogBucket& BucketOf(const std::string& AAddress, TLogBucket::Clock::time_point ANow) REQUIRES(FLock);
  // Forgets the addresses whose budgets are full and owe no count: they are as good as new.
  void ForgetIdle(TLogBucket::Clock::time_point ANow) REQUIRES(FLock);

  const double FBurst;
  const double FPerSecond;
  const double FTotalBurst;
  const double FTotalPerSecond;
  const std::size_t FMaxAddresses;
  mutable TMutex FLock;
  std::unordered_map<std::string, TLogBucket> FAddresses GUARDED_BY(FLock);
  TLogBucket FOthers GUARDED_BY(FLock);  // the addresses beyond FMaxAddresses
  TLogBucket FTotal GUARDED_BY(FLock);
};

}  // namespace kovira
