// Kep_ThreadSafeRequestQueue: a list of requests under its own mutex; the
// waiting list of a request queue. (A worker pool lists running requests in
// its workers' slots, worker_slot.h; as a listing, this list serves tests.)
//
// Cancel, CancelAll and audit call into the requests (and CancelAll into the
// result queue) while the list's mutex is held. Any thread may call any
// operation. Owned by its request queue or worker pool.
#ifndef KEP_SRC_PROCESSING_THREAD_SAFE_REQUEST_QUEUE_H_
#define KEP_SRC_PROCESSING_THREAD_SAFE_REQUEST_QUEUE_H_

#include <stdint.h>

#include <atomic>
#include <string>

#include <boost/shared_ptr.hpp>

#include "kep/request.h"
#include "kep/request_id.h"
#include "threads/thread_safe_queue.h"

class Kep_RequestQ;
class Kep_ResultQ;

// Where a worker lists the request it takes: called while the waiting list's
// lock is held, so whoever walks the waiting list and then the listing finds
// the request in one of them.
class Kep_RequestListing {
 public:
  virtual ~Kep_RequestListing() = default;
  // Lists `request`, the waiting list's take number `order`.
  virtual void List(const boost::shared_ptr<Kep_Request>& request, uint64_t order) = 0;
};

class Kep_ThreadSafeRequestQueue : public Core_ThreadSafeQueue<boost::shared_ptr<Kep_Request> >,
                                   public Kep_RequestListing {
 public:
  // A waiting list by default; a list that serves as a listing passes its own rank.
  explicit Kep_ThreadSafeRequestQueue(Threads::LockRank rank = Threads::kRankRequestList) {
    mMutex->SetRank(rank);
  }
  // Releases the listed requests without running them.
  ~Kep_ThreadSafeRequestQueue() override = default;

  // Takes the head (or the tail) into `out` and lists it in `listing` before
  // this list's lock is let go, so a walk of this list and then of `listing`
  // never misses it. An empty element is taken but not listed. False, leaving
  // `out` as it was, when this list is empty.
  bool PopListedIn(bool fromHead, Kep_RequestListing& listing, boost::shared_ptr<Kep_Request>& out);

  // As a listing, appends at the tail: the list keeps the order of the takes.
  void List(const boost::shared_ptr<Kep_Request>& request, uint64_t order) override;

  // Marks the first request, from the head, that carries `id`; it stays listed.
  void Cancel(const Kep_RequestID& id);
  // Marks every request, first posting its identifier to `resultQ`'s cancel
  // list when `resultQ` is not empty.
  void CancelAll(boost::shared_ptr<Kep_ResultQ> resultQ);
  // "id: <id> name: <name>\n" per request, head first.
  std::string audit();
  // The requests PopListedIn has taken and listed so far; any thread.
  uint64_t Takes() const { return mTakes.load(std::memory_order_acquire); }

 private:
  // Requests taken by PopListedIn, the order it hands its listings. Written
  // under mMutex, read without it.
  std::atomic<uint64_t> mTakes{0};
};

// Appends "id: <id> name: <name>\n" for `request` to `text`.
void AppendAuditLine(std::string& text, const Kep_Request& request);

// Takes the next request of `queue` as its GetNext does and appends it to
// `listing` before the queue's lock is let go: a cancel that walks the queue
// and then `listing` finds the request in one of them.
bool TakeNextListed(Kep_RequestQ& queue, Kep_RequestListing& listing,
                    boost::shared_ptr<Kep_Request>& request);

// The takes TakeNextListed has listed so far from `queue`: a take of a later
// order started after this was read.
uint64_t TakesSoFar(const Kep_RequestQ& queue);

#endif  // KEP_SRC_PROCESSING_THREAD_SAFE_REQUEST_QUEUE_H_
