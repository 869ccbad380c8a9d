// Kep_WorkerSlot: what one worker of a pool is running, on a cache line of
// its own. Kep_WorkerSlots: a pool's slots, one per worker, which together
// are the pool's processing list.
//
// A worker lists the request it takes in its own slot while the waiting
// list's lock is still held (see Kep_RequestListing), and unlists it when the
// request ends. Only that worker writes its slot's request; cancels, the
// audit and statistics read every slot under the slot's lock. So the worker's
// own path touches no line that another worker writes, where one shared list
// would cost every worker a lock of the same line per request.
//
// Each slot's lock is ranked as the processing list (threads/mutex.h): taken
// inside the waiting list's lock by the worker that takes a request, and
// around the result queue's cancel list by CancelAll. No two slot locks are
// ever held together.
//
// Threads: List and Unlist on the slot's own worker; everything else on any
// thread. Owned by the worker pool, which outlives its workers.
#ifndef KEP_SRC_PROCESSING_WORKER_SLOT_H_
#define KEP_SRC_PROCESSING_WORKER_SLOT_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "kep/config.h"
#include "kep/request.h"
#include "kep/request_id.h"
#include "processing/thread_safe_request_queue.h"
#include "threads/mutex.h"

class Kep_ResultQ;

class alignas(64) Kep_WorkerSlot : public Kep_RequestListing {
 public:
  Kep_WorkerSlot();
  ~Kep_WorkerSlot() override;
  Kep_WorkerSlot(const Kep_WorkerSlot&) = delete;
  Kep_WorkerSlot& operator=(const Kep_WorkerSlot&) = delete;

  // The worker's own. Lists `request` as running; `order` ranks it among the
  // pool's takes.
  void List(const boost::shared_ptr<Kep_Request>& request, uint64_t order) override;
  // Ends the listing; the slot's reference is released after its lock.
  void Unlist();

  // Marks the running request when it carries `id` and is still the take
  // `order`; answers whether it marked it.
  bool CancelIfStill(const Kep_RequestID& id, uint64_t order);
  // The order of the running request when it carries `id`.
  bool OrderIfCarries(const Kep_RequestID& id, uint64_t& order);
  // The order of the running request; false when idle.
  bool RunningOrder(uint64_t& order);
  // When the running request is still the take `order`: posts its identifier
  // to `resultQ` (when not empty), then marks it.
  void CancelIfStillRunning(uint64_t order, const boost::shared_ptr<Kep_ResultQ>& resultQ);
  // The running request's audit line, with its order; false when idle.
  bool AuditLine(std::string& line, uint64_t& order);
  bool IsRunning();

 private:
  Threads::Mutex mMutex;
  boost::shared_ptr<Kep_Request> mRunning KEP_GUARDED_BY(mMutex);
  uint64_t mOrder KEP_GUARDED_BY(mMutex);
};

class Kep_WorkerSlots {
 public:
  // `count` idle slots.
  explicit Kep_WorkerSlots(size_t count);
  Kep_WorkerSlots(const Kep_WorkerSlots&) = delete;
  Kep_WorkerSlots& operator=(const Kep_WorkerSlots&) = delete;

  size_t Count() const { return mCount; }
  Kep_WorkerSlot& operator[](size_t slot) { return mSlots[slot]; }

  // Marks the running request that carries `id` and started first, among
  // the takes up to `takenSoFar`: a take of a later order started during the
  // walk, while the request was still waiting.
  void Cancel(const Kep_RequestID& id, uint64_t takenSoFar);
  // Posts every running request's identifier to `resultQ` (when not empty)
  // and marks the request, in the order the requests started.
  void CancelAll(const boost::shared_ptr<Kep_ResultQ>& resultQ);
  // "id: <id> name: <name>\n" per running request, in the order they started.
  std::string audit();
  // The number of running requests.
  uint64_t Running();

 private:
  // The slot whose request carries `id` and started first, of the takes up
  // to `takenSoFar`; false when none.
  bool FirstCarrying(const Kep_RequestID& id, uint64_t takenSoFar, size_t& slot, uint64_t& order);

  const size_t mCount;
  std::unique_ptr<Kep_WorkerSlot[]> mSlots;
};

#endif  // KEP_SRC_PROCESSING_WORKER_SLOT_H_
