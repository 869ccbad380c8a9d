#include "threads/mutex.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace Threads {
namespace {

timespec ToRealtimeTimespec(std::chrono::steady_clock::time_point deadline) {
  const auto remaining = std::chrono::duration_cast<std::chrono::system_clock::duration>(
      deadline - std::chrono::steady_clock::now());
  const auto now = std::chrono::system_clock::now();
  // A deadline past the real-time clock's range (an unbounded-as-good wait)
  // stays at its end rather than overflowing into the past.
  const auto at = remaining >= std::chrono::system_clock::time_point::max() - now
                      ? std::chrono::system_clock::time_point::max()
                      : now + remaining;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ns.count() / 1000000000);
  ts.tv_nsec = static_cast<long>(ns.count() % 1000000000);
  return ts;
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
      std::fprintf(stderr, "lock order violated: \"%s\" taken while \"%s\" is held\n",
                   mutex.Name().c_str(), tHeld[i]->Name().c_str());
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
    : mName(name ? name : ""), mOwner(std::thread::id()), mDepth(0), mRank(kRankUnordered) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, spinBeforeBlocking ? PTHREAD_MUTEX_ADAPTIVE_NP
                                                            : PTHREAD_MUTEX_NORMAL);
  const int error = pthread_mutex_init(&mHandle, &attributes);
  pthread_mutexattr_destroy(&attributes);
  if (error != 0) throw ThreadError("cannot create mutex " + mName);
}

Mutex::~Mutex() { pthread_mutex_destroy(&mHandle); }

// The analysis cannot follow the owner test that makes re-locking legal.
bool Mutex::Lock(const char*, int64_t timeout) NO_THREAD_SAFETY_ANALYSIS {
  const std::thread::id self = std::this_thread::get_id();
  if (mOwner.load(std::memory_order_relaxed) == self) {
    ++mDepth;
    return true;
  }
  CheckOrder(*this);
  if (!LockUncontended(timeout)) return false;
  NoteAcquire(*this);
  mOwner.store(self, std::memory_order_relaxed);
  mDepth = 1;
  return true;
}

bool Mutex::LockUncontended(int64_t timeout) {
  if (timeout == kInfinite) return pthread_mutex_lock(&mHandle) == 0;
  if (timeout == 0) return pthread_mutex_trylock(&mHandle) == 0;
  const timespec at = ToRealtimeTimespec(Deadline(timeout));
  int error;
  do {
    error = pthread_mutex_timedlock(&mHandle, &at);
  } while (error == EINTR);
  return error == 0;
}

ThreadErrorCode Mutex::Unlock(const char*) NO_THREAD_SAFETY_ANALYSIS {
  if (mOwner.load(std::memory_order_relaxed) != std::this_thread::get_id()) return kThreadNotOwner;
  if (--mDepth > 0) return kThreadOk;
  mOwner.store(std::thread::id(), std::memory_order_relaxed);
  NoteRelease(*this);
  return pthread_mutex_unlock(&mHandle) == 0 ? kThreadOk : kThreadSystemError;
}

// An unbounded Lock always succeeds, which the analysis cannot see.
MutexTenure::MutexTenure(Mutex& mutex, const char* where) NO_THREAD_SAFETY_ANALYSIS
    : mMutex(mutex) {
  mMutex.Lock(where, kInfinite);
}

MutexTenure::~MutexTenure() { mMutex.Unlock(nullptr); }

}  // namespace Threads
