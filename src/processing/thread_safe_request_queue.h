// Kep_ThreadSafeRequestQueue: a list of requests under its own mutex; the
// waiting list of a request queue and the processing list of a worker pool.
//
// Cancel, CancelAll and audit call into the requests (and CancelAll into the
// result queue) while the list's mutex is held. Any thread may call any
// operation. Owned by its request queue or worker pool.
#ifndef KEP_SRC_PROCESSING_THREAD_SAFE_REQUEST_QUEUE_H_
#define KEP_SRC_PROCESSING_THREAD_SAFE_REQUEST_QUEUE_H_

#include <string>

#include <boost/shared_ptr.hpp>

#include "kep/request.h"
#include "kep/request_id.h"
#include "threads/thread_safe_queue.h"

class Kep_RequestQ;
class Kep_ResultQ;

class Kep_ThreadSafeRequestQueue : public Core_ThreadSafeQueue<boost::shared_ptr<Kep_Request> > {
 public:
  // A waiting list by default; a processing list passes its own rank.
  explicit Kep_ThreadSafeRequestQueue(Threads::LockRank rank = Threads::kRankRequestList) {
    mMutex->SetRank(rank);
  }
  // Releases the listed requests without running them.
  virtual ~Kep_ThreadSafeRequestQueue() = default;

  // Takes the head (or the tail) into `out` and appends it to `listing` before
  // this list's lock is let go, so a walk of this list and then of `listing`
  // never misses it. An empty element is taken but not listed. False, leaving
  // `out` as it was, when this list is empty.
  bool PopListedIn(bool fromHead, Kep_ThreadSafeRequestQueue& listing,
                   boost::shared_ptr<Kep_Request>& out);

  // Marks the first request, from the head, that carries `id`; it stays listed.
  void Cancel(const Kep_RequestID& id);
  // Marks every request, first posting its identifier to `resultQ`'s cancel
  // list when `resultQ` is not empty.
  void CancelAll(boost::shared_ptr<Kep_ResultQ> resultQ);
  // "id: <id> name: <name>\n" per request, head first.
  std::string audit();
};

// Takes the next request of `queue` as its GetNext does and appends it to
// `listing` before the queue's lock is let go: a cancel that walks the queue
// and then `listing` finds the request in one of them.
bool TakeNextListed(Kep_RequestQ& queue, Kep_ThreadSafeRequestQueue& listing,
                    boost::shared_ptr<Kep_Request>& request);

#endif  // KEP_SRC_PROCESSING_THREAD_SAFE_REQUEST_QUEUE_H_
