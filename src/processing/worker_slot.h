// Kep_WorkerSlot: one worker's activity word, on a cache line of its own.
// Kep_WorkerSlots: a pool's slots, one per worker, and the requests its
// workers run: the pool's processing list.
//
// One pool serves one request queue, so the running requests are guarded by
// that queue's waiting-list lock: a worker takes a request and lists it as
// running in one hold of the lock, and ends that listing and takes its next
// request in one more, so the worker's path takes no lock of its own. A slot
// lists a plain pointer; its worker holds the request until the listing has
// ended. Cancels, cancel-all, the audit and the running count read the waiting
// list and the running requests in one hold of the lock, so each sees every
// request in exactly one of them.
//
// Each slot holds its worker's activity word: whether the worker is busy (not
// waiting for work) and how often it finished a request or turned to wait.
// Only that worker writes it, with plain stores, so a request costs the worker
// no shared read-modify-write; readers add the words of all slots.
//
// A worker that finishes a request takes the next waiting one without taking
// its unit from the queue's semaphore, whose line the senders write: the pool
// owes the unit, counted in the take's hold of the lock, and a worker about
// to wait takes what the pool owes in one go. A wake-up that finds nothing to
// take pays one unit owed. So the semaphore may hold units for requests
// already taken, which cost a worker a wake-up that finds nothing; it never
// holds fewer units than requests wait: a wake-up takes one unit and looks,
// and units paid for requests that still wait go back. The debt is the
// pool's, not the taker's: a worker that wakes to nothing while the takers
// are still busy pays their units at once instead of one wake-up at a time.
//
// Threads: TakeNext, Unlist, UnlistAndTakeNext and the activity marks on the
// slot's own worker (MarkUnused on the thread that starts workers, for a slot
// whose worker could not start); everything else on any thread. Owned by the
// worker pool, which outlives its workers; made after the pool's request
// queue, which it must not outlive.
#ifndef KEP_SRC_PROCESSING_WORKER_SLOT_H_
#define KEP_SRC_PROCESSING_WORKER_SLOT_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "kep/config.h"
#include "kep/request.h"
#include "kep/request_id.h"
#include "kep/request_queue.h"
#include "processing/thread_safe_request_queue.h"
#include "threads/mutex.h"
#include "threads/sema.h"

class Kep_ResultQ;

class alignas(64) Kep_WorkerSlot {
 public:
  Kep_WorkerSlot() : mActivity(1) {}
  Kep_WorkerSlot(const Kep_WorkerSlot&) = delete;
  Kep_WorkerSlot& operator=(const Kep_WorkerSlot&) = delete;

  // The activity word: busy in the low 32 bits (0 or 1), the turns to wait
  // and finishes above them, so that a sum over slots keeps both apart.
  static constexpr uint64_t kTurnedToWait = uint64_t(1) << 32;
  // The worker's own: it is busy from now on.
  void MarkBusy() { Advance(1); }
  // The worker's own: it turns to wait, or ends.
  void MarkWaiting() { Advance(kTurnedToWait - 1); }
  // The worker's own: it finished a request and, busy still, goes on with the next.
  void MarkFinished() { Advance(kTurnedToWait); }
  // No worker will use this slot.
  void MarkUnused() { mActivity.store(0, kPublish); }
  uint64_t Activity() const { return mActivity.load(std::memory_order_acquire); }

 private:
  // A reader that sees a mark sees what the worker did before it: a reader
  // that finds the worker waiting also finds the results it pushed.
  static constexpr std::memory_order kPublish = std::memory_order_release;

  // Only the slot's worker writes the word, so a plain store adds `change`.
  void Advance(uint64_t change) {
    mActivity.store(mActivity.load(std::memory_order_relaxed) + change, kPublish);
  }

  // Starts busy: a worker counts as busy from before its thread starts
  // until its first wait.
  std::atomic<uint64_t> mActivity;
};

class Kep_WorkerSlots {
 public:
  typedef boost::shared_ptr<Kep_Request> RequestSP;

  // `count` idle slots of the pool that serves `queue`.
  Kep_WorkerSlots(size_t count, Kep_RequestQ& queue);
  Kep_WorkerSlots(const Kep_WorkerSlots&) = delete;
  Kep_WorkerSlots& operator=(const Kep_WorkerSlots&) = delete;

  size_t Count() const { return mCount; }
  Kep_WorkerSlot& operator[](size_t slot) { return mSlots[slot]; }

