/// @file
/// Kep_RequestProcessorUnit: one request queue served by a fixed pool of
/// worker threads.
///
/// Construction makes the queue the policy asks for (LIFO for
/// kRequestQTypeLIFO, FIFO for every other type) and starts one worker per slot
/// of the pool, named "Kep_RequestProcessorUnit", at the policy's priority.
/// Each worker waits on the queue's semaphore (it never polls), takes one
/// request and runs its process with the result queue; a request canceled while
/// it waited is answered with its canceled result instead. The processing list
/// holds the requests being run, so cancels reach them and the audit shows them;
/// a worker lists a request before the queue lets go of it, so a cancel that
/// lands while a worker takes the request still reaches it.
///
/// A process that throws ends its worker; the pool serves on with one thread
/// fewer and does not replace it. A queue with no live worker takes no work:
/// when its last worker ends that way, the requests still waiting are answered
/// with their canceled results, and sendRequest answers Error from then on.
/// A process that never returns keeps shutdown (and with it the engine's
/// removeQueue and shutdown, also the one at exit) waiting for it.
///
/// Threads: sendRequest, cancelRequest, cancelAllRequests, isIdle,
/// numQueuedRequests, getPolicy and audit from any thread, while the workers
/// run. shutdown from one thread, not overlapping itself. No lock of the unit
/// is held while a request's code, the result queue or the log runs. The
/// engine owns each unit through a boost::shared_ptr; not copyable.
#ifndef KEP_REQUEST_PROCESSOR_UNIT_H_
#define KEP_REQUEST_PROCESSOR_UNIT_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "kep/config.h"
#include "kep/queue_policy.h"
#include "kep/request_id.h"

class Kep_OutputMgr;
class Kep_QueueStats;
class Kep_Request;
class Kep_RequestQ;
class Kep_ResultQ;
class Kep_WorkerSlot;
class Kep_WorkerSlots;
struct Kep_QueueStatistics;

/// @ingroup engine_parts
/// One request queue served by a fixed pool of worker threads.
class KEP_EXPORT Kep_RequestProcessorUnit {
 public:
  /// A new unit with its workers started, or an empty pointer when not one
  /// worker could be started (a pool size of 0, thread creation refused, no
  /// policy). Raises what the construction raises (memory, the threading
  /// layer).
  static boost::shared_ptr<Kep_RequestProcessorUnit> createRPUSP(
      boost::shared_ptr<Kep_ResultQ> resultQ, boost::shared_ptr<Kep_RequestQPolicy> policy,
      boost::shared_ptr<Kep_OutputMgr> outputMgr);

  /// Starts the unit (see startup). Without a policy the unit has no queue and
  /// no worker. An empty log pointer means no log lines.
  Kep_RequestProcessorUnit(boost::shared_ptr<Kep_ResultQ> resultQ,
                           boost::shared_ptr<Kep_RequestQPolicy> policy,
                           boost::shared_ptr<Kep_OutputMgr> outputMgr);
  /// Stops and joins workers that shutdown has not stopped.
  virtual ~Kep_RequestProcessorUnit();

  Kep_RequestProcessorUnit(const Kep_RequestProcessorUnit&) = delete;
  Kep_RequestProcessorUnit& operator=(const Kep_RequestProcessorUnit&) = delete;

  /// Called once, by the constructor: makes the queue and the workers. A slot
  /// whose thread cannot be created stays empty and the pool serves with the
  /// threads it has (createRPUSP answers no unit when it has none). Answers
  /// false only without a policy.
  bool startup();

  /// Stops the workers: each finishes the request it runs, then ends; returns
  /// when all have ended and been joined, so a process that never returns
  /// keeps it waiting. Waiting requests stay queued, unrun and unanswered. A
  /// second call does nothing.
  void shutdown();

  /// Queues `request` and answers its identifier: Null (0) for an empty
  /// request or a unit without queue, Error (-1) when no worker is left to run
  /// it or queuing raised. A request whose receiver is also a Kep_Blocking goes
  /// to the head: a FIFO queue hands it out next, a LIFO queue after every
  /// request nearer the tail, those sent after it included. Every other
  /// request goes to the tail. `handle` is not used.
  Kep_RequestID sendRequest(boost::shared_ptr<Kep_Request> request,
                            Kep_RequestQPolicyHandle handle);
  /// As sendRequest. The caller holds `request` until this returns: a worker
  /// that finishes the request meanwhile must not run a destructor that ends
  /// the queue while this call still uses it.
  Kep_RequestID sendRequest(const boost::shared_ptr<Kep_Request>& request);

  /// Marks the first waiting and the first running request carrying `id`.
  void cancelRequest(Kep_RequestID id);

  /// Drops every waiting request unanswered; marks each running request and
  /// posts its identifier to the result queue's cancel list.
  void cancelAllRequests();
  /// Workers take no further request from now on; one that takes a request
  /// meanwhile answers it as canceled. Called before cancelAllRequests when
  /// the engine shuts down, so that a request sent while the cancel passes
  /// cannot keep shutdown waiting.
  void stopTakingWork();

  /// Nothing waits and every worker is waiting for work.
  bool isIdle();
  /// Moves on each time a worker has finished with a request (and whenever a
  /// worker turns to wait): two equal readings around a look at the unit
  /// mean that none of its requests finished in between.
  uint64_t progressMark() const;
  /// The number of waiting requests, running ones not counted.
  long numQueuedRequests();
  /// The policy the unit was built with.
  boost::shared_ptr<Kep_RequestQPolicy> getPolicy();

  /// "Pending Requests" and "Currently Processing", each underlined, with one
  /// line per request.
  std::string audit() const;

  /// The unit's figures for Kep::statistics(); the handle is left to the
  /// engine, which knows it.
  Kep_QueueStatistics statistics();

