// Mutex: a named mutual-exclusion lock whose owner may lock it again.
// MutexTenure: the scoped lock over a Mutex.
// UnnestedTenure: the scoped lock for a hold inside which its thread takes
// the same mutex no more.
//
// Any thread may lock and unlock; a thread that holds the mutex may lock it
// again and must unlock it as many times. The layer's owner of a Mutex is
// whoever constructed it; it must not be destroyed while held.
//
// The engine's lock order, outermost first, each place with the label that
// order diagnostics print beside the mutex's name. No thread takes a lock
// while it holds one listed after it, and no other nesting occurs:
//   1. "engine default queue": "Kep_Impl DefaultQueue Mutex", held while the
//      engine core makes the default queue;
//   2. "request list": "Core_ThreadSafeQueue Mutex" of a request queue's
//      waiting list, which also guards the processing list of the worker
//      pool that serves the queue (its workers' slots); cancel-all posts to
//      the result queue's cancel list while it is held;
//   3. "result cancel list": the result queue's "Kep_ResultQ Cancel Mutex";
//   4. "result list": the result list's "Core_ThreadSafeQueue Mutex";
//   5. "log": "Kep_OutputMgrImpl Mutex"; its holder may take it again;
//   6. "exit counter": "Kep_RequestProcessorUnit ExitCounterMutex", the
//      innermost; nothing is taken while it is held (a worker pool takes it
//      also while the default queue is being made).
// No lock is held while host code runs, except the request calls that the
// request lists make during their own walks (getRequestID, name,
// setCanceled).
//
// Builds with KEP_CHECK_LOCK_ORDER (the sanitizer and debug builds) check this
// order at run time: each owner gives its mutex the LockRank of its place, and
// a thread that takes a ranked mutex while it holds one of an equal or later
// rank ends the process with both names and labels.
#ifndef KEP_SRC_THREADS_MUTEX_H_
#define KEP_SRC_THREADS_MUTEX_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "kep/config.h"
#include "threads/cache_line.h"
#include "threads/errors.h"
#include "threads/fast_tls.h"
#include "threads/time_out.h"

namespace Threads {

#ifdef KEP_CHECK_LOCK_ORDER
constexpr bool kChecksLockOrder = true;
#else
constexpr bool kChecksLockOrder = false;
#endif

// A value unique to the calling thread, cheaper to read than its id.
inline uintptr_t ThreadTag() {
  static thread_local const char tag KEP_FAST_TLS = 0;
  return reinterpret_cast<uintptr_t>(&tag);
}

// Places in the lock order; a thread takes ranked mutexes in increasing rank.
enum LockRank {
  kRankUnordered = 0,  // not checked
  kRankRegistry = 5,
  kRankRequestList = 10,
  kRankResultCancelList = 20,
  kRankResultList = 30,
  kRankLog = 40,
  kRankExitCounter = 50,
};

// The label of a place in the lock order. The mutexes of both kinds of lists
// carry the name "Core_ThreadSafeQueue Mutex", so diagnostics tell them apart
// by this.
constexpr const char* RankLabel(LockRank rank) {
  switch (rank) {
    case kRankRegistry:
      return "engine default queue";
    case kRankRequestList:
      return "request list";
    case kRankResultCancelList:
      return "result cancel list";
    case kRankResultList:
      return "result list";
    case kRankLog:
      return "log";
    case kRankExitCounter:
      return "exit counter";
    case kRankUnordered:
      break;
  }
  return "unordered";
}

class KEP_CAPABILITY("mutex") alignas(kCacheLineSize) Mutex {
 public:
  // `name` labels the mutex in diagnostics (null is an empty name).
  // `spinBeforeBlocking` suits a mutex held only for a few instructions: one
  // waiter at a time spins briefly before it sleeps in the kernel, and the
  // others sleep at once, so a crowd of waiters does not keep pulling the
  // mutex's cache line away from its holder. A release leaves the wake-up of
  // a sleeper to the spinner while there is one, so the holder makes no
  // system call when the spinner will take the mutex anyway; a sleeper that
  // wakes spins again when nobody else does. While a woken sleeper has not
  // run yet, releases leave further wake-ups to it, and a release makes no
  // wake-up call while no waiter sleeps, so under steady contention a holder
  // seldom pays a system call for its release. A mutex held across slow work
  // (file output) passes false. Taking a free mutex and releasing one nobody
  // waits for make no system call.
  Mutex(const char* name, bool spinBeforeBlocking);
  ~Mutex();

  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Locks within `timeout` (see time_out.h; kInfinite waits without limit) and
  // answers whether the caller now holds the mutex. The holder may lock again
  // at once. `where` labels the call site and may be null.
  bool Lock(const char* where, int64_t timeout) KEP_TRY_ACQUIRE(true);

