// Kep_ThreadSafeResultQImpl: the waiting results of the result queue, in push
// order.
//
// Owned by its Kep_ResultQ. Any thread may Push and GetSize; the other
// operations belong to the delivering thread, one at a time, as delivery
// does. Pushed results join a shared list under the list's mutex; when the
// delivering thread has gone through the results it took, it takes all that
// wait there in one step, so delivering a result normally costs no lock and
// pushing seldom meets the deliverer on the lock. The older results are those
// the delivering thread holds, so push order is kept. Each result counts the
// places that hold it, so disposing of a result queued once at the head costs
// constant time instead of a walk. No host code runs under the list's mutex
// (the walk for an identifier first takes what waits), so no thread takes it
// again while it holds it, and every hold is an unnested one, which records
// no owner.
//
// The number of waiting results is what was pushed less what was removed:
// pushers count under the list's mutex, which they hold anyway, and the
// delivering thread counts its removals alone, so neither side pays an atomic
// read-modify-write for the count. The delivering thread's part is held
// through a turn, a flag of its own: BeginDeliveryTurn takes it with one
// exchange, and EndDeliveryTurn gives it back with another and only then
// reads the pushes. A call turned away meanwhile has exchanged the flag
// after the pushes it knows of, so the holder that gives the turn back after
// it sees them: a push that met a held turn is always counted in the answer
// the holder gets.
#ifndef KEP_SRC_RESULTS_THREAD_SAFE_RESULT_QUEUE_H_
#define KEP_SRC_RESULTS_THREAD_SAFE_RESULT_QUEUE_H_

#include <stdint.h>

#include <atomic>
#include <deque>
#include <utility>

#include <boost/shared_ptr.hpp>

#include "kep/request_id.h"
#include "kep/result.h"
#include "threads/thread_safe_queue.h"

class Kep_ThreadSafeResultQImpl : public Core_ThreadSafeQueue<boost::shared_ptr<Kep_Result> > {
 public:
  Kep_ThreadSafeResultQImpl() : mPushed(0), mRemoved(0), mTurnHeld(false) {
    mMutex->SetRank(Threads::kRankResultList);
  }
  // Releases the waiting results undelivered.
  virtual ~Kep_ThreadSafeResultQImpl();

