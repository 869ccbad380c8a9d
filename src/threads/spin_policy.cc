#include "threads/spin_policy.h"

#include <algorithm>

namespace Threads {

SpinPolicy::SpinPolicy() : mBudget(kFirstBudget), mHeld(0), mSpinsTaken(0), mHoldFirm(false) {}

void SpinPolicy::SpinTook(uint32_t budget) {
  const uint8_t taken = mSpinsTaken.load(std::memory_order_relaxed);
  if (taken < 2) mSpinsTaken.store(taken + 1, std::memory_order_relaxed);
  if (budget < kMaxBudget)
    mBudget.store(std::min(kMaxBudget, budget * 2), std::memory_order_relaxed);
}

void SpinPolicy::SpinRanOut(uint32_t budget) {
  if (budget < kMaxBudget) {
    mBudget.store(budget / 2, std::memory_order_relaxed);
    return;
  }
  // Units that come a little later than the longest spin then cost one whole
  // spin per kShortSleepsHeld waits and one, about what they cost a waiter
  // whose budget halves and grows by kFirstBudget in turn.
  const bool paced = mSpinsTaken.load(std::memory_order_relaxed) == 1;
  mHoldFirm.store(paced, std::memory_order_relaxed);
  mHeld.store(kShortSleepsHeld, std::memory_order_relaxed);
  mBudget.store(0, std::memory_order_relaxed);
}

void SpinPolicy::SleepTook(bool spinWouldHaveTaken, bool shortSleep) {
  mSpinsTaken.store(0, std::memory_order_relaxed);
  if (Budget() == kMaxBudget) return;
  if (spinWouldHaveTaken && !mHoldFirm.load(std::memory_order_relaxed)) {
    mHeld.store(0, std::memory_order_relaxed);
    mBudget.store(kMaxBudget, std::memory_order_relaxed);
    return;
  }
  if (!shortSleep) return;
  // The whole budget, which a spin that takes a unit early only spends in
  // part: a waiter woken this soon, time after time (a pool served one
  // request at a time, whose last sleeper is woken first), takes the next
  // unit spinning instead of sleeping.
  const uint32_t held = mHeld.load(std::memory_order_relaxed);
  if (held > 0) {
    mHeld.store(held - 1, std::memory_order_relaxed);
    return;
  }
  mHoldFirm.store(false, std::memory_order_relaxed);
  mBudget.store(kMaxBudget, std::memory_order_relaxed);
}

}  // namespace Threads