  // Releases one lock of the calling thread; kThreadNotOwner when the caller
  // does not hold the mutex.
  ThreadErrorCode Unlock(const char* where) KEP_RELEASE();

  // Locks without limit for a hold inside which the calling thread locks
  // this mutex no more, and releases that hold. Such a hold records no
  // owner, which spares the owner's words on the way in and out; a Lock of
  // the same thread inside it would wait for good (builds that check the
  // lock order end the process instead). For the engine's own short holds
  // that call no host code.
  void LockUnnested() KEP_ACQUIRE();
  void UnlockUnnested() KEP_RELEASE();

  const std::string& Name() const { return mName; }

  // Places the mutex in the lock order; set by its owner before first use.
  void SetRank(LockRank rank) { mRank = rank; }
  LockRank Rank() const { return mRank; }

 private:
  bool TryAcquire();
  // The rest of a Lock that neither re-enters nor finds the mutex free (in
  // builds that check the lock order, of every Lock that does not re-enter).
  bool LockSlow(uintptr_t self, int64_t timeout);
  // The same for an unnested hold, which records no owner: takes the mutex,
  // checking the lock order first where it is checked, and notes it held.
  bool LockSlow(int64_t timeout);
  // Frees the word and wakes a sleeper when one needs it.
  void Release();
  bool AcquireContended(int64_t timeout);
  // Spins for the mutex unless another waiter spins; true when it took it.
  bool SpinForLock();
  // After the caller took the mutex in the contended path: leaves the word 2
  // exactly while sleepers are counted, so that its release wakes one only
  // then.
  void MarkForSleepers();
  // Sleeps in the kernel until the mutex is taken or, when `bounded`, until
  // `deadline` passes.
  bool SleepForLock(bool bounded, std::chrono::steady_clock::time_point deadline);
  void BecomeOwner(uintptr_t self);
  void ForgetHeld();
  // A release's wake-up of one sleeper, unless one is on its way already.
  void WakeWaiter();
  // After a wake-up that reached nobody, for the releases that left theirs to
  // it: true when the mutex is free while sleepers are counted, so that the
  // caller must wake one; marks the word 2 when it is held, for its holder's
  // release to do so.
  bool FreeWithSleepers();

  // Every thread that takes or waits for the mutex touches these words, and
  // its holder writes them: they share one cache line (the class is aligned
  // to it), apart from other objects' data.
  // 0 free, 1 held, 2 held and a sleeper may need a wake-up (the futex word).
  // While a waiter spins, a sleeper's wake-up may also be left to it: see
  // mutex.cc.
  std::atomic<uint32_t> mState;
  // Whether a waiter is spinning for the mutex.
  std::atomic<bool> mSpinning;
  // Waiters that sleep or are about to: each counts from before it marks the
  // word for its sleep until it returns from that sleep.
  std::atomic<uint32_t> mSleepers;
  // 0, or the wake-up on its way to a sleeper that has not run since (1)
  // and the releases that left theirs to it (above 1).
  std::atomic<uint32_t> mWaking;
  // The holder's thread tag, or 0. Only the holder stores its own tag, so a
  // relaxed read that finds the reader's tag proves the reader holds the lock.
  std::atomic<uintptr_t> mOwner;
  unsigned long mDepth;  // Locks held by mOwner; touched only by the holder.
  const bool mSpinBeforeBlocking;
  LockRank mRank;
  const std::string mName;
};

class KEP_SCOPED_CAPABILITY UnnestedTenure {
 public:
  // Locks `mutex` without limit (LockUnnested); the destructor unlocks it.
  explicit UnnestedTenure(Mutex& mutex) KEP_ACQUIRE(mutex);
  ~UnnestedTenure() KEP_RELEASE();

