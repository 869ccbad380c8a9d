#include "threads/mutex.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "threads/futex.h"

namespace Threads {
namespace {

// Spins of the one spinning waiter of a mutex that spins before blocking. A
// spin is one pause, some tens of nanoseconds: the spin lasts some tens of
// microseconds at most, about what a sleep and its wake-up cost, which is
// enough to outlast many short critical sections of other threads. Only one
// waiter spins at a time, so at most one core per mutex is spent on it.
constexpr int kMutexSpins = 1000;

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
    : mState(0),
      mSpinning(false),
      mSleepers(0),
      mOwner(0),
      mDepth(0),
      mSpinBeforeBlocking(spinBeforeBlocking),
      mRank(kRankUnordered),
      mName(name ? name : "") {}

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

// Waking. The word reads 2 while sleepers may need a wake-up; the release
// that finds 2 wakes one, unless a waiter is spinning: the wake-up is then
// left to the spinner, which either takes the mutex and, seeing sleepers,
// marks the word 2 again, so that its own release wakes one; or gives up its
// spin and joins the sleepers, marking the word 2 as every sleeper does
// before it sleeps. So while sleepers wait, the word reads 2 or a spinner
// will see to them, and no sleeper is left behind a free mutex. The words
// are read and written sequentially consistently on these paths.
bool Mutex::AcquireContended(int64_t timeout) {
  const bool bounded = timeout != kInfinite;
  const auto deadline = bounded ? Deadline(timeout) : std::chrono::steady_clock::time_point();
  if (mSpinBeforeBlocking && SpinForLock(0)) return true;
  return SleepForLock(bounded, deadline);
}

bool Mutex::SpinForLock(uint32_t selfCounted) {
  if (mSpinning.load(std::memory_order_relaxed) ||
      mSpinning.exchange(true, std::memory_order_seq_cst)) {
    return false;
  }
  bool taken = false;
  for (int spin = 0; spin < kMutexSpins && !taken; ++spin) {
    CpuRelax();
    taken = mState.load(std::memory_order_relaxed) == 0 && TryAcquire();
  }
  if (taken) MarkForSleepers(selfCounted);
  mSpinning.store(false, std::memory_order_seq_cst);
  return taken;
}

void Mutex::MarkForSleepers(uint32_t selfCounted) {
  // Held now, so nobody else releases meanwhile. A sleeper counts itself
  // before it marks the word, so one that marked it before the word is set to
  // 1 here is seen by the second look, and one that counts itself later marks
  // the word again after this.
  if (mSleepers.load(std::memory_order_seq_cst) <= selfCounted) {
    mState.store(1, std::memory_order_seq_cst);
    if (mSleepers.load(std::memory_order_seq_cst) <= selfCounted) return;
  }
  mState.store(2, std::memory_order_seq_cst);
}

bool Mutex::SleepForLock(bool bounded, std::chrono::steady_clock::time_point deadline) {
  mSleepers.fetch_add(1, std::memory_order_seq_cst);
  bool taken = false;
  for (;;) {
    // Marking the word 2 makes the holder's release wake a sleeper.
    if (mState.exchange(2, std::memory_order_seq_cst) == 0) {
      // Taken, marked for sleepers that may be left; when none is, its
      // release would wake nobody.
      MarkForSleepers(1);
      taken = true;
      break;
    }
    if (!bounded) {
      FutexWait(mState, 2, nullptr);
    } else {
      std::chrono::nanoseconds left;
      if (!TimeLeft(deadline, left)) break;
      FutexWait(mState, 2, &left);
    }
    // Woken, it competes with threads that never slept: spinning is quicker
    // than finding the mutex taken again and sleeping at once.
    if (mSpinBeforeBlocking && SpinForLock(1)) {
      taken = true;
      break;
    }
  }
  mSleepers.fetch_sub(1, std::memory_order_seq_cst);
  return taken;
}

void Mutex::ForgetHeld() { NoteRelease(*this); }

void Mutex::WakeWaiter() { FutexWake(mState, 1); }

}  // namespace Threads
