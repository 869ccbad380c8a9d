#include "threads/mutex.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "threads/fast_tls.h"
#include "threads/futex.h"

namespace Threads {
namespace {

// Spins of a waiter on a mutex that spins before blocking: a few
// microseconds at most, about what one short critical section takes.
constexpr int kMutexSpins = 100;

// A value unique to the calling thread, cheaper to read than its id.
uintptr_t ThreadTag() {
  static thread_local const char tag KEP_FAST_TLS = 0;
  return reinterpret_cast<uintptr_t>(&tag);
}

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

// The analysis cannot follow the owner test that makes re-locking legal.
bool Mutex::Lock(const char*, int64_t timeout) KEP_NO_THREAD_SAFETY_ANALYSIS {
  const uintptr_t self = ThreadTag();
  if (mOwner.load(std::memory_order_relaxed) == self) {
    ++mDepth;
    return true;
  }
  CheckOrder(*this);
  if (!Acquire(timeout)) return false;
  NoteAcquire(*this);
  mOwner.store(self, std::memory_order_relaxed);
  mDepth = 1;
  return true;
}

bool Mutex::Acquire(int64_t timeout) {
  uint32_t expected = 0;
  if (mState.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
    return true;
  }
  return timeout != 0 && AcquireContended(timeout);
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

// Releasing by a thread that does not hold the mutex is answered, not done,
// which the analysis cannot tell apart from a release.
ThreadErrorCode Mutex::Unlock(const char*) KEP_NO_THREAD_SAFETY_ANALYSIS {
  if (mOwner.load(std::memory_order_relaxed) != ThreadTag()) return kThreadNotOwner;
  if (--mDepth > 0) return kThreadOk;
  mOwner.store(0, std::memory_order_relaxed);
  NoteRelease(*this);
  if (mState.exchange(0, std::memory_order_release) == 2) FutexWake(mState, 1);
  return kThreadOk;
}

// An unbounded Lock always succeeds, which the analysis cannot see.
MutexTenure::MutexTenure(Mutex& mutex, const char* where) KEP_NO_THREAD_SAFETY_ANALYSIS
    : mMutex(mutex) {
  mMutex.Lock(where, kInfinite);
}

MutexTenure::~MutexTenure() { mMutex.Unlock(nullptr); }

}  // namespace Threads