  UnnestedTenure(const UnnestedTenure&) = delete;
  UnnestedTenure& operator=(const UnnestedTenure&) = delete;

 private:
  Mutex& mMutex;
};

class KEP_SCOPED_CAPABILITY MutexTenure {
 public:
  // Locks `mutex` without limit; the destructor unlocks it.
  MutexTenure(Mutex& mutex, const char* where) KEP_ACQUIRE(mutex);
  ~MutexTenure() KEP_RELEASE();

  MutexTenure(const MutexTenure&) = delete;
  MutexTenure& operator=(const MutexTenure&) = delete;

 private:
  Mutex& mMutex;
};

// Lock and Unlock are inline so that taking a free mutex and releasing one
// nobody waits for cost no call; everything else is out of line.

// The analysis cannot follow the owner test that makes re-locking legal.
inline bool Mutex::Lock(const char*, int64_t timeout) KEP_NO_THREAD_SAFETY_ANALYSIS {
  const uintptr_t self = ThreadTag();
  // Taking the word first makes an uncontended Lock one exclusive fetch of
  // the cache line instead of a shared read of the owner and then a second
  // fetch for the exchange. The owner test comes after: a holder's attempt
  // fails, as its mutex is taken. Builds that check the lock order check it
  // before taking anything.
  if (!kChecksLockOrder && TryAcquire()) {
    BecomeOwner(self);
    return true;
  }
  if (mOwner.load(std::memory_order_relaxed) == self) {
    ++mDepth;
    return true;
  }
  return LockSlow(self, timeout);
}

// Releasing by a thread that does not hold the mutex is answered, not done,
// which the analysis cannot tell apart from a release.
inline ThreadErrorCode Mutex::Unlock(const char*) KEP_NO_THREAD_SAFETY_ANALYSIS {
  if (mOwner.load(std::memory_order_relaxed) != ThreadTag()) return kThreadNotOwner;
  if (--mDepth > 0) return kThreadOk;
  mOwner.store(0, std::memory_order_relaxed);
  if (kChecksLockOrder) ForgetHeld();
  Release();
  return kThreadOk;
}

inline void Mutex::LockUnnested() KEP_NO_THREAD_SAFETY_ANALYSIS {
  if (!kChecksLockOrder && TryAcquire()) return;
  LockSlow(kInfinite);
}

inline void Mutex::UnlockUnnested() KEP_NO_THREAD_SAFETY_ANALYSIS {
  if (kChecksLockOrder) ForgetHeld();
  Release();
}

inline void Mutex::Release() {
  // A spinner takes the mutex or, when it gives up, marks the word for the
  // next release to wake a sleeper (see mutex.cc).
  if (mState.exchange(0, std::memory_order_seq_cst) == 2 &&
      !mSpinning.load(std::memory_order_seq_cst) &&
      mSleepers.load(std::memory_order_seq_cst) != 0) {
    WakeWaiter();
  }
}

inline bool Mutex::TryAcquire() {
  uint32_t expected = 0;
  return mState.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                        std::memory_order_relaxed);
}

inline void Mutex::BecomeOwner(uintptr_t self) {
  mOwner.store(self, std::memory_order_relaxed);
  mDepth = 1;
}

// An unbounded Lock always succeeds, which the analysis cannot see.
inline MutexTenure::MutexTenure(Mutex& mutex, const char* where) KEP_NO_THREAD_SAFETY_ANALYSIS
    : mMutex(mutex) {
  mMutex.Lock(where, kInfinite);
}

inline MutexTenure::~MutexTenure() { mMutex.Unlock(nullptr); }

inline UnnestedTenure::UnnestedTenure(Mutex& mutex) KEP_NO_THREAD_SAFETY_ANALYSIS : mMutex(mutex) {
  mMutex.LockUnnested();
}

inline UnnestedTenure::~UnnestedTenure() KEP_NO_THREAD_SAFETY_ANALYSIS { mMutex.UnlockUnnested(); }

}  // namespace Threads

#endif  // KEP_SRC_THREADS_MUTEX_H_
