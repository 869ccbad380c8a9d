#include "processing/worker_slot.h"

#include <stdint.h>

#include <algorithm>
#include <utility>

#include "kep/result_queue.h"
#include "threads/mutex.h"

Kep_WorkerSlots::Kep_WorkerSlots(size_t count, Kep_RequestQ& queue)
    : mCount(count),
      mSlots(new Kep_WorkerSlot[count]),
      mWaiting(*queue.mQueue),
      mCounted(*queue.mSema),
      mFromHead(queue.TakesHead()),
      mRunning(count),
      mTakes(0),
      mOwed(0) {}

bool Kep_WorkerSlots::TakeNext(Kep_WorkerSlot& slot, RequestSP& request) {
  RequestSP taken;
  {
    Threads::UnnestedTenure lock(*mWaiting.mMutex);
    if (!TakeLocked(IndexOf(slot), taken)) {
      if (mOwed.load(std::memory_order_relaxed) > 0) AddOwedLocked(-1);
      return false;
    }
  }
  // What `request` held before is released here, after the lock.
  request.swap(taken);
  return true;
}

void Kep_WorkerSlots::Unlist(Kep_WorkerSlot& slot) {
  Threads::UnnestedTenure lock(*mWaiting.mMutex);
  mRunning[IndexOf(slot)].request = nullptr;
}

uint64_t Kep_WorkerSlots::PayOwed(const std::atomic<bool>& stopping) {
  // Nothing owed: the semaphore's line stays with those who write it.
  if (mOwed.load(std::memory_order_relaxed) == 0) return 0;
  uint32_t paid;
  {
    // In the hold, so that a wake-up that finds nothing meanwhile pays its
    // unit from what is left owed.
    Threads::UnnestedTenure lock(*mWaiting.mMutex);
    const uint64_t owed = mOwed.load(std::memory_order_relaxed);
    paid = mCounted.TakeUpTo(static_cast<uint32_t>(std::min<uint64_t>(owed, UINT32_MAX)));
    if (!stopping.load()) {
      AddOwedLocked(-static_cast<int64_t>(paid));
      return paid;
    }
  }
  // Taken once `stopping` is set, a unit may be the one raised to wake a
  // worker that then ends; a worker that swallowed it would wait for good.
  // All go back then: one too many only wakes a worker that ends.
  if (paid > 0) mCounted.Increment(nullptr, paid);
  return 0;
}

bool Kep_WorkerSlots::PayAndTakeNext(Kep_WorkerSlot& slot, const std::atomic<bool>& stopping,
                                     RequestSP& request) {
  const uint64_t paid = PayOwed(stopping);
  if (paid == 0) return false;
  // A unit paid may have been one that a waiting request was raised with,
  // when wake-ups took units the pool owed before they looked: those go back.
  const uint64_t back = UnlistTakeNextAndCount(slot, request, paid);
  if (back > 0) mCounted.Increment(nullptr, back);
  return static_cast<bool>(request);
}

std::vector<size_t> Kep_WorkerSlots::RunningInStartOrder() {
  std::vector<std::pair<uint64_t, size_t> > started;
  for (size_t i = 0; i < mCount; ++i) {
    if (mRunning[i].request) started.emplace_back(mRunning[i].order, i);
  }
  std::sort(started.begin(), started.end());
  std::vector<size_t> running;
  running.reserve(started.size());
  for (const std::pair<uint64_t, size_t>& slot : started) running.push_back(slot.second);
  return running;
}

void Kep_WorkerSlots::Cancel(const Kep_RequestID& id) {
  Threads::MutexTenure lock(*mWaiting.mMutex, nullptr);
  mWaiting.CancelFirstLocked(id);
  const Listing* first = nullptr;
  for (size_t i = 0; i < mCount; ++i) {
    const Listing& running = mRunning[i];
    if (!running.request || (first && first->order < running.order)) continue;
    if (running.request->getRequestID() == id) first = &running;
  }
  if (first) first->request->setCanceled(true);
}

std::deque<Kep_WorkerSlots::RequestSP> Kep_WorkerSlots::CancelAll(
    const boost::shared_ptr<Kep_ResultQ>& resultQ) {
  std::deque<RequestSP> waiting;
  Threads::MutexTenure lock(*mWaiting.mMutex, nullptr);
  waiting = mWaiting.TakeAllLocked();
  for (size_t slot : RunningInStartOrder()) {
    Kep_Request& request = *mRunning[slot].request;
    if (resultQ) resultQ->postCancel(request.getRequestID());
    request.setCanceled(true);
  }
  return waiting;
}

void Kep_WorkerSlots::Audit(std::string& waiting, std::string& running) {
  Threads::MutexTenure lock(*mWaiting.mMutex, nullptr);
  mWaiting.AuditLocked(waiting);
  for (size_t slot : RunningInStartOrder()) AppendAuditLine(running, *mRunning[slot].request);
}

uint64_t Kep_WorkerSlots::Running() {
  Threads::MutexTenure lock(*mWaiting.mMutex, nullptr);
  uint64_t running = 0;
  for (size_t i = 0; i < mCount; ++i) {
    if (mRunning[i].request) ++running;
  }
  return running;
}

uint64_t Kep_WorkerSlots::Activity() const {
  uint64_t sum = 0;
  for (size_t i = 0; i < mCount; ++i) sum += mSlots[i].Activity();
  return sum;
}