  // Every operation that adds or takes a place keeps the result's count of
  // places. Results join at the tail and leave only by removal or clearing;
  // the base's other ways in and out would bypass the delivering thread's
  // part, and are not offered.
  // A pusher's expiring pointer moves in. Inline into the result queue's
  // push, where its call would be a third of what the push costs.
  void Push(boost::shared_ptr<Kep_Result>&& result) {
    // Counted through the pointer read before the move: finding the new tail
    // of the list again costs a block test.
    Kep_Result* const pushed = result.get();
    Threads::UnnestedTenure lock(*mMutex);
    mList.push_back(std::move(result));
    CountPlaces(pushed, 1);
    // Pushers count one at a time, under the mutex.
    mPushed.store(mPushed.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  void Push(const boost::shared_ptr<Kep_Result>& result) {
    Push(boost::shared_ptr<Kep_Result>(result));
  }
  void PushFront(const boost::shared_ptr<Kep_Result>& result) = delete;
  bool PopFront(boost::shared_ptr<Kep_Result>& out) = delete;
  bool PopBack(boost::shared_ptr<Kep_Result>& out) = delete;

  // The number of waiting results; any thread. Removals are read first:
  // nothing is removed before it was pushed, so the difference is never
  // negative.
  int GetSize() {
    const uint64_t removed = mRemoved.load(std::memory_order_acquire);
    return static_cast<int>(mPushed.load(std::memory_order_acquire) - removed);
  }

  // Takes the delivering thread's part; false, at once, while any thread
  // holds it, the caller's own included.
  bool BeginDeliveryTurn() { return !mTurnHeld.exchange(true, std::memory_order_acq_rel); }
  // Gives the part back; answers whether any result waits then.
  bool EndDeliveryTurn() {
    // Results that wait now wait still when the turn is given back, as only
    // its holder removes: the answer is known, and a store gives it back.
    if (!mTaken.empty() || GetSize() != 0) {
      mTurnHeld.store(false, std::memory_order_release);
      return true;
    }
    // Nothing waits: the exchange comes before the second look, so that a
    // push a turned-away call knew of is seen by it.
    mTurnHeld.exchange(false, std::memory_order_acq_rel);
    return GetSize() != 0;
  }

  // The delivering thread's operations: the holder of the turn calls them
  // (or, without turns, a single thread that owns the queue).
  // Whether any element waits; the oldest is then Oldest().
  bool HasOldest() { return !mTaken.empty() || TakeWaiting(); }
  // The oldest element; HasOldest() must have answered true. It stays where
  // it is, and the reference valid, until this thread removes it: pushes join
  // elsewhere.
  const boost::shared_ptr<Kep_Result>& Oldest() const { return mTaken.front(); }
  // A copy of the oldest result into `out`; false, leaving `out`, when none.
  bool PeekFront(boost::shared_ptr<Kep_Result>& out);
  // A copy of the oldest result; there must be one.
  boost::shared_ptr<Kep_Result> Front();
  // Takes the oldest element out and erases every other element holding its
  // object (the empty elements when it is empty). There must be an oldest
  // element. The caller releases what it answers, after its locks.
  boost::shared_ptr<Kep_Result> TakeHead() {
    boost::shared_ptr<Kep_Result> taken(std::move(mTaken.front()));
    mTaken.pop_front();
    // A result that only `taken` holds was in no other place, and its count
    // of places is not needed any more: it goes when `taken` lets it go.
    // Every other holder (another place, a host's copy that could be queued
    // again) shows in the reference count. A count left high by a result
    // brought back from a weak pointer costs a walk later, never a missed
    // place.
    if (taken && taken.use_count() == 1) {
      CountRemoved(1);
    } else {
      RemoveOtherPlaces(taken.get());
    }
    return taken;
  }
  // Erases every element holding `result`'s object (the empty elements for an
  // empty `result`) and answers how many elements remain. `result` is the
  // caller's own pointer, not an element: it keeps the object alive while
  // elements go, so that no result is destroyed under the lock.
  int Remove(const boost::shared_ptr<Kep_Result>& result);
  void Clear();
  // The first result, oldest first, whose getRequestID() equals `id`; false,
  // leaving `out` as it was, when there is none. Empty elements are skipped.
  bool FindByRequestID(const Kep_RequestID& id, boost::shared_ptr<Kep_Result>& out);

 private:
  // Moves what waits in the shared list behind the delivering thread's part;
  // answers whether any result waits.
  bool TakeWaiting();
  static void CountPlaces(Kep_Result* result, int change) {
    if (result) result->mQueuedPlaces.fetch_add(change, std::memory_order_relaxed);
  }
  // TakeHead's part for a result that other holders share: its other
  // places, found by its count of places or by a walk, go too. The caller
  // keeps `removed` alive, so no element's release destroys it here.
  void RemoveOtherPlaces(Kep_Result* removed);
  // Erases every element holding `target` (the empty elements for null), in
  // both parts, and answers how many went. The caller keeps `target` alive.
  size_t EraseEverywhere(const Kep_Result* target);
  // The base's EraseAll by the object's address: TakeHead hands on the
  // address, as passing its own pointer by reference to this cold path would
  // keep that pointer out of registers on every delivery (8 instructions per
  // step, measured).
  static size_t EraseHolding(std::deque<boost::shared_ptr<Kep_Result> >& list,
                             const Kep_Result* target);
  // Only the delivering thread removes, so its count needs no
  // read-modify-write.
  void CountRemoved(size_t erased) {
    mRemoved.store(mRemoved.load(std::memory_order_relaxed) + erased, std::memory_order_release);
  }

  // Each side's fields start a line of their own, apart from the line of the
  // list's mutex pointer, which every push reads before it can lock: pushes
  // write mPushed and delivery writes the fields from mTaken on, so on a
  // shared line each would wait for the line the other side last wrote.
  // Results pushed since construction; written under mMutex.
  alignas(64) std::atomic<uint64_t> mPushed;
  // The oldest results, taken by the delivering thread; touched by it alone.
  alignas(64) std::deque<boost::shared_ptr<Kep_Result> > mTaken;
  // Results removed since construction; written by the delivering thread.
  std::atomic<uint64_t> mRemoved;
  // Set while a thread holds the delivery turn.
  std::atomic<bool> mTurnHeld;
};

#endif  // KEP_SRC_RESULTS_THREAD_SAFE_RESULT_QUEUE_H_
