#include "threads/sema.h"

#include <algorithm>
#include <chrono>

#include "threads/fast_tls.h"
#include "threads/futex.h"

namespace Threads {
namespace {

// A sleep this short took its unit about as fast as a spin would have waited
// for it.
constexpr int64_t kShortSleepNanos = 50000;

// How long a spin of the whole budget lasts on this machine, in nanoseconds
// from the start of its wait: the least that any spin which ran out took,
// scaled to the whole budget. Preemption only makes a spin last longer, so
// the least is the true figure. The largest value until a spin has run out.
std::atomic<uint32_t> gFullSpinNanos(UINT32_MAX);

void NoteSpinRanOut(uint32_t budget, int64_t nanos) {
  const int64_t full = nanos * SpinPolicy::kMaxBudget / budget;
  uint32_t least = gFullSpinNanos.load(std::memory_order_relaxed);
  while (full < least && !gFullSpinNanos.compare_exchange_weak(least, static_cast<uint32_t>(full),
                                                               std::memory_order_relaxed)) {
  }
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// mSleep: the sleepers in the low 32 bits (which WakeForRaise reads inline), the wake-ups on their
// way in the 31 bits above, and on top whether a look at the units was left to those wake-ups.
constexpr uint64_t kOneSleeper = 1;
constexpr uint64_t kOneWakeUp = uint64_t(1) << 32;
constexpr uint64_t kLeftToWakeUps = uint64_t(1) << 63;
uint32_t Sleepers(uint64_t sleep) { return static_cast<uint32_t>(sleep); }
uint32_t Signalled(uint64_t sleep) {
  return static_cast<uint32_t>((sleep & ~kLeftToWakeUps) >> 32);
}

// This thread's sleeper tag: one of 32 bits, dealt round the threads in the
// order they first sleep. Threads sharing a bit only make a wake-up aimed at
// one of them reach another.
std::atomic<uint32_t> gSleeperTagsDealt(0);
thread_local uint32_t tSleeperTag KEP_FAST_TLS = 0;
uint32_t SleeperTag() {
  if (tSleeperTag == 0) tSleeperTag = uint32_t(1) << (gSleeperTagsDealt.fetch_add(1) % 32);
  return tSleeperTag;
}

}  // namespace

Sema::Sema(const char* name, unsigned long maxCount)
    : mValue(0),
      mSleep(0),
      mSpinning(false),
      mLastSleeper(0),
      mMax(static_cast<uint32_t>(std::min<unsigned long>(maxCount, UINT32_MAX))),
      mLastWakeNanos(0),
      mName(name ? name : "") {}

Sema::~Sema() = default;

bool Sema::IncrementContended(uint32_t units) {
  uint32_t value = mValue.load(std::memory_order_relaxed);
  do {
    if (units > mMax - value) return false;
  } while (!mValue.compare_exchange_weak(value, value + units, std::memory_order_seq_cst,
                                         std::memory_order_relaxed));
  if (units > 0) WakeForRaise(units);
  return true;
}

void Sema::WakeSleepersForRaise(uint32_t units, uint64_t sleep) {
  for (;;) {
    if (Sleepers(sleep) == 0) return;
    if (Signalled(sleep) != 0) {
      if (LeaveToWakeUps(sleep)) return;
      continue;
    }
    const uint32_t wake = std::min(units, Sleepers(sleep));
    if (mSleep.compare_exchange_weak(sleep, sleep + wake * kOneWakeUp, std::memory_order_seq_cst)) {
      Wake(wake);
      return;
    }
  }
}

uint32_t Sema::SignalUncovered() {
  if (mValue.load(std::memory_order_seq_cst) == 0) return 0;
  uint64_t sleep = mSleep.load(std::memory_order_seq_cst);
  for (;;) {
    if (Sleepers(sleep) == 0) return 0;
    if (Sleepers(sleep) <= Signalled(sleep)) {
      if (LeaveToWakeUps(sleep)) return 0;
      continue;
    }
    if (mSleep.compare_exchange_weak(sleep, sleep + kOneWakeUp, std::memory_order_seq_cst)) {
      return 1;
    }
  }
}

bool Sema::LeaveToWakeUps(uint64_t& sleep) {
  if (sleep & kLeftToWakeUps) return true;
  return mSleep.compare_exchange_weak(sleep, sleep | kLeftToWakeUps, std::memory_order_seq_cst);
}

void Sema::Wake(uint32_t count) {
  if (count > 0) mLastWakeNanos.store(NowNanos(), std::memory_order_relaxed);
  while (count > 0) {
    const uint32_t woken = WakeWarmestFirst(count);
    if (woken >= count) return;
    // The sleepers counted were still on their way to sleep and look at the
    // units themselves. Only when a look was left to these wake-ups
    // meanwhile are the units looked at again.
    if (!TakeBackWakeUps(count - woken)) return;
    count = SignalUncovered();
  }
}

uint32_t Sema::WakeWarmestFirst(uint32_t count) {
  const uint32_t last = count == 1 ? mLastSleeper.exchange(0, std::memory_order_relaxed) : 0;
  if (last != 0 && FutexWakeTagged(mValue, 1, last) == 1) return 1;
  return FutexWake(mValue, count);
}

bool Sema::TakeBackWakeUps(uint32_t count) {
  uint64_t sleep = mSleep.load(std::memory_order_seq_cst);
  for (;;) {
    const uint64_t taken = std::min(count, Signalled(sleep));
    if (mSleep.compare_exchange_weak(sleep, (sleep - taken * kOneWakeUp) & ~kLeftToWakeUps,
                                     std::memory_order_seq_cst)) {
      return (sleep & kLeftToWakeUps) != 0;
    }
  }
}

void Sema::WakeUpArrived() {
  uint64_t sleep = mSleep.load(std::memory_order_seq_cst);
  while (Signalled(sleep) != 0 &&
         !mSleep.compare_exchange_weak(sleep, sleep - kOneWakeUp, std::memory_order_seq_cst)) {
  }
}

bool Sema::TryTake() {
  uint32_t value = mValue.load(std::memory_order_seq_cst);
  while (value > 0) {
    if (mValue.compare_exchange_weak(value, value - 1, std::memory_order_seq_cst,
                                     std::memory_order_seq_cst)) {
      return true;
    }
  }
  return false;
}

bool Sema::SpinForUnit(int64_t start) {
  const uint32_t budget = mSpinPolicy.Budget();
  if (budget == 0 || mSpinning.load(std::memory_order_relaxed) ||
      mSpinning.exchange(true, std::memory_order_seq_cst)) {
    return false;
  }
  bool taken = false;
  for (uint32_t spin = 0; spin < budget && !taken; ++spin) {
    CpuRelax();
    taken = mValue.load(std::memory_order_relaxed) != 0 && TryTake();
  }
  mSpinning.store(false, std::memory_order_seq_cst);
  if (taken) {
    mSpinPolicy.SpinTook(budget);
    return true;
  }
  NoteSpinRanOut(budget, NowNanos() - start);
  mSpinPolicy.SpinRanOut(budget);
  return false;
}

bool Sema::SleepForUnit(int64_t timeout, int64_t start) {
  const bool bounded = timeout != kInfinite;
  const auto deadline = bounded ? Deadline(timeout) : std::chrono::steady_clock::time_point();

  mSleep.fetch_add(kOneSleeper, std::memory_order_seq_cst);
  bool taken = false;
  for (;;) {
    if (TryTake()) {
      taken = true;
      break;
    }
    bool woken;
    if (!bounded) {
      woken = SleepTagged();
    } else {
      std::chrono::nanoseconds left;
      if (!TimeLeft(deadline, left)) break;
      woken = FutexWait(mValue, 0, &left);
    }
    // Whether this wake-up was signalled for this sleeper or came spuriously,
    // the count of those on their way only gets lower.
    if (woken) WakeUpArrived();
  }
  mSleep.fetch_sub(kOneSleeper, std::memory_order_seq_cst);
  if (taken) NoteSleepTook(start);
  return taken;
}

void Sema::NoteSleepTook(int64_t start) {
  // The unit came no later than the last wake-up was sent; one sent before
  // this wait began tells nothing.
  const int64_t came = mLastWakeNanos.load(std::memory_order_relaxed) - start;
  const bool spinWouldHaveTaken =
      came >= 0 && came <= gFullSpinNanos.load(std::memory_order_relaxed);
  mSpinPolicy.SleepTook(spinWouldHaveTaken, NowNanos() - start < kShortSleepNanos);
}

bool Sema::SleepTagged() {
  const uint32_t tag = SleeperTag();
  mLastSleeper.store(tag, std::memory_order_relaxed);
  const bool woken = FutexWaitTagged(mValue, 0, tag);
  // Woken by a wake-up not aimed at it, or not asleep at all: the next one
  // of one is not aimed at it either.
  uint32_t mine = tag;
  if (mLastSleeper.load(std::memory_order_relaxed) == tag) {
    mLastSleeper.compare_exchange_strong(mine, 0, std::memory_order_relaxed);
  }
  return woken;
}

bool Sema::DecrementWaiting(int64_t timeout) {
  if (TryTake()) return true;
  if (timeout == 0) return false;
  const int64_t start = NowNanos();
  if (!SpinForUnit(start) && !SleepForUnit(timeout, start)) return false;
  // Units may be left for sleepers that a raise did not wake, counting on
  // this waiter.
  Wake(SignalUncovered());
  return true;
}

}  // namespace Threads
