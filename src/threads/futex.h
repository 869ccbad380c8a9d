// The kernel's futex: sleep while a 32-bit word holds a value, wake sleepers.
// Internal to the threading layer.
#ifndef KEP_SRC_THREADS_FUTEX_H_
#define KEP_SRC_THREADS_FUTEX_H_

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>

namespace Threads {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "a futex word must be a plain 32-bit integer");

// Sleeps while `word` holds `expected`, at most `limit` when one is given.
// Returns at once when it holds another value; wake-ups may be spurious.
// Answers whether the sleep ended by a wake-up (rather than at once, by its
// limit or by a signal).
inline bool FutexWait(std::atomic<uint32_t>& word, uint32_t expected,
                      const std::chrono::nanoseconds* limit) {
  timespec relative;
  if (limit) {
    relative.tv_sec = static_cast<time_t>(limit->count() / 1000000000);
    relative.tv_nsec = static_cast<long>(limit->count() % 1000000000);
  }
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
                 limit ? &relative : nullptr, nullptr, 0) == 0;
}

// Sleeps as FutexWait does without a limit, under `tag` (nonzero): a wake-up
// aimed at some of its bits reaches it, and so does every FutexWake.
inline bool FutexWaitTagged(std::atomic<uint32_t>& word, uint32_t expected, uint32_t tag) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, expected,
                 nullptr, nullptr, tag) == 0;
}

// Wakes at most `sleepers` threads sleeping on `word` under a tag that shares
// a bit with `tag`; answers how many woke.
inline uint32_t FutexWakeTagged(std::atomic<uint32_t>& word, uint32_t sleepers, uint32_t tag) {
  const long woken =
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_BITSET_PRIVATE,
              static_cast<int>(sleepers > INT_MAX ? INT_MAX : sleepers), nullptr, nullptr, tag);
  return woken > 0 ? static_cast<uint32_t>(woken) : 0;
}

// Wakes at most `sleepers` threads sleeping on `word`; answers how many woke.
inline uint32_t FutexWake(std::atomic<uint32_t>& word, uint32_t sleepers) {
  return FutexWakeTagged(word, sleepers, FUTEX_BITSET_MATCH_ANY);
}

// The time left until `deadline`; false when it has passed.
inline bool TimeLeft(std::chrono::steady_clock::time_point deadline,
                     std::chrono::nanoseconds& left) {
  left = deadline - std::chrono::steady_clock::now();
  return left.count() > 0;
}

// One short pause of a spinning waiter.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace Threads

#endif  // KEP_SRC_THREADS_FUTEX_H_