  // The worker's own, after a wake-up took a unit. Takes the next request as
  // the queue's GetNext does into `request` and lists it as `slot`'s running
  // request before the lock is let go; what `request` held is released after
  // it. An empty element is taken but not listed. False, leaving `request` as
  // it was, when nothing waits: the unit then pays one that the pool owes.
  bool TakeNext(Kep_WorkerSlot& slot, RequestSP& request);
  // The worker's own: ends `slot`'s listing; its worker may then let go of
  // the request.
  void Unlist(Kep_WorkerSlot& slot);
  // The worker's own, with `next` empty: ends `slot`'s listing and takes the
  // next request into `next` as TakeNext does, in the same hold of the lock,
  // leaving its unit on the semaphore for the pool to owe. `next` stays empty
  // when nothing waits.
  void UnlistAndTakeNext(Kep_WorkerSlot& slot, RequestSP& next);
  // Any worker's: takes the units the pool owes that the semaphore holds,
  // in one step, unless `stopping` is set: a unit taken once it is may be a
  // worker's wake-up to end, and they go back. Answers how many it took.
  uint64_t PayOwed(const std::atomic<bool>& stopping);
  // The worker's own, before it waits, with `request` empty: pays what
  // the pool owes and, if it paid any, takes the next request as
  // UnlistAndTakeNext does. Units paid for requests still waiting go back, so
  // that each waiting request keeps a unit to wake a worker; they are counted
  // in the take's hold of the lock, which allocates and throws nothing.
  // Answers whether it took a request.
  bool PayAndTakeNext(Kep_WorkerSlot& slot, const std::atomic<bool>& stopping, RequestSP& request);

  // Marks the first waiting request, from the head, and the running request
  // that started first, of those that carry `id`.
  void Cancel(const Kep_RequestID& id);
  // Takes every waiting request, head first, for the caller to release; posts
  // every running request's identifier to `resultQ` (when not empty) and
  // marks the request, in the order the requests started.
  std::deque<RequestSP> CancelAll(const boost::shared_ptr<Kep_ResultQ>& resultQ);
  // "id: <id> name: <name>\n" per waiting request, head first, into
  // `waiting`, and per running request, in the order they started, into
  // `running`.
  void Audit(std::string& waiting, std::string& running);
  // The number of running requests.
  uint64_t Running();
  // The sum of the slots' activity words.
  uint64_t Activity() const;

 private:
  // What one slot runs; each on a line of its own, written by its worker.
  struct alignas(64) Listing {
    Kep_Request* request = nullptr;
    // The take that listed it, among the pool's takes: its start order.
    uint64_t order = 0;
  };

  size_t IndexOf(const Kep_WorkerSlot& slot) const {
    return static_cast<size_t>(&slot - mSlots.get());
  }
  bool TakeLocked(size_t slot, RequestSP& taken) KEP_REQUIRES(mWaiting.mMutex);
  // Changes what the pool owes by `change`, in a hold of the lock.
  void AddOwedLocked(int64_t change) KEP_REQUIRES(mWaiting.mMutex) {
    mOwed.store(mOwed.load(std::memory_order_relaxed) + static_cast<uint64_t>(change),
                std::memory_order_relaxed);
  }
  // UnlistAndTakeNext that also answers, from the same hold of the lock, how
  // many requests still wait, counting no further than `limit`.
  uint64_t UnlistTakeNextAndCount(Kep_WorkerSlot& slot, RequestSP& next, uint64_t limit);
  // The slots with a running request, in the order the requests started.
  std::vector<size_t> RunningInStartOrder() KEP_REQUIRES(mWaiting.mMutex);

  const size_t mCount;
  std::unique_ptr<Kep_WorkerSlot[]> mSlots;
  Kep_ThreadSafeRequestQueue& mWaiting;
  Threads::Sema& mCounted;
  const bool mFromHead;
  std::vector<Listing> mRunning KEP_GUARDED_BY(mWaiting.mMutex);
  uint64_t mTakes KEP_GUARDED_BY(mWaiting.mMutex);
  // Units of the semaphore for requests taken without them. Written only in
  // holds of the lock, so a change is a plain store; read without the lock
  // only to see whether anything is owed.
  std::atomic<uint64_t> mOwed;
};

// The worker's take and its hold are inline: they run once per request, in
// its loop.

inline bool Kep_WorkerSlots::TakeLocked(size_t slot, RequestSP& taken) {
  if (!(mFromHead ? mWaiting.TakeHeadLocked(taken) : mWaiting.TakeTailLocked(taken))) return false;
  if (taken) {
    mRunning[slot].request = taken.get();
    mRunning[slot].order = ++mTakes;
  }
  return true;
}

inline void Kep_WorkerSlots::UnlistAndTakeNext(Kep_WorkerSlot& slot, RequestSP& next) {
  UnlistTakeNextAndCount(slot, next, 0);
}

inline uint64_t Kep_WorkerSlots::UnlistTakeNextAndCount(Kep_WorkerSlot& slot, RequestSP& next,
                                                        uint64_t limit) {
  const size_t index = IndexOf(slot);
  uint64_t waiting = 0;
  {
    Threads::UnnestedTenure lock(*mWaiting.mMutex);
    mRunning[index].request = nullptr;
    // `next` is empty, so the swap releases nothing under the lock.
    if (TakeLocked(index, next)) AddOwedLocked(1);
    if (limit > 0) waiting = mWaiting.CountUpToLocked(limit);
  }
  return waiting;
}

#endif  // KEP_SRC_PROCESSING_WORKER_SLOT_H_
