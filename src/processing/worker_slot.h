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
// Each slot also holds its worker's activity word: whether the worker is busy
// (not waiting for work) and how often it turned to wait. Only that worker
// writes it, with plain stores, so a request costs the worker no shared
// read-modify-write; readers add the words of all slots.
//
// Threads: List, Unlist and the activity marks on the slot's own worker
// (MarkUnused on the thread that starts workers, for a slot whose worker
// could not start); everything else on any
// thread. Owned by the worker pool, which outlives its workers.
#ifndef KEP_SRC_PROCESSING_WORKER_SLOT_H_
#define KEP_SRC_PROCESSING_WORKER_SLOT_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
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

  // The activity word: busy in the low 32 bits (0 or 1), the turns to wait
  // above them, so that a sum over slots keeps both apart.
  static constexpr uint64_t kTurnedToWait = uint64_t(1) << 32;
  // The worker's own: it is busy from now on.
  void MarkBusy() { mActivity.store(mActivity.load(std::memory_order_relaxed) + 1, kPublish); }
  // The worker's own: it turns to wait, or ends.
  void MarkWaiting() {
    mActivity.store(mActivity.load(std::memory_order_relaxed) + kTurnedToWait - 1, kPublish);
  }
  // No worker will use this slot.
  void MarkUnused() { mActivity.store(0, kPublish); }
  uint64_t Activity() const { return mActivity.load(std::memory_order_acquire); }

 private:
  // A reader that sees a mark sees what the worker did before it: a reader
  // that finds the worker waiting also finds the results it pushed.
  static constexpr std::memory_order kPublish = std::memory_order_release;

  Threads::Mutex mMutex;
  boost::shared_ptr<Kep_Request> mRunning KEP_GUARDED_BY(mMutex);
  uint64_t mOrder KEP_GUARDED_BY(mMutex);
  // Starts busy: a worker counts as busy from before its thread starts
  // until its first wait.
  std::atomic<uint64_t> mActivity;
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
  // The sum of the slots' activity words.
  uint64_t Activity() const;

 private:
  // The slot whose request carries `id` and started first, of the takes up
  // to `takenSoFar`; false when none.
  bool FirstCarrying(const Kep_RequestID& id, uint64_t takenSoFar, size_t& slot, uint64_t& order);

  const size_t mCount;
  std::unique_ptr<Kep_WorkerSlot[]> mSlots;
};

#endif  // KEP_SRC_PROCESSING_WORKER_SLOT_H_
