// Sema: a counting semaphore with a maximum count and timed waits.
//
// Any thread may raise or take units. Taking a unit that is there and raising
// units nobody waits for cost one atomic operation and no system call; a
// waiter sleeps in the kernel and never polls. Before it sleeps, a waiter
// spins briefly, but only while recent waits were short: the spin budget
// grows when a spin or a short sleep found a unit and shrinks when a spin
// ran out, so a semaphore that waits long (an idle pool) stops spinning.
#ifndef KEP_SRC_THREADS_SEMA_H_
#define KEP_SRC_THREADS_SEMA_H_

#include <atomic>
#include <cstdint>
#include <string>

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

  // Adds `count` units and wakes as many waiters. Answers false and adds
  // nothing when the count would pass the maximum. It reads the semaphore
  // after the units are visible, so the semaphore must outlive the call even
  // when a waiter takes a unit at once.
  bool Increment(const char* where, unsigned long count);

  // Takes one unit, waiting at most `timeout` (see time_out.h: kInfinite
  // without limit, -N for N microseconds). Answers whether a unit was taken;
  // on an empty semaphore that nobody raises it serves as a sleep.
  bool Decrement(const char* where, int64_t timeout);

  // Units held now; a snapshot for diagnostics and tests.
  uint32_t Count() const { return mValue.load(std::memory_order_relaxed); }

 private:
  bool TryTake();
  bool SpinForUnit();
  bool SleepForUnit(int64_t timeout);

  const std::string mName;
  const uint32_t mMax;
  // The units; the kernel's futex word. Waiters sleep while it reads 0.
  std::atomic<uint32_t> mValue;
  // Threads inside the slow path of Decrement. Read after every raise so a
  // raise that finds none makes no system call.
  std::atomic<uint32_t> mWaiters;
  // Spins a waiter may make before it sleeps; a hint, shared by all waiters.
  std::atomic<uint32_t> mSpinBudget;
};

}  // namespace Threads

#endif  // KEP_SRC_THREADS_SEMA_H_
