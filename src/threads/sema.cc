#include "threads/sema.h"

#include <algorithm>
#include <chrono>

#include "threads/futex.h"

namespace Threads {
namespace {

// A spin is a pause of some tens of nanoseconds: the budget bounds a spinning
// waiter to a few microseconds, well below what sleeping and waking cost.
constexpr uint32_t kMaxSpinBudget = 256;
constexpr uint32_t kSpinBudgetStep = 16;
// A sleep this short says the unit came about as fast as a spin would have
// waited for it.
constexpr std::chrono::microseconds kShortSleep(50);

}  // namespace

Sema::Sema(const char* name, unsigned long maxCount)
    : mName(name ? name : ""),
      mMax(static_cast<uint32_t>(std::min<unsigned long>(maxCount, UINT32_MAX))),
      mValue(0),
      mWaiters(0),
      mSpinBudget(kSpinBudgetStep) {}

Sema::~Sema() = default;

bool Sema::Increment(const char*, unsigned long count) {
  if (count > mMax) return false;
  const uint32_t units = static_cast<uint32_t>(count);
  uint32_t value = mValue.load(std::memory_order_relaxed);
  do {
    if (units > mMax - value) return false;
  } while (!mValue.compare_exchange_weak(value, value + units, std::memory_order_seq_cst,
                                         std::memory_order_relaxed));
  // seq_cst on both sides: either this load sees a waiter that registered, or
  // that waiter's TryTake sees the units just added.
  if (units > 0 && mWaiters.load(std::memory_order_seq_cst) != 0) {
    FutexWake(mValue, units);
  }
  return true;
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

bool Sema::SpinForUnit() {
  const uint32_t budget = mSpinBudget.load(std::memory_order_relaxed);
  for (uint32_t spin = 0; spin < budget; ++spin) {
    CpuRelax();
    if (mValue.load(std::memory_order_relaxed) != 0 && TryTake()) {
      if (budget < kMaxSpinBudget) {
        mSpinBudget.store(std::min(kMaxSpinBudget, budget * 2), std::memory_order_relaxed);
      }
      return true;
    }
  }
  mSpinBudget.store(budget / 2, std::memory_order_relaxed);
  return false;
}

bool Sema::SleepForUnit(int64_t timeout) {
  const bool bounded = timeout != kInfinite;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = bounded ? Deadline(timeout) : std::chrono::steady_clock::time_point();

  mWaiters.fetch_add(1, std::memory_order_seq_cst);
  bool taken = false;
  for (;;) {
    if (TryTake()) {
      taken = true;
      break;
    }
    if (!bounded) {
      FutexWait(mValue, 0, nullptr);
      continue;
    }
    std::chrono::nanoseconds left;
    if (!TimeLeft(deadline, left)) break;
    FutexWait(mValue, 0, &left);
  }
  mWaiters.fetch_sub(1, std::memory_order_seq_cst);

  const uint32_t budget = mSpinBudget.load(std::memory_order_relaxed);
  if (taken && budget < kMaxSpinBudget && std::chrono::steady_clock::now() - start < kShortSleep) {
    mSpinBudget.store(budget + kSpinBudgetStep, std::memory_order_relaxed);
  }
  return taken;
}

bool Sema::Decrement(const char*, int64_t timeout) {
  if (TryTake()) return true;
  if (timeout == 0) return false;
  if (SpinForUnit()) return true;
  return SleepForUnit(timeout);
}

}  // namespace Threads
