// Sema: a counting semaphore with a maximum count and timed waits.
//
// Any thread may raise or take units. Taking a unit that is there and raising
// units nobody waits for cost one atomic operation and no system call; a
// waiter sleeps in the kernel and never polls. Before it sleeps, one waiter at
// a time spins briefly, as long as its spin policy allows: only while recent
// units came within what a spin waits (see spin_policy.h), so a semaphore
// that waits long (an idle pool) stops spinning and its waiters sleep at once.
//
// Waking: a raise wakes as many sleepers as it adds units, and only when no
// waiter is spinning and no wake-up is already on its way; the waiter that
// spun or woke and took a unit passes a wake-up on when units are left for
// sleepers that no wake-up covers. So a thread raising one unit at a time
// wakes one sleeper at a time, however many sleep, and a burst of raises
// still reaches as many sleepers as it has units, one after the other.
// A wake-up of one goes first to the thread that went to sleep last, without
// a limit, unless a wake-up was aimed at it already: its core and caches are
// the warmest, and a pool that has less work than threads keeps using the
// same ones while the others stay asleep.
#ifndef KEP_SRC_THREADS_SEMA_H_
#define KEP_SRC_THREADS_SEMA_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "threads/spin_policy.h"
#include "threads/time_out.h"

namespace Threads {

class Sema {
 public:
  // Starts with no units. `maxCount` is the most units it may hold, capped at
  // 0xFFFFFFFF. `name` may be null.
  Sema(const char* name, unsigned long maxCount);
  virtual ~Sema();

  Sema(const Sema&) = delete;
  Sema& operator=(const Sema&) = delete;

  // Adds `count` units and wakes sleepers for them (see above). Answers false
  // and adds nothing when the count would pass the maximum. It reads the
  // semaphore after the units are visible, so the semaphore must outlive the
  // call even when a waiter takes a unit at once.
  bool Increment(const char* where, unsigned long count);

  // Takes one unit, waiting at most `timeout` (see time_out.h: kInfinite
  // without limit, -N for N microseconds). Answers whether a unit was taken;
  // on an empty semaphore that nobody raises it serves as a sleep.
  bool Decrement(const char* where, int64_t timeout);
  // Takes the units there are, at most `most`, without waiting; answers how
  // many it took.
  uint32_t TakeUpTo(uint32_t most);

  // Units held now; a snapshot for diagnostics and tests.
  uint32_t Count() const { return mValue.load(std::memory_order_relaxed); }

 private:
  // The rest of an Increment that raises more than one unit, finds the
  // semaphore full or loses a race for the count.
  bool IncrementContended(uint32_t units);
  // The rest of a Decrement that found no unit at its first look.
  bool DecrementWaiting(int64_t timeout);
  bool TryTake();
  // The spin and the sleep of a wait that began at `start` (steady clock,
  // nanoseconds).
  bool SpinForUnit(int64_t start);
  bool SleepForUnit(int64_t timeout, int64_t start);
  // Tells the spin policy how a sleep that took a unit went.
  void NoteSleepTook(int64_t start);
  // One sleep without a limit, noted as the last; answers whether a wake-up
  // ended it.
  bool SleepTagged();
  // After a raise of `units`: wakes sleepers when nobody is on the way.
  void WakeForRaise(uint32_t units);
  // WakeForRaise once it found sleepers (mSleep last read as `sleep`) and no
  // spinner.
  void WakeSleepersForRaise(uint32_t units, uint64_t sleep);
  // Counts one wake-up in mSleep when units are left for more sleepers than
  // wake-ups are on their way; answers how many it counted (0 or 1).
  uint32_t SignalUncovered();
  // Notes in mSleep (last read as `sleep`) that a look at the units was left
  // to the wake-ups on their way; false, with `sleep` read again, when mSleep
  // changed meanwhile.
  bool LeaveToWakeUps(uint64_t& sleep);
  // Wakes `count` sleepers, one of them the last to sleep when no wake-up
  // was aimed at it yet; answers how many the kernel found.
  uint32_t WakeWarmestFirst(uint32_t count);
  // Wakes `count` sleepers whose wake-ups mSleep already counts. Takes back
  // those the kernel found nobody for, and when a look at the units was left
  // to them, looks again.
  void Wake(uint32_t count);
  // Takes up to `count` wake-ups off mSleep, stopping at zero; answers
  // whether a look at the units was left to wake-ups meanwhile.
  bool TakeBackWakeUps(uint32_t count);
  // A sleeper woke: one wake-up fewer on its way, stopping at zero.
  void WakeUpArrived();

