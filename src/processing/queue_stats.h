// The statistics of one worker pool: Kep_QueueStats, owned by the pool
// through a std::shared_ptr that each of its workers also holds for as long
// as it runs; Kep_WorkerStats, the block that one worker writes; and the two
// scoped helpers through which the pool's code feeds them.
//
// Senders stamp each request with the epoch (see stats_switch.h) and the time
// it was sent, and count it in the pool's sent counter. A worker measures the
// requests that carry a current stamp into its own block: no lock, no
// allocation and no line shared with another worker on the way; a request
// without a stamp costs it one predictable branch. Kep_QueueStats::Figures
// adds the blocks up when a host asks.
//
// Threads: Stamp, CountSent and CountDiscarded from any sending or canceling
// thread; Kep_WorkerStatsScope and Kep_RequestOutcome on the worker they
// belong to; Figures from any thread.
#ifndef KEP_SRC_PROCESSING_QUEUE_STATS_H_
#define KEP_SRC_PROCESSING_QUEUE_STATS_H_

#include <stdint.h>

#include <atomic>
#include <deque>
#include <memory>

#include <boost/shared_ptr.hpp>

#include "kep/request.h"
#include "kep/statistics.h"
#include "processing/latency_histogram.h"
#include "processing/stats_switch.h"

class Kep_RequestQPolicy;

// What one worker measured in one epoch. Written by that worker only; a block
// of an older epoch is cleared by its worker when it first counts in the new
// one, and ignored by readers until then.
class alignas(64) Kep_WorkerStats {
 public:
  enum Outcome { kProcessed, kCanceled, kFailed, kOutcomes };

  Kep_WorkerStats();
  Kep_WorkerStats(const Kep_WorkerStats&) = delete;
  Kep_WorkerStats& operator=(const Kep_WorkerStats&) = delete;

  // The worker's own operations.
  // Makes the block count for `epoch`, from 0 when it counted for another.
  void Join(uint32_t epoch);
  void RecordTimeInQueue(uint64_t nanoseconds) { mTimeInQueue.Record(nanoseconds); }
  void RecordTimeInProcess(uint64_t nanoseconds) { mTimeInProcess.Record(nanoseconds); }
  void Count(Outcome outcome) {
    std::atomic<uint64_t>& counter = mOutcomes[outcome];
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  void SetAlive(bool alive) { mAlive.store(alive, std::memory_order_relaxed); }

  // Any thread.
  bool IsAlive() const { return mAlive.load(std::memory_order_relaxed); }
  // Adds this block's figures to `figures` and the sums, when the block
  // counts for the current epoch.
  void AddTo(Kep_QueueStatistics& figures, Kep_HistogramSum& timeInQueue,
             Kep_HistogramSum& timeInProcess) const;

 private:
  std::atomic<uint32_t> mEpoch;
  std::atomic<bool> mAlive;
  std::atomic<uint64_t> mOutcomes[kOutcomes];
  Kep_LatencyHistogram mTimeInQueue;
  Kep_LatencyHistogram mTimeInProcess;
};

class Kep_QueueStats {
 public:
  // Blocks for `workers` workers.
  explicit Kep_QueueStats(uint32_t workers);
  Kep_QueueStats(const Kep_QueueStats&) = delete;
  Kep_QueueStats& operator=(const Kep_QueueStats&) = delete;

  // Stamps `request` as sent now, or as not measured while collection is
  // off, and answers the epoch stamped (0 for none). Called before the
  // request is queued, so the worker that takes it sees the stamp.
  static uint32_t Stamp(Kep_Request& request) {
    const uint32_t epoch = Kep_StatsSwitch::StampEpoch();
    request.mStatsStamp.store(epoch != 0 ? Kep_SendStamp::Make(epoch, Kep_StatsSwitch::Now()) : 0,
                              std::memory_order_relaxed);
    return epoch;
  }
  // Stamps `request` as not measured, as Stamp does while collection is off;
  // answers 0.
  static uint32_t Unstamp(Kep_Request& request) {
    request.mStatsStamp.store(0, std::memory_order_relaxed);
    return 0;
  }
  // Counts a request stamped with `epoch` once it is queued.
  void CountSent(uint32_t epoch) {
    if (epoch != 0) mSent.Add(epoch, 1);
  }
  // Counts the measured requests among those dropped unanswered.
  void CountDiscarded(const std::deque<boost::shared_ptr<Kep_Request> >& requests);
  // Counts a measured request answered by its canceled result without a
  // worker taking it (its pool has none left); its time in queue is not
  // measured.
  void CountCanceledWithoutWorker(const Kep_Request& request);

  // The block of a worker that starts; null when every block is taken.
  Kep_WorkerStats* ClaimWorker();

  // The figures of the pool: its policy (may be null) and live counts given
  // by the pool, the rest from the counters and blocks.
  Kep_QueueStatistics Figures(const Kep_RequestQPolicy* policy, uint64_t waiting,
                              uint64_t running) const;

 private:
  // Written by senders and cancels only; no worker writes this line.
  alignas(64) Kep_EpochCounter mSent;
  Kep_EpochCounter mDiscarded;
  Kep_EpochCounter mCanceledWithoutWorker;
  const uint32_t mSlots;
  std::atomic<uint32_t> mClaimed;
  std::unique_ptr<Kep_WorkerStats[]> mWorkers;
};

// Held by a worker for its whole life: claims its block, marks it alive and
// makes it the block that Kep_RequestOutcome writes on this thread. The pool
// may be destroyed by a request it runs; the shared pointer keeps the block.
class Kep_WorkerStatsScope {
 public:
  explicit Kep_WorkerStatsScope(std::shared_ptr<Kep_QueueStats> stats);
  ~Kep_WorkerStatsScope();
  Kep_WorkerStatsScope(const Kep_WorkerStatsScope&) = delete;
  Kep_WorkerStatsScope& operator=(const Kep_WorkerStatsScope&) = delete;

 private:
  std::shared_ptr<Kep_QueueStats> mStats;
  Kep_WorkerStats* mWorker;
};

// Measures one request on the worker that took it: its time in queue at
// construction, and at the end its outcome and its time in process. A
// request that leaves without Processed or Canceled ended by an exception.
class Kep_RequestOutcome {
 public:
  // mTakenAt is set by Begin, and read only once Begin has set mWorker.
  explicit Kep_RequestOutcome(const Kep_Request& request) : mWorker(nullptr) {
    const uint64_t stamp = request.mStatsStamp.load(std::memory_order_relaxed);
    if (stamp != 0) Begin(stamp);
  }
  ~Kep_RequestOutcome() {
    if (mWorker) Finish(Kep_WorkerStats::kFailed);
  }
  Kep_RequestOutcome(const Kep_RequestOutcome&) = delete;
  Kep_RequestOutcome& operator=(const Kep_RequestOutcome&) = delete;

  void Processed() {
    if (mWorker) Finish(Kep_WorkerStats::kProcessed);
  }
  void Canceled() {
    if (mWorker) Finish(Kep_WorkerStats::kCanceled);
  }

 private:
  void Begin(uint64_t stamp);
  void Finish(Kep_WorkerStats::Outcome outcome);

  Kep_WorkerStats* mWorker;
  int64_t mTakenAt;
};

#endif  // KEP_SRC_PROCESSING_QUEUE_STATS_H_
