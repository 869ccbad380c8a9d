#include "threads/mutex.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "threads/futex.h"

namespace Threads {
namespace {

// Spins of a waiter on a mutex that spins before blocking: a few
// microseconds at most, about what one short critical section takes.
constexpr int kMutexSpins = 100;

#ifdef KEP_CHECK_LOCK_ORDER
// The ranked mutexes this thread holds, in the order it took them.
constexpr int kMaxHeld = 16;
thread_local const Mutex* tHeld[kMaxHeld];
thread_local int tHeldCount = 0;

// Before blocking, so an out-of-order lock is reported rather than deadlocked.
void CheckOrder(const Mutex& mutex) {
  if (mutex.Rank() == kRankUnordered) return;
  for (int i = 0; i < tHeldCount; ++i) {
    if (tHeld[i]->Rank() >= mutex.Rank()) {
      std::fprintf(stderr, "lock order violated: \"%s\" (%s) taken while \"%s\" (%s) is held\n",
                   mutex.Name().c_str(), RankLabel(mutex.Rank()), tHeld[i]->Name().c_str(),
                   RankLabel(tHeld[i]->Rank()));
      std::abort();
    }
  }
}

void NoteAcquire(const Mutex& mutex) {
  if (mutex.Rank() != kRankUnordered && tHeldCount < kMaxHeld) tHeld[tHeldCount++] = &mutex;
}

void NoteRelease(const Mutex& mutex) {
  for (int i = tHeldCount - 1; i >= 0; --i) {
    if (tHeld[i] == &mutex) {
      for (int j = i; j + 1 < tHeldCount; ++j) tHeld[j] = tHeld[j + 1];
      --tHeldCount;
      return;
    }
  }
}
#else
void CheckOrder(const Mutex&) {}
void NoteAcquire(const Mutex&) {}
void NoteRelease(const Mutex&) {}
#endif

}  // namespace

Mutex::Mutex(const char* name, bool spinBeforeBlocking)
    : mName(name ? name : ""),
      mSpinBeforeBlocking(spinBeforeBlocking),
      mState(0),
      mOwner(0),
      mDepth(0),
      mRank(kRankUnordered) {}

Mutex::~Mutex() = default;

bool Mutex::LockSlow(uintptr_t self, int64_t timeout) {
  CheckOrder(*this);
  // Unchecked builds come here only once the inline attempt has failed.
  const bool acquired =
      (kChecksLockOrder && TryAcquire()) || (timeout != 0 && AcquireContended(timeout));
  if (!acquired) return false;
  NoteAcquire(*this);
  BecomeOwner(self);
  return true;
}

bool Mutex::AcquireContended(int64_t timeout) {
  if (mSpinBeforeBlocking) {
    for (int spin = 0; spin < kMutexSpins; ++spin) {
      CpuRelax();
      uint32_t expected = 0;
      if (mState.load(std::memory_order_relaxed) == 0 &&
          mState.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return true;
      }
    }
  }
  const bool bounded = timeout != kInfinite;
  const auto deadline = bounded ? Deadline(timeout) : std::chrono::steady_clock::time_point();
  // Marking the word 2 makes the holder's release wake a sleeper.
  while (mState.exchange(2, std::memory_order_acquire) != 0) {
    if (!bounded) {
      FutexWait(mState, 2, nullptr);
      continue;
    }
    std::chrono::nanoseconds left;
    if (!TimeLeft(deadline, left)) return false;
    FutexWait(mState, 2, &left);
  }
  return true;
}

void Mutex::ForgetHeld() { NoteRelease(*this); }

void Mutex::WakeWaiter() { FutexWake(mState, 1); }

}  // namespace Threads
