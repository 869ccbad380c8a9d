/*
 * Gathers a pool's figures from counters that senders and cancels write and from one block per
 * worker. A worker's scope claims its block and publishes it in tWorkerStats, where
 * Kep_RequestOutcome finds it for each stamped request. The epoch ties the parts together: a reset
 * makes older stamps and blocks stop counting, and each worker clears its own block later, in
 * Join. Figures merges whatever belongs to the current epoch.
 */
#include "processing/queue_stats.h"

#include "kep/queue_policy.h"
#include "threads/fast_tls.h"

namespace {

// The block of the worker running on this thread; null on other threads.
thread_local Kep_WorkerStats* tWorkerStats KEP_FAST_TLS = nullptr;

// Answers 0 when the clock has not moved forward, since the unsigned difference would otherwise be
// huge: 100 to 140 gives 40, 140 to 100 gives 0.
uint64_t Elapsed(int64_t from, int64_t to) {
  return to > from ? static_cast<uint64_t>(to - from) : 0;
}

}  // namespace

Kep_WorkerStats::Kep_WorkerStats() : mEpoch(0), mAlive(false), mOutcomes() {
  for (std::atomic<uint64_t>& counter : mOutcomes) counter.store(0, std::memory_order_relaxed);
}

void Kep_WorkerStats::Join(uint32_t epoch) {
  // Relaxed is enough here, as this worker is the only writer of mEpoch.
  if (mEpoch.load(std::memory_order_relaxed) == epoch) return;
  for (std::atomic<uint64_t>& counter : mOutcomes) counter.store(0, std::memory_order_relaxed);
  mTimeInQueue.Clear();
  mTimeInProcess.Clear();
  // Published after the clearing: a reader that sees the new epoch sees the
  // cleared figures or later ones.
  mEpoch.store(epoch, std::memory_order_release);
}

void Kep_WorkerStats::AddTo(Kep_QueueStatistics& figures, Kep_HistogramSum& timeInQueue,
                            Kep_HistogramSum& timeInProcess) const {
  // The acquire pairs with the release in Join, so a matching epoch never comes with figures from
  // before the clearing.
  if (mEpoch.load(std::memory_order_acquire) != Kep_StatsSwitch::CurrentEpoch()) return;
  figures.processed += mOutcomes[kProcessed].load(std::memory_order_relaxed);
  figures.canceled += mOutcomes[kCanceled].load(std::memory_order_relaxed);
  figures.failed += mOutcomes[kFailed].load(std::memory_order_relaxed);
  timeInQueue.Add(mTimeInQueue);
  timeInProcess.Add(mTimeInProcess);
}

Kep_QueueStats::Kep_QueueStats(uint32_t workers)
    : mSlots(workers), mClaimed(0), mWorkers(new Kep_WorkerStats[workers]) {}

// Of five dropped requests, two of them stamped before the last reset, three are counted, in a
// single Add. Empty pointers are passed over.
void Kep_QueueStats::CountDiscarded(const std::deque<boost::shared_ptr<Kep_Request> >& requests) {
  const uint32_t current = Kep_StatsSwitch::CurrentEpoch();
  uint64_t measured = 0;
  for (const boost::shared_ptr<Kep_Request>& request : requests) {
    if (request &&
        Kep_SendStamp::EpochOf(request->mStatsStamp.load(std::memory_order_relaxed)) == current) {
      ++measured;
    }
  }
  if (measured != 0) mDiscarded.Add(current, measured);
}

void Kep_QueueStats::CountCanceledWithoutWorker(const Kep_Request& request) {
  const uint32_t epoch =
      Kep_SendStamp::EpochOf(request.mStatsStamp.load(std::memory_order_relaxed));
  // Epoch 0 marks a request that was sent unmeasured.
  if (epoch != 0) mCanceledWithoutWorker.Add(epoch, 1);
}

Kep_WorkerStats* Kep_QueueStats::ClaimWorker() {
  // The increment gives each caller a different slot, and slots are not handed back. With 4 blocks
  // the fifth caller gets null and its requests go unmeasured.
  const uint32_t slot = mClaimed.fetch_add(1, std::memory_order_relaxed);
  return slot < mSlots ? &mWorkers[slot] : nullptr;
}

Kep_QueueStatistics Kep_QueueStats::Figures(const Kep_RequestQPolicy* policy, uint64_t waiting,
                                            uint64_t running) const {
  Kep_QueueStatistics figures;
  if (policy) {
    figures.order = policy->getQType() == kRequestQTypeLIFO ? kRequestQTypeLIFO : kRequestQTypeFIFO;
    figures.priority = policy->getPriority();
    figures.poolSize = static_cast<uint32_t>(policy->getThreadPoolSize());
  }
  figures.waiting = waiting;
  figures.running = running;
  figures.sent = mSent.Value();
  figures.discarded = mDiscarded.Value();
  // Assigned before the loop, because AddTo adds the workers' own cancels on top.
  figures.canceled = mCanceledWithoutWorker.Value();
  Kep_HistogramSum timeInQueue;
  Kep_HistogramSum timeInProcess;
  for (uint32_t slot = 0; slot < mSlots; ++slot) {
    // Counted whatever the block's epoch, so a worker idle since a reset still shows as alive.
    if (mWorkers[slot].IsAlive()) ++figures.workersAlive;
    mWorkers[slot].AddTo(figures, timeInQueue, timeInProcess);
  }
  figures.timeInQueue = timeInQueue.Summary();
  figures.timeInProcess = timeInProcess.Summary();
  return figures;
}

// mStats is declared before mWorker and so is initialized first; the claim must go through it, as
// the parameter has been moved from.
Kep_WorkerStatsScope::Kep_WorkerStatsScope(std::shared_ptr<Kep_QueueStats> stats)
    : mStats(std::move(stats)), mWorker(mStats ? mStats->ClaimWorker() : nullptr) {
  if (mWorker) mWorker->SetAlive(true);
  tWorkerStats = mWorker;
}

// The body runs before mStats lets go of the block, so the thread's pointer is cleared while the
// block still exists.
Kep_WorkerStatsScope::~Kep_WorkerStatsScope() {
  if (mWorker) mWorker->SetAlive(false);
  tWorkerStats = nullptr;
}

void Kep_RequestOutcome::Begin(uint64_t stamp) {
  Kep_WorkerStats* const worker = tWorkerStats;
  const uint32_t epoch = Kep_SendStamp::EpochOf(stamp);
  // A request stamped before the last reset belongs to no figure any more.
  if (!worker || epoch != Kep_StatsSwitch::CurrentEpoch()) return;
  // Join comes before the first record, which its clearing would otherwise wipe out.
  worker->Join(epoch);
  mTakenAt = Kep_StatsSwitch::Now();
  worker->RecordTimeInQueue(Kep_SendStamp::Since(stamp, mTakenAt));
  // Set last and only for measured requests; while it is null, Processed, Canceled and the
  // destructor do nothing.
  mWorker = worker;
}

void Kep_RequestOutcome::Finish(Kep_WorkerStats::Outcome outcome) {
  // A canceled request has a time in queue but adds none in process.
  if (outcome != Kep_WorkerStats::kCanceled) {
    mWorker->RecordTimeInProcess(Elapsed(mTakenAt, Kep_StatsSwitch::Now()));
  }
  mWorker->Count(outcome);
  // Cleared so that the destructor does not count the same request again as failed.
  mWorker = nullptr;
}
