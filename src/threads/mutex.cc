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
      mWaking(0),
      mOwner(0),
      mDepth(0),
      mSpinBeforeBlocking(spinBeforeBlocking),
      mRank(kRankUnordered),
      mName(name ? name : "") {}

Mutex::~Mutex() = default;

bool Mutex::LockSlow(uintptr_t self, int64_t timeout) {
  if (!LockSlow(timeout)) return false;
  BecomeOwner(self);
  return true;
}

bool Mutex::LockSlow(int64_t timeout) {
  CheckOrder(*this);
  // Unchecked builds come here only once the inline attempt has failed.
  const bool acquired =
      (kChecksLockOrder && TryAcquire()) || (timeout != 0 && AcquireContended(timeout));
  if (acquired) NoteAcquire(*this);
  return acquired;
}

// Waking. The word reads 2 while sleepers may need a wake-up; the release
// that finds 2 wakes one, unless a waiter is spinning: the wake-up is then
// left to the spinner, which either takes the mutex and, seeing sleepers,
// marks the word 2 again, so that its own release wakes one; or gives up its
// spin and joins the sleepers, marking the word 2 as every sleeper does
// before it sleeps. A release that finds 2 while no sleeper is counted
// wakes nobody: every sleeper counts itself before it marks the word.
//
// A woken sleeper plays the spinner's part once it runs: it takes the mutex
// (and marks the word for the sleepers left) or marks the word 2 again
// before it sleeps. So while a wake-up is on its way (mWaking), releases
// leave theirs to it instead of each paying a system call while the woken
// thread is still being scheduled. A wake-up that reaches nobody (its
// sleeper had not gone to sleep yet, or had stopped) hands back what the
// releases left to it: the mutex is marked for its holder's release, or, free,
// a sleeper is woken.
//
// So while sleepers wait, the word reads 2, or a spinner or a woken sleeper
// will see to them, and no sleeper is left behind a free mutex. The words
// are read and written sequentially consistently on these paths.
bool Mutex::AcquireContended(int64_t timeout) {
  const bool bounded = timeout != kInfinite;
  const auto deadline = bounded ? Deadline(timeout) : std::chrono::steady_clock::time_point();
  if (mSpinBeforeBlocking && SpinForLock()) return true;
  return SleepForLock(bounded, deadline);
}

bool Mutex::SpinForLock() {
  if (mSpinning.load(std::memory_order_relaxed) ||
      mSpinning.exchange(true, std::memory_order_seq_cst)) {
    return false;
  }
  bool taken = false;
  for (int spin = 0; spin < kMutexSpins && !taken; ++spin) {
    CpuRelax();
    taken = mState.load(std::memory_order_relaxed) == 0 && TryAcquire();
  }
  if (taken) MarkForSleepers();
  mSpinning.store(false, std::memory_order_seq_cst);
  return taken;
}

void Mutex::MarkForSleepers() {
  // Held now, so nobody else releases meanwhile. A sleeper counts itself
  // before it marks the word, so one that marked it before the word is set to
  // 1 here is seen by the second look, and one that counts itself later marks
  // the word again after this.
  if (mSleepers.load(std::memory_order_seq_cst) == 0) {
    mState.store(1, std::memory_order_seq_cst);
    if (mSleepers.load(std::memory_order_seq_cst) == 0) return;
  }
  mState.store(2, std::memory_order_seq_cst);
}

bool Mutex::SleepForLock(bool bounded, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Counted before it marks the word, so that a release that finds the mark
    // also finds the count, and uncounted as soon as it is awake, so that no
    // release makes a wake-up call for a waiter that no longer sleeps.
    mSleepers.fetch_add(1, std::memory_order_seq_cst);
    // Marking the word 2 makes the holder's release wake a sleeper.
    if (mState.exchange(2, std::memory_order_seq_cst) == 0) {
      mSleepers.fetch_sub(1, std::memory_order_seq_cst);
      // Taken, marked for sleepers that may be left; when none is, its
      // release would wake nobody.
      MarkForSleepers();
      return true;
    }
    bool inTime = true;
    bool woken = false;
    if (!bounded) {
      woken = FutexWait(mState, 2, nullptr);
    } else {
      std::chrono::nanoseconds left;
      inTime = TimeLeft(deadline, left);
      if (inTime) woken = FutexWait(mState, 2, &left);
    }
    // From here it sees to the sleepers as a spinner does.
    if (woken) mWaking.store(0, std::memory_order_seq_cst);
    mSleepers.fetch_sub(1, std::memory_order_seq_cst);
    if (!inTime) return false;
    // Woken, it competes with threads that never slept: spinning is quicker
    // than finding the mutex taken again and sleeping at once.
    if (mSpinBeforeBlocking && SpinForLock()) return true;
  }
}

void Mutex::ForgetHeld() { NoteRelease(*this); }

void Mutex::WakeWaiter() {
  if (mWaking.fetch_add(1, std::memory_order_seq_cst) != 0) return;
  for (;;) {
    // The sleeper it wakes clears mWaking when it runs.
    if (FutexWake(mState, 1) != 0) return;
    // Nobody slept: the releases that came meanwhile left their wake-ups to
    // nobody.
    if (mWaking.exchange(0, std::memory_order_seq_cst) == 1 || !FreeWithSleepers()) return;
    if (mWaking.fetch_add(1, std::memory_order_seq_cst) != 0) return;
  }
}

bool Mutex::FreeWithSleepers() {
  uint32_t state = mState.load(std::memory_order_seq_cst);
  for (;;) {
    if (mSleepers.load(std::memory_order_seq_cst) == 0 || state == 2) return false;
    if (state == 0) return true;
    if (mState.compare_exchange_weak(state, 2, std::memory_order_seq_cst)) return false;
  }
}

}  // namespace Threads