 private:
  friend class Kep_RPUThread;
  // The engine core sends through queueRequest, inline.
  friend class Kep_Impl;

  /// sendRequest's body, inline (processing/unit_send.h) for the engine
  /// core, which sends every request through it. Exceptions reach the
  /// caller, which answers Error for them.
  inline Kep_RequestID queueRequest(const boost::shared_ptr<Kep_Request>& request);
  /// queueRequest once `request` (which is `sent`) and the pool are checked;
  /// `kMeasured` while statistics are collected.
  template <bool kMeasured>
  inline Kep_RequestID queueChecked(Kep_Request& sent,
                                    const boost::shared_ptr<Kep_Request>& request);
  /// queueChecked<true>, out of line: the unmeasured send stays short.
  Kep_RequestID queueMeasured(Kep_Request& sent, const boost::shared_ptr<Kep_Request>& request);

  /// A worker that runs what it takes in `slot`.
  Threads::ThreadPtr createThread(const char* name, Kep_WorkerSlot& slot);
  void threadBody(Kep_WorkerSlot& slot);
  /// The worker loop, listing what it runs in `slot`; returns at shutdown
  /// (or when host code destroyed the unit) with the worker still counted
  /// active.
  void serveUntilShutdown(Kep_WorkerSlot& slot);
  /// Before the worker waits: takes the semaphore units the pool owes and, if
  /// it took any, the next waiting request into `request`; answers whether it
  /// took one (not once shutdown began).
  bool takeAfterPaying(Kep_WorkerSlot& slot, boost::shared_ptr<Kep_Request>& request);
  /// Answers or runs a request the worker has taken and already listed in
  /// its slot, handing `resultQ` to its process, and logs its steps when
  /// `logs` (the unit has a log); unlists it however the run ends. A run that
  /// returns takes the worker's next request into `next`
  /// when one is counted already. Inline, as is finishAndTakeNext: both run
  /// once per request inside the worker loop, their one caller, where a call
  /// would cost about as much as the steps themselves.
  inline void runRequest(const boost::shared_ptr<Kep_Request>& request, Kep_WorkerSlot& slot,
                         const boost::shared_ptr<Kep_ResultQ>& resultQ, bool logs,
                         boost::shared_ptr<Kep_Request>& next);
  /// Unlists `request`, whose process returned, taking the next request into
  /// `next` in the same step unless the pool shuts down, and logs its end.
  inline void finishAndTakeNext(const Kep_Request& request, Kep_WorkerSlot& slot, bool logs,
                                boost::shared_ptr<Kep_Request>& next);
  /// A worker's last steps: the last one to go answers what waits (unless
  /// the pool shuts down), and the last exit signals shutdown.
  void threadExited(Kep_WorkerSlot& slot);
  bool anyWorkerStarted();
  inline bool hasLiveWorker() const;
  /// Pushes the canceled result of `request`, which is not run.
  void answerCanceled(Kep_Request& request);
  /// Answers every waiting request with its canceled result: called when the
  /// pool has no worker left to run them.
  void answerWaitingAsCanceled();
  /// Ends the counting of started workers (once): from then on the last
  /// worker to end signals mExitSema.
  void finishCountingWorkers();
  bool allWorkersExited() const KEP_REQUIRES(*mExitCounterMutex);
  /// Busy in the low 32 bits and turns to wait above them, summed over the
  /// workers' slots and mWorkerActivity; read slot by slot.
  uint64_t activity() const;
  /// For threads other than the workers' own: counted busy until decThreadsActive.
  void incThreadsActive();
  void decThreadsActive();
  void logRequestLine(const char* format, const Kep_Request& request);

  std::unique_ptr<Threads::Sema> mExitSema;
  /// Lock order: the unit's exit lock is taken alone, never with another.
  std::unique_ptr<Threads::Mutex> mExitCounterMutex;
  uint32_t mExitCounter KEP_GUARDED_BY(*mExitCounterMutex);
  /// Workers whose thread really started, and whether startup has finished
  /// counting them: the last worker to end signals mExitSema only then.
  uint32_t mWorkersStarted KEP_GUARDED_BY(*mExitCounterMutex);
  bool mStartupDone KEP_GUARDED_BY(*mExitCounterMutex);
  /// One handle per slot, in start order; null for a slot whose thread could
  /// not be made.
  std::vector<std::unique_ptr<Threads::ThreadPtr> > mThreads;
  /// Workers whose thread was made and that have not ended; a queue without
  /// one takes no requests.
  std::atomic<uint32_t> mLiveWorkers;
  /// Written by shutdown while workers may read it after any wake-up.
  std::atomic<bool> mShuttingDown;
  bool mShutDown;
  boost::shared_ptr<Kep_RequestQPolicy> mPolicySP;
  boost::shared_ptr<Kep_ResultQ> mResultQSP;
  boost::shared_ptr<Kep_RequestQ> mRequestQSP;
  /// Activity of threads that answer waiting requests outside the worker
  /// loop (a sender, the last worker to end): busy ones in the low 32 bits,
  /// the times one finished in the bits above, one atomic operation changing
  /// both. The workers' own activity is in their slots.
  std::atomic<uint64_t> mWorkerActivity;
  /// The processing list: one slot per worker, under the request queue's
  /// lock; made by startup after the queue, released before it.
  std::unique_ptr<Kep_WorkerSlots> mSlots;
  boost::shared_ptr<Kep_OutputMgr> mOutputMgrSP;
  /// Shared with the workers, which may outlive the unit by a few steps.
  std::shared_ptr<Kep_QueueStats> mStats;
};

#endif  // KEP_REQUEST_PROCESSOR_UNIT_H_
