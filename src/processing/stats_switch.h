// Kep_StatsSwitch: whether statistics are collected, and the epoch they
// belong to; Kep_EpochCounter: a count that belongs to one epoch.
//
// The switch is one process-wide word, since the process has one engine: bit
// 0 says whether collection is on, the bits above hold the epoch, which every
// reset advances (it is never 0, so 0 can mean "not measured"). A sender
// reads the word once per request and, when collection is on, stamps the
// request with the epoch; everything counted for the request later is counted
// only while that epoch is still the current one, so a reset while requests
// are under way leaves none of them half counted. Readers report a figure
// only when it belongs to the current epoch, which is how a reset zeroes
// figures that other threads write.
//
// Any thread may call anything here.
#ifndef KEP_SRC_PROCESSING_STATS_SWITCH_H_
#define KEP_SRC_PROCESSING_STATS_SWITCH_H_

#include <stdint.h>
#include <time.h>

#include <atomic>

class Kep_StatsSwitch {
 public:
  // The epoch to stamp a request with: the current one while collection is
  // on, 0 while it is off. One relaxed load.
  static uint32_t StampEpoch() {
    const uint32_t word = sWord.load(std::memory_order_relaxed);
    return (word & kOn) ? word >> 1 : 0;
  }
  static uint32_t CurrentEpoch() { return sWord.load(std::memory_order_acquire) >> 1; }
  static bool IsOn() { return (sWord.load(std::memory_order_relaxed) & kOn) != 0; }

  static void Enable(bool on);
  // Starts a new epoch and its period; collection stays on or off.
  static void Reset();
  // Off, in a new epoch: how every engine starts.
  static void Restart();
  // Nanoseconds since the current epoch began.
  static uint64_t PeriodNanoseconds();

  // The monotonic clock (std::chrono::steady_clock's) in nanoseconds, for
  // every duration measured; inline, as a worker reads it twice per request.
  static int64_t Now() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  }

 private:
  static constexpr uint32_t kOn = 1;
  // Epochs wrap within the bits a Kep_EpochCounter keeps for them.
  static constexpr uint32_t kEpochMask = 0xFFFF;

  static std::atomic<uint32_t> sWord;
  static std::atomic<int64_t> sEpochStart;
};

// A count for one epoch, advanced by any number of threads: the epoch and the
// count share one word, so a thread that counts in a new epoch restarts the
// count from 0 in the same step.
// A request's stamp: its epoch in the top 16 bits, the low 48 bits of the
// clock when it was sent below. Durations are taken modulo 2^48 ns, so a
// request that waits more than 78 hours is measured short.
class Kep_SendStamp {
 public:
  static constexpr int kTimeBits = 48;
  static constexpr uint64_t kTimeMask = (uint64_t(1) << kTimeBits) - 1;

  static uint64_t Make(uint32_t epoch, int64_t now) {
    return (uint64_t(epoch) << kTimeBits) | (static_cast<uint64_t>(now) & kTimeMask);
  }
  static uint32_t EpochOf(uint64_t stamp) { return static_cast<uint32_t>(stamp >> kTimeBits); }
  static uint64_t Since(uint64_t stamp, int64_t now) {
    return (static_cast<uint64_t>(now) - stamp) & kTimeMask;
  }
};

class Kep_EpochCounter {
 public:
  Kep_EpochCounter() : mWord(0) {}

  // Adds `count` while `epoch` is current; a stale epoch counts nothing.
  void Add(uint32_t epoch, uint64_t count);
  // The count of the current epoch.
  uint64_t Value() const;

 private:
  static constexpr int kCountBits = 48;
  static constexpr uint64_t kCountMask = (uint64_t(1) << kCountBits) - 1;

  std::atomic<uint64_t> mWord;
};

#endif  // KEP_SRC_PROCESSING_STATS_SWITCH_H_