  // Every raise and take reads or writes the words up to mMax, which come
  // first and take 44 bytes with the table of virtual functions; with the
  // time of the last wake-up after them, which only the waking paths touch,
  // 56. So they leave room for one pointer on their cache line. The owner
  // places the semaphore: where its raisers write a word of their own with
  // every raise, the semaphore follows that word on one cache line, so that
  // a raise moves one line between threads instead of two.
  // The units; the kernel's futex word. Waiters sleep while it reads 0.
  std::atomic<uint32_t> mValue;
  // How long waiters spin before they sleep.
  SpinPolicy mSpinPolicy;
  // Threads in the sleeping path of Decrement, the wake-ups signalled to the
  // kernel whose sleeper has not yet woken, and whether a raise left its
  // units to those wake-ups (see sema.cc). The count of wake-ups may run low,
  // which only costs a wake-up; it is never left too high.
  std::atomic<uint64_t> mSleep;
  // Whether a waiter is spinning: it will take a unit raised meanwhile, or
  // see it before it sleeps.
  std::atomic<bool> mSpinning;
  // The tag of the thread that went to sleep last without a limit, 0 once a
  // wake-up was aimed at it or it woke. A hint: a wake-up aimed at a thread
  // no longer asleep wakes nobody and is made again for any sleeper.
  std::atomic<uint32_t> mLastSleeper;
  const uint32_t mMax;
  // When the last wake-up was sent (steady clock, nanoseconds): a woken
  // sleeper's unit came no later. Written on the waking paths only; a hint.
  std::atomic<int64_t> mLastWakeNanos;
  const std::string mName;
};

// Raising one unit and taking one that is there are inline, so that a raise
// nobody waits for and such a take cost one atomic operation and no call.

inline bool Sema::Increment(const char*, unsigned long count) {
  uint32_t value = mValue.load(std::memory_order_relaxed);
  if (count != 1 || value >= mMax ||
      !mValue.compare_exchange_strong(value, value + 1, std::memory_order_seq_cst,
                                      std::memory_order_relaxed)) {
    return count <= mMax && IncrementContended(static_cast<uint32_t>(count));
  }
  WakeForRaise(1);
  return true;
}

inline bool Sema::Decrement(const char*, int64_t timeout) {
  uint32_t value = mValue.load(std::memory_order_seq_cst);
  if (value > 0 && mValue.compare_exchange_strong(value, value - 1, std::memory_order_seq_cst,
                                                  std::memory_order_seq_cst)) {
    return true;
  }
  return DecrementWaiting(timeout);
}

inline uint32_t Sema::TakeUpTo(uint32_t most) {
  // Taking none reads nothing: the word's line stays with those who write it.
  if (most == 0) return 0;
  uint32_t value = mValue.load(std::memory_order_seq_cst);
  while (value > 0) {
    const uint32_t take = value < most ? value : most;
    if (mValue.compare_exchange_weak(value, value - take, std::memory_order_seq_cst,
                                     std::memory_order_seq_cst)) {
      return take;
    }
  }
  return 0;
}

// Every read and write of mValue, mSleep and mSpinning on the waking paths is
// sequentially consistent: a raise that finds a spinner, or wake-ups on their
// way, is then seen by that spinner's or that woken sleeper's next look at
// the units.
inline void Sema::WakeForRaise(uint32_t units) {
  if (mSpinning.load(std::memory_order_seq_cst)) return;
  const uint64_t sleep = mSleep.load(std::memory_order_seq_cst);
  // The low half of mSleep counts the sleepers (see sema.cc).
  if (static_cast<uint32_t>(sleep) != 0) WakeSleepersForRaise(units, sleep);
}

}  // namespace Threads

#endif  // KEP_SRC_THREADS_SEMA_H_
