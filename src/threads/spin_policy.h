// SpinPolicy: how many spins a semaphore's waiter may make before it sleeps,
// learnt from how the semaphore's recent waits ended.
//
// Owned by its semaphore, one per semaphore, and kept among the semaphore's
// hot words. Every waiter of the semaphore calls it, with no lock: its state
// is a hint, and waiters that race on it only make a wait spin a little more
// or less than it would have.
//
// The budget grows when a spin or a short sleep took a unit and shrinks when
// a spin ran out, so that units that come far apart (an idle pool) are waited
// for asleep, at once. A spin of the whole budget that runs out holds growth
// for a few short sleeps, so that units which come a little later than the
// longest spin cost few spins. A sleep whose unit came soon enough that a
// spin of the whole budget would have taken it ends that hold at once, so
// that a waiter whose units come close together again spins again from its
// next wait on; unless the hold is firm: units that come at a steady pace a
// little further apart than the longest spin make a waiter that slept start
// its next wait late and take that unit spinning, then run out on the next,
// and a sleep after that often takes its unit soon after its late start,
// which says nothing about the pace. Such a hold is served in full.
#ifndef KEP_SRC_THREADS_SPIN_POLICY_H_
#define KEP_SRC_THREADS_SPIN_POLICY_H_

#include <atomic>
#include <cstdint>

namespace Threads {

class SpinPolicy {
 public:
  // A spin is a pause of some tens of nanoseconds: the whole budget bounds a
  // spinning waiter to a few microseconds, well below what sleeping and
  // waking cost.
  static constexpr uint32_t kMaxBudget = 256;
  static constexpr uint32_t kFirstBudget = 16;
  // Short sleeps after a spin of the whole budget ran out that grow nothing.
  static constexpr uint32_t kShortSleepsHeld = 8;

  SpinPolicy();

  SpinPolicy(const SpinPolicy&) = delete;
  SpinPolicy& operator=(const SpinPolicy&) = delete;

  // Spins the next wait may make; 0: it sleeps at once.
  uint32_t Budget() const { return mBudget.load(std::memory_order_relaxed); }

  // A spin of `budget` spins took a unit.
  void SpinTook(uint32_t budget);
  // A spin of `budget` spins ran out.
  void SpinRanOut(uint32_t budget);
  // A sleep took a unit. `spinWouldHaveTaken`: the unit came within what a
  // spin of the whole budget lasts from the wait's start; `shortSleep`: the
  // wait took it soon, about as fast as a spin would have waited for it.
  void SleepTook(bool spinWouldHaveTaken, bool shortSleep);

 private:
  std::atomic<uint32_t> mBudget;
  // Short sleeps left that grow no budget.
  std::atomic<uint32_t> mHeld;
  // Spins that took a unit since a sleep last took one, counted up to 2.
  std::atomic<uint8_t> mSpinsTaken;
  // Whether the hold is served in full, whatever sleeps find.
  std::atomic<bool> mHoldFirm;
};

}  // namespace Threads

#endif  // KEP_SRC_THREADS_SPIN_POLICY_H_
