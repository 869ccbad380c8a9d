#include "processing/worker_slot.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "kep/result_queue.h"

Kep_WorkerSlot::Kep_WorkerSlot()
    : mMutex("Core_ThreadSafeQueue Mutex", true), mOrder(0), mActivity(1) {
  mMutex.SetRank(Threads::kRankProcessingList);
}

Kep_WorkerSlot::~Kep_WorkerSlot() = default;

void Kep_WorkerSlot::List(const boost::shared_ptr<Kep_Request>& request, uint64_t order) {
  Threads::MutexTenure lock(mMutex, nullptr);
  mRunning = request;
  mOrder = order;
}

void Kep_WorkerSlot::Unlist() {
  boost::shared_ptr<Kep_Request> ended;
  {
    Threads::MutexTenure lock(mMutex, nullptr);
    ended.swap(mRunning);
  }
}

bool Kep_WorkerSlot::CancelIfStill(const Kep_RequestID& id, uint64_t order) {
  Threads::MutexTenure lock(mMutex, nullptr);
  if (!mRunning || mOrder != order || !(mRunning->getRequestID() == id)) return false;
  mRunning->setCanceled(true);
  return true;
}

bool Kep_WorkerSlot::OrderIfCarries(const Kep_RequestID& id, uint64_t& order) {
  Threads::MutexTenure lock(mMutex, nullptr);
  if (!mRunning || !(mRunning->getRequestID() == id)) return false;
  order = mOrder;
  return true;
}

bool Kep_WorkerSlot::RunningOrder(uint64_t& order) {
  Threads::MutexTenure lock(mMutex, nullptr);
  if (!mRunning) return false;
  order = mOrder;
  return true;
}

void Kep_WorkerSlot::CancelIfStillRunning(uint64_t order,
                                          const boost::shared_ptr<Kep_ResultQ>& resultQ) {
  Threads::MutexTenure lock(mMutex, nullptr);
  if (!mRunning || mOrder != order) return;
  if (resultQ) resultQ->postCancel(mRunning->getRequestID());
  mRunning->setCanceled(true);
}

bool Kep_WorkerSlot::AuditLine(std::string& line, uint64_t& order) {
  Threads::MutexTenure lock(mMutex, nullptr);
  if (!mRunning) return false;
  AppendAuditLine(line, *mRunning);
  order = mOrder;
  return true;
}

Kep_WorkerSlots::Kep_WorkerSlots(size_t count) : mCount(count), mSlots(new Kep_WorkerSlot[count]) {}

bool Kep_WorkerSlots::FirstCarrying(const Kep_RequestID& id, uint64_t takenSoFar, size_t& slot,
                                    uint64_t& order) {
  bool found = false;
  for (size_t i = 0; i < mCount; ++i) {
    uint64_t started;
    if (!mSlots[i].OrderIfCarries(id, started) || started > takenSoFar) continue;
    if (!found || started < order) {
      found = true;
      slot = i;
      order = started;
    }
  }
  return found;
}

void Kep_WorkerSlots::Cancel(const Kep_RequestID& id, uint64_t takenSoFar) {
  size_t slot = 0;
  uint64_t order = 0;
  // The request found may end before it is marked: the next one carrying
  // `id` is then the first, so the walk starts again.
  while (FirstCarrying(id, takenSoFar, slot, order)) {
    if (mSlots[slot].CancelIfStill(id, order)) return;
  }
}

void Kep_WorkerSlots::CancelAll(const boost::shared_ptr<Kep_ResultQ>& resultQ) {
  std::vector<std::pair<uint64_t, size_t> > running;
  for (size_t i = 0; i < mCount; ++i) {
    uint64_t order;
    if (mSlots[i].RunningOrder(order)) running.emplace_back(order, i);
  }
  std::sort(running.begin(), running.end());
  // A request that ended since is passed over; one that started since was
  // still waiting when the cancel began.
  for (const std::pair<uint64_t, size_t>& slot : running) {
    mSlots[slot.second].CancelIfStillRunning(slot.first, resultQ);
  }
}

std::string Kep_WorkerSlots::audit() {
  std::vector<std::pair<uint64_t, std::string> > lines;
  for (size_t i = 0; i < mCount; ++i) {
    std::string line;
    uint64_t order;
    if (mSlots[i].AuditLine(line, order)) lines.emplace_back(order, std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::pair<uint64_t, std::string>& line : lines) text += line.second;
  return text;
}

uint64_t Kep_WorkerSlots::Running() {
  uint64_t running = 0;
  for (size_t i = 0; i < mCount; ++i) {
    uint64_t order;
    if (mSlots[i].RunningOrder(order)) ++running;
  }
  return running;
}

uint64_t Kep_WorkerSlots::Activity() const {
  uint64_t sum = 0;
  for (size_t i = 0; i < mCount; ++i) sum += mSlots[i].Activity();
  return sum;
}
