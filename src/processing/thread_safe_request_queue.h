// Kep_ThreadSafeRequestQueue: a list of requests under its own mutex; the
// waiting list of a request queue. The worker pool that serves the queue
// guards the requests its workers run with this list's mutex too
// (worker_slot.h), so one lock covers a request from its send to its end.
//
// Cancel, CancelAll and audit call into the requests (and CancelAll into the
// result queue) while the list's mutex is held. Any thread may call any
// operation. Owned by its request queue.
#ifndef KEP_SRC_PROCESSING_THREAD_SAFE_REQUEST_QUEUE_H_
#define KEP_SRC_PROCESSING_THREAD_SAFE_REQUEST_QUEUE_H_

#include <string>

#include <boost/shared_ptr.hpp>

#include "kep/request.h"
#include "kep/request_id.h"
#include "threads/thread_safe_queue.h"

class Kep_ResultQ;

class Kep_ThreadSafeRequestQueue : public Core_ThreadSafeQueue<boost::shared_ptr<Kep_Request> > {
 public:
  Kep_ThreadSafeRequestQueue() { mMutex->SetRank(Threads::kRankRequestList); }
  // Releases the listed requests without running them.
  ~Kep_ThreadSafeRequestQueue() = default;

  // Marks the first request, from the head, that carries `id`; it stays listed.
  void Cancel(const Kep_RequestID& id);
  // Marks every request, first posting its identifier to `resultQ`'s cancel
  // list when `resultQ` is not empty.
  void CancelAll(boost::shared_ptr<Kep_ResultQ> resultQ);
  // "id: <id> name: <name>\n" per request, head first.
  std::string audit();

 private:
  // The pool's slots take, cancel and audit under this list's mutex.
  friend class Kep_WorkerSlots;

  void CancelFirstLocked(const Kep_RequestID& id) KEP_REQUIRES(mMutex);
  void AuditLocked(std::string& text) KEP_REQUIRES(mMutex);
};

// Appends "id: <id> name: <name>\n" for `request` to `text`.
void AppendAuditLine(std::string& text, const Kep_Request& request);

#endif  // KEP_SRC_PROCESSING_THREAD_SAFE_REQUEST_QUEUE_H_
