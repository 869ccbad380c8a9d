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
// constant time instead of a walk.
//
// The delivering thread's part is held through a turn: BeginDeliveryTurn
// takes it with one atomic operation on the count of waiting results, and the
// step's removal (or EndDeliveryTurn) gives it back with the same operation
// that counts the removal, so a push that met a held turn is always counted
// in the answer the holder gets when it gives the turn back.
#ifndef KEP_SRC_RESULTS_THREAD_SAFE_RESULT_QUEUE_H_
#define KEP_SRC_RESULTS_THREAD_SAFE_RESULT_QUEUE_H_

#include <atomic>
#include <deque>

#include <boost/shared_ptr.hpp>

#include "kep/request_id.h"
#include "kep/result.h"
#include "threads/thread_safe_queue.h"

class Kep_ThreadSafeResultQImpl : public Core_ThreadSafeQueue<boost::shared_ptr<Kep_Result> > {
 public:
  Kep_ThreadSafeResultQImpl() : mSize(0) { mMutex->SetRank(Threads::kRankResultList); }
  // Releases the waiting results undelivered.
  virtual ~Kep_ThreadSafeResultQImpl();

  // Every operation that adds or takes a place keeps the result's count of
  // places. Results join at the tail and leave only by removal or clearing;
  // the base's other ways in and out would bypass the delivering thread's
  // part, and are not offered.
  // Takes `result` by value, so that a pusher's expiring pointer moves in.
  void Push(boost::shared_ptr<Kep_Result> result);
  void PushFront(const boost::shared_ptr<Kep_Result>& result) = delete;
  bool PopFront(boost::shared_ptr<Kep_Result>& out) = delete;
  bool PopBack(boost::shared_ptr<Kep_Result>& out) = delete;

  // The number of waiting results; any thread.
  int GetSize() { return CountOf(mSize.load(std::memory_order_acquire)); }

  // Takes the delivering thread's part; false, at once, while any thread
  // holds it, the caller's own included.
  bool BeginDeliveryTurn();
  // Gives the part back; answers how many results wait then.
  int EndDeliveryTurn();

  // The delivering thread's operations: the holder of the turn calls them
  // (or, without turns, a single thread that owns the queue).
  // The oldest element, or null when none waits. It stays where it is, and
  // the pointer valid, until this thread removes it: pushes join elsewhere.
  const boost::shared_ptr<Kep_Result>* Head();
  // A copy of the oldest result into `out`; false, leaving `out`, when none.
  bool PeekFront(boost::shared_ptr<Kep_Result>& out);
  // A copy of the oldest result; there must be one.
  boost::shared_ptr<Kep_Result> Front();
  // Moves the oldest element into `out` and erases every other element
  // holding its object (the empty elements when it is empty); answers how
  // many elements remain; with `endsTurn` it also gives the delivery turn
  // back. There must be an oldest element.
  int RemoveHead(boost::shared_ptr<Kep_Result>& out, bool endsTurn);
  // Erases every element holding `result`'s object (the empty elements for an
  // empty `result`) and answers how many elements remain; with `endsTurn` it
  // also gives the delivery turn back. `result` is the caller's own pointer,
  // not an element: it keeps the object alive while elements go, so that no
  // result is destroyed under the lock.
  int Remove(const boost::shared_ptr<Kep_Result>& result, bool endsTurn = false);
  void Clear();
  // The first result, oldest first, whose getRequestID() equals `id`; false,
  // leaving `out` as it was, when there is none. Empty elements are skipped.
  bool FindByRequestID(const Kep_RequestID& id, boost::shared_ptr<Kep_Result>& out);

 private:
  // Moves what waits in the shared list to the delivering thread's part, once
  // that part is empty; answers whether any result waits.
  bool TakeWaiting();
  static void CountPlaces(const boost::shared_ptr<Kep_Result>& result, int change);
  // Erases every element holding `target`'s object, in both parts, and
  // answers how many went.
  size_t EraseEverywhere(const boost::shared_ptr<Kep_Result>& target);
  // Takes `erased` elements off the count of waiting results, and the turn
  // with `endsTurn`; answers how many wait then.
  int CountRemoved(size_t erased, bool endsTurn);
  static int CountOf(int sizeWord) { return sizeWord & ~kDeliveryTurn; }

  // Set in mSize while a thread holds the delivery turn.
  static constexpr int kDeliveryTurn = 1 << 30;

  // The oldest results, taken by the delivering thread; touched by it alone.
  std::deque<boost::shared_ptr<Kep_Result> > mTaken;
  // Results in mTaken and mList together, plus kDeliveryTurn while the turn
  // is held.
  std::atomic<int> mSize;
};

#endif  // KEP_SRC_RESULTS_THREAD_SAFE_RESULT_QUEUE_H_
