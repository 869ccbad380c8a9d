/*
 * Flag and epoch share one atomic word, and each compare-and-swap loop on it preserves the half it
 * does not change. Counters carry the epoch they counted in. A stale one reads as 0, so a reset
 * need not visit them.
 */
#include "processing/stats_switch.h"

std::atomic<uint32_t> Kep_StatsSwitch::sWord(uint32_t(1) << 1);
std::atomic<int64_t> Kep_StatsSwitch::sEpochStart(0);

void Kep_StatsSwitch::Enable(bool on) {
  uint32_t word = sWord.load(std::memory_order_relaxed);
  while (!sWord.compare_exchange_weak(word, on ? (word | kOn) : (word & ~kOn),
                                      std::memory_order_acq_rel)) {
  }
}

void Kep_StatsSwitch::Reset() {
  // The period starts before the epoch does, so no figure of the new epoch
  // is older than its period.
  sEpochStart.store(Now(), std::memory_order_relaxed);
  uint32_t word = sWord.load(std::memory_order_relaxed);
  uint32_t next;
  do {
    uint32_t epoch = ((word >> 1) + 1) & kEpochMask;
    // After 0xFFFF the mask gives 0, which means unmeasured, so the epoch wraps to 1.
    if (epoch == 0) epoch = 1;
    next = (epoch << 1) | (word & kOn);
  } while (!sWord.compare_exchange_weak(word, next, std::memory_order_acq_rel));
}

void Kep_StatsSwitch::Restart() {
  // Off first, so the new epoch does not begin with collection still on.
  Enable(false);
  Reset();
}

uint64_t Kep_StatsSwitch::PeriodNanoseconds() {
  const int64_t elapsed = Now() - sEpochStart.load(std::memory_order_relaxed);
  return elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0;
}

void Kep_EpochCounter::Add(uint32_t epoch, uint64_t count) {
  uint64_t word = mWord.load(std::memory_order_relaxed);
  for (;;) {
    // Checked on every try: a reset may come between two of them.
    if (epoch != Kep_StatsSwitch::CurrentEpoch()) return;
    const bool sameEpoch = (word >> kCountBits) == epoch;
    // With epoch 3 holding 10, Add(4, 2) while 4 is current drops the 10 and stores 2. The mask
    // keeps an overflowing count out of the epoch bits.
    const uint64_t next = (uint64_t(epoch) << kCountBits) |
                          (((sameEpoch ? word & kCountMask : 0) + count) & kCountMask);
    if (mWord.compare_exchange_weak(word, next, std::memory_order_relaxed)) return;
  }
}

uint64_t Kep_EpochCounter::Value() const {
  const uint64_t word = mWord.load(std::memory_order_relaxed);
  return (word >> kCountBits) == Kep_StatsSwitch::CurrentEpoch() ? word & kCountMask : 0;
}
