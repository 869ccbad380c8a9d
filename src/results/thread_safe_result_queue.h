// Kep_ThreadSafeResultQImpl: the waiting results of the result queue, in push
// order, under the list's own mutex.
//
// Owned by its Kep_ResultQ. Any thread may push; one delivering thread at a
// time reads the head, finds and disposes. Each result counts the places that
// hold it, so disposing of a result queued once at the head costs constant
// time instead of a walk of the whole list.
#ifndef KEP_SRC_RESULTS_THREAD_SAFE_RESULT_QUEUE_H_
#define KEP_SRC_RESULTS_THREAD_SAFE_RESULT_QUEUE_H_

#include <boost/shared_ptr.hpp>

#include "kep/request_id.h"
#include "kep/result.h"
#include "processing/thread_safe_queue.h"

class Kep_ThreadSafeResultQImpl : public Core_ThreadSafeQueue<boost::shared_ptr<Kep_Result> > {
 public:
  Kep_ThreadSafeResultQImpl() { mMutex->SetRank(Threads::kRankResultList); }
  // Releases the waiting results undelivered.
  virtual ~Kep_ThreadSafeResultQImpl();

  // Every operation that adds or takes a place keeps the result's count of
  // places. Results join at the tail and leave only by removal or clearing;
  // the base's other ways in and out do not count, and are not offered.
  void Push(const boost::shared_ptr<Kep_Result>& result);
  void PushFront(const boost::shared_ptr<Kep_Result>& result) = delete;
  bool PopFront(boost::shared_ptr<Kep_Result>& out) = delete;
  bool PopBack(boost::shared_ptr<Kep_Result>& out) = delete;
  // Erases every element holding `result`'s object (the empty elements for an
  // empty `result`) and answers how many elements remain.
  int Remove(const boost::shared_ptr<Kep_Result>& result);
  void Clear();

  // The first result, head to tail, whose getRequestID() equals `id`; false,
  // leaving `out` as it was, when there is none. Empty elements are skipped.
  bool FindByRequestID(const Kep_RequestID& id, boost::shared_ptr<Kep_Result>& out);

 private:
  static void CountPlaces(const boost::shared_ptr<Kep_Result>& result, int change);
};

#endif  // KEP_SRC_RESULTS_THREAD_SAFE_RESULT_QUEUE_H_
