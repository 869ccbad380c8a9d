/// @file
/// Kep_Statistics: what every queue is doing and how long its work waits and
/// runs, as one plain value that Kep::statistics() answers.
///
/// Collection is off until Kep::enableStatistics(true) and may be switched on
/// and off while work runs. The live figures (workers alive, requests waiting
/// and running, results waiting) are read whether or not it is on. The counts
/// and timings cover the requests sent while it was on, since the engine
/// started or since the last Kep::resetStatistics(); a request sent while it
/// was on is followed to its end even if collection is switched off meanwhile,
/// so that, once the engine is idle,
/// `processed + canceled + failed + discarded == sent` for every queue.
///
/// The value is a copy: it does not change after the call and any thread may
/// keep or read it.
#ifndef KEP_STATISTICS_H_
#define KEP_STATISTICS_H_

#include <stdint.h>

#include <vector>

#include "kep/config.h"
#include "kep/queue_policy.h"

/// One kind of duration, in nanoseconds, over the requests it was measured
/// for. Percentiles come from a histogram whose buckets are 1/16 of a power of
/// two wide: each is the upper edge of the bucket that holds it, at most
/// 6.25% above the exact value and never above `maxNanoseconds`.
struct KEP_EXPORT Kep_TimingStatistics {
  /// How many durations were measured; all other fields are 0 when none was.
  uint64_t count = 0;
  /// The exact mean of the measured durations.
  uint64_t meanNanoseconds = 0;
  /// Half of the durations are at most this long.
  uint64_t p50Nanoseconds = 0;
  /// 99 in 100 of the durations are at most this long.
  uint64_t p99Nanoseconds = 0;
  /// The longest duration measured, exactly.
  uint64_t maxNanoseconds = 0;
};

/// One registered queue, its pool and the requests it was sent.
struct KEP_EXPORT Kep_QueueStatistics {
  /// The handle the queue is registered under; 0 for the default queue.
  Kep_RequestQPolicyHandle handle = Kep_RequestQPolicyHandle(0ul);
  /// The order its waiting requests are taken in (its policy's queue type).
  RequestQType order = kRequestQTypeFIFO;
  /// The priority its workers were asked to run at.
  RequestQThreadPriority priority = kThreadPriorityDefault;
  /// The number of workers its policy asked for.
  uint32_t poolSize = 0;

  /// Live: workers whose thread runs; fewer than poolSize when a thread could
  /// not be started or a request's exception ended its worker.
  uint32_t workersAlive = 0;
  /// Live: requests queued and not yet taken by a worker.
  uint64_t waiting = 0;
  /// Live: requests whose process is running on a worker now.
  uint64_t running = 0;

  /// Requests sent to the queue while collection was on.
  uint64_t sent = 0;
  /// Of those, requests whose process returned.
  uint64_t processed = 0;
  /// Of those, requests answered by their canceled result instead of being
  /// run: canceled while they waited, or still waiting when the queue lost
  /// its last worker.
  uint64_t canceled = 0;
  /// Of those, requests whose handling ended by an exception (which also
  /// ends the worker that ran it).
  uint64_t failed = 0;
  /// Of those, waiting requests dropped unanswered by Kep::cancelAllRequests.
  uint64_t discarded = 0;

  /// From the send until a worker takes the request, for every request a
  /// worker took (processed, failed, and canceled ones it answered). Long times here show an
  /// overloaded pool before the queue's length does.
  Kep_TimingStatistics timeInQueue;
  /// From the take until the request's process returns or raises, for the
  /// processed and failed requests.
  Kep_TimingStatistics timeInProcess;
};

/// The engine's one result queue.
struct KEP_EXPORT Kep_ResultStatistics {
  /// Live: results pushed and not yet delivered or dropped.
  uint64_t waiting = 0;
  /// Results whose delivery completed while collection was on.
  uint64_t delivered = 0;
  /// Results that delivery threw away while collection was on: those of
  /// canceled requests, and empty results or results without a valid
  /// identifier.
  uint64_t dropped = 0;
};

/// Everything Kep::statistics() answers. Without an engine: the default
/// value, with no queue and every figure 0.
struct KEP_EXPORT Kep_Statistics {
  /// Whether collection is on now.
  bool enabled = false;
  /// Time since the engine started or since the last reset, whichever came
  /// last: the period the counts cover, e.g. for requests per second.
  uint64_t periodNanoseconds = 0;
  /// Every registered queue, in ascending handle order.
  std::vector<Kep_QueueStatistics> queues;
  /// The result queue.
  Kep_ResultStatistics results;
};

#endif  // KEP_STATISTICS_H_
