/*
 * Rate-limits log lines with token buckets. Each bucket refills at a per-second rate up to a burst
 * size, and a line is written only when enough tokens remain; otherwise it is counted as left out.
 * TLogBudget guards one bucket. TAddressLogBudget keeps a bucket for each address up to a cap,
 * with an overflow bucket for addresses beyond the cap and a shared total bucket that every line
 * must also pay. Left-out counts are handed back with the next line that passes, or collected by
 * TakeLeftOut.
 */
#include "framework/base/logbudget.h"

#include <algorithm>

namespace kovira {

void TLogBucket::Refill(double ABurst, double APerSecond, Clock::time_point ANow) {
  // Example: with a burst of 5, a rate of 2 per second, 1 token and 1.5 s elapsed, the bucket
  // holds 1 + 3 = 4 tokens. A time not later than Refilled adds nothing but still moves Refilled.
  if (ANow > Refilled)
    Tokens = std::min(ABurst, Tokens + std::chrono::duration<double>(ANow - Refilled).count() * APerSecond);
  Refilled = ANow;
}

// ---- one budget ----

TLogBudget::TLogBudget(double ABurst, double APerSecond)
    : FBurst(ABurst), FPerSecond(APerSecond), FBucket(ABurst, TLogBucket::Clock::now()) {}

bool TLogBudget::Take(uint64_t* ALeftOut) {
  TMutexLock guard(FLock);
  FBucket.Refill(FBurst, FPerSecond, TLogBucket::Clock::now());
  const double cost = FBucket.Cost(1);
  // On refusal ALeftOut is left untouched and only the dropped count grows.
  if (FBucket.Tokens < cost) {
    ++FBucket.LeftOut;
    return false;
  }
  FBucket.Tokens -= cost;
  *ALeftOut = FBucket.LeftOut;
  FBucket.LeftOut = 0;
  return true;
}

uint64_t TLogBudget::TakeLeftOut() {
  TMutexLock guard(FLock);
  return std::exchange(FBucket.LeftOut, 0);
}

// ---- a budget per address ----

TAddressLogBudget::TAddressLogBudget(double ABurst, double APerSecond, double ATotalBurst,
                                     double ATotalPerSecond, std::size_t AMaxAddresses)
    : FBurst(ABurst),
      FPerSecond(APerSecond),
      FTotalBurst(ATotalBurst),
      FTotalPerSecond(ATotalPerSecond),
      FMaxAddresses(AMaxAddresses),
      FOthers(ABurst, TLogBucket::Clock::now()),
      FTotal(ATotalBurst, TLogBucket::Clock::now()) {}

TLogBucket& TAddressLogBudget::BucketOf(const std::string& AAddress, TLogBucket::Clock::time_point ANow) {
  auto found = FAddresses.find(AAddress);
  if (found != FAddresses.end()) return found->second;
  if (FAddresses.size() >= FMaxAddresses) {
    // Addresses whose budgets are as good as new make room; when none does, the newcomer shares the
    // budget of all the others.
    ForgetIdle(ANow);
    if (FAddresses.size() >= FMaxAddresses) return FOthers;
  }
  // A new address starts with a full burst.
  return FAddresses.emplace(AAddress, TLogBucket(FBurst, ANow)).first->second;
}

bool TAddressLogBudget::Take(const std::string& AAddress, int ALines, uint64_t* ALeftOut) {
  TMutexLock guard(FLock);
  const auto now = TLogBucket::Clock::now();
  TLogBucket& bucket = BucketOf(AAddress, now);
  bucket.Refill(FBurst, FPerSecond, now);
  FTotal.Refill(FTotalBurst, FTotalPerSecond, now);
  const double cost = bucket.Cost(ALines);
  // The line must be affordable by both the address's bucket and the total; when it is refused,
  // neither bucket is charged.
  if (bucket.Tokens < cost || FTotal.Tokens < cost) {
    // Counts ALines rather than one, so a refused multi-line entry is reported in full.
    bucket.LeftOut += static_cast<uint64_t>(ALines);
    return false;
  }
  bucket.Tokens -= cost;
  FTotal.Tokens -= cost;
  *ALeftOut = std::exchange(bucket.LeftOut, 0);
  return true;
}

std::vector<std::pair<std::string, uint64_t>> TAddressLogBudget::TakeLeftOut(bool AEverything) {
  TMutexLock guard(FLock);
  const auto now = TLogBucket::Clock::now();
  FTotal.Refill(FTotalBurst, FTotalPerSecond, now);
  std::vector<std::pair<std::string, uint64_t>> due;
  auto collect = [&](const std::string& AAddress, TLogBucket& ABucket) {
    FLock.AssertHeld();
    ABucket.Refill(FBurst, FPerSecond, now);
    if (ABucket.LeftOut == 0) return;
    // A summary costs one token from both buckets unless AEverything forces it out. The clamp at
    // zero keeps forced summaries from driving the tokens negative.
    if (!AEverything && (ABucket.Tokens < 1 || FTotal.Tokens < 1)) return;
    ABucket.Tokens = std::max(0.0, ABucket.Tokens - 1);
    FTotal.Tokens = std::max(0.0, FTotal.Tokens - 1);
    due.emplace_back(AAddress, std::exchange(ABucket.LeftOut, 0));
  };
  for (auto& [address, bucket] : FAddresses) collect(address, bucket);
  // The shared overflow bucket is reported under an empty address.
  collect(std::string(), FOthers);
  // Runs after collecting, so buckets whose counts were just cleared can be dropped once they are
  // full.
  ForgetIdle(now);
  return due;
}

void TAddressLogBudget::ForgetIdle(TLogBucket::Clock::time_point ANow) {
  for (auto& [address, bucket] : FAddresses) bucket.Refill(FBurst, FPerSecond, ANow);
  std::erase_if(FAddresses, [&](const auto& AEntry) {
    // An entry is idle when nothing is owed and it has refilled to its full burst. Dropping it and
    // later recreating it full changes nothing.
    return AEntry.second.LeftOut == 0 && AEntry.second.Tokens >= FBurst;
  });
}

std::size_t TAddressLogBudget::Addresses() const {
  TMutexLock guard(FLock);
  return FAddresses.size();
}

}  // namespace kovira
