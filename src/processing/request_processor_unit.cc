#include "kep/request_processor_unit.h"

#include <memory>
#include <utility>

#include <boost/make_shared.hpp>

#include "diagnostics/log_line.h"
#include "kep/blocking.h"
#include "kep/request.h"
#include "kep/request_queue.h"
#include "kep/result.h"
#include "kep/result_queue.h"
#include "processing/blocking_receiver.h"
#include "processing/queue_stats.h"
#include "processing/rpu_thread.h"
#include "processing/thread_safe_request_queue.h"
#include "processing/unit_send.h"
#include "processing/worker_slot.h"
#include "threads/fast_tls.h"
#include "threads/mutex.h"
#include "threads/sema.h"
#include "threads/thread.h"

namespace {

const char kThreadName[] = "Kep_RequestProcessorUnit";
const char kAcquiredLine[] = "KEP: RPU: Request [ID: %ld name: %s] acquired from request queue";
const char kCanceledLine[] =
    "KEP: RPU: Request [ID: %ld name: %s] canceled, sending Kep_CanceledResult into "
    "ResultQRequest";
const char kProcessingLine[] = "KEP: RPU: Request [ID: %ld name: %s] processing ";
const char kFinishedLine[] = "KEP: RPU: Request [ID: %ld name: %s] finished processing";

// The unit whose worker loop runs on this thread, and whether host code that
// the loop called has destroyed that unit (a request that shuts the engine
// down from its own process). The loop then returns without touching it.
thread_local const Kep_RequestProcessorUnit* tWorkerOf KEP_FAST_TLS = nullptr;
thread_local bool tUnitDestroyed KEP_FAST_TLS = false;

// The threading layer's code for a worker priority.
int PriorityCode(RequestQThreadPriority priority) {
  switch (priority) {
    case kThreadPriorityLevel1:
    case kThreadPriorityLevel2:
    case kThreadPriorityLevel3:
    case kThreadPriorityLevel4:
    case kThreadPriorityLevel5:
      return 999 + static_cast<int>(priority);
    default:
      return 0;
  }
}

// An owning pointer to `shared`'s object with a count of its own: copies of
// it change only that count, not the one every holder of `shared` writes.
boost::shared_ptr<Kep_ResultQ> OwnCountOf(const boost::shared_ptr<Kep_ResultQ>& shared) {
  const boost::shared_ptr<boost::shared_ptr<Kep_ResultQ> > holder =
      boost::make_shared<boost::shared_ptr<Kep_ResultQ> >(shared);
  return boost::shared_ptr<Kep_ResultQ>(holder, shared.get());
}

}  // namespace

boost::shared_ptr<Kep_RequestProcessorUnit> Kep_RequestProcessorUnit::createRPUSP(
    boost::shared_ptr<Kep_ResultQ> resultQ, boost::shared_ptr<Kep_RequestQPolicy> policy,
    boost::shared_ptr<Kep_OutputMgr> outputMgr) {
  boost::shared_ptr<Kep_RequestProcessorUnit> unit(
      new Kep_RequestProcessorUnit(resultQ, policy, outputMgr));
  // A queue that no worker will ever serve must not take requests.
  if (!unit->anyWorkerStarted()) unit.reset();
  return unit;
}

Kep_RequestProcessorUnit::Kep_RequestProcessorUnit(boost::shared_ptr<Kep_ResultQ> resultQ,
                                                   boost::shared_ptr<Kep_RequestQPolicy> policy,
                                                   boost::shared_ptr<Kep_OutputMgr> outputMgr)
    : mExitSema(new Threads::Sema(nullptr, 1)),
      mExitCounterMutex(new Threads::Mutex("Kep_RequestProcessorUnit ExitCounterMutex", true)),
      mExitCounter(0),
      mWorkersStarted(0),
      mStartupDone(false),
      mLiveWorkers(0),
      mShuttingDown(false),
      mShutDown(false),
      mPolicySP(policy),
      mResultQSP(resultQ),
      mWorkerActivity(0),
      mOutputMgrSP(outputMgr),
      mStats(new Kep_QueueStats(policy ? policy->getThreadPoolSize() : 0)) {
  mExitCounterMutex->SetRank(Threads::kRankExitCounter);
  try {
    startup();
  } catch (...) {
    // Startup failed midway (memory): the workers it did start are all
    // there will be, so the last of them to end can signal shutdown.
    finishCountingWorkers();
    shutdown();
    throw;
  }
}

Kep_RequestProcessorUnit::~Kep_RequestProcessorUnit() {
  if (tWorkerOf == this) tUnitDestroyed = true;
  shutdown();
}

bool Kep_RequestProcessorUnit::startup() {
  if (!mPolicySP) return false;
  if (mPolicySP->getQType() == kRequestQTypeLIFO) {
    mRequestQSP.reset(new Kep_RequestQLIFO());
  } else {
    mRequestQSP.reset(new Kep_RequestQFIFO());
  }
  mSlots.reset(new Kep_WorkerSlots(mPolicySP->getThreadPoolSize(), *mRequestQSP));
  // One worker per slot; a slot counts its worker busy from before the
  // thread starts.
  mThreads.reserve(mSlots->Count());
  for (size_t index = 0; index < mSlots->Count(); ++index) {
    Kep_WorkerSlot& slot = (*mSlots)[index];
    std::unique_ptr<Threads::ThreadPtr> thread(new Threads::ThreadPtr());
    // Counted live before it runs: a worker may end before Create returns.
    mLiveWorkers.fetch_add(1);
    *thread = createThread(kThreadName, slot);
    if (thread->IsNull()) {
      // No worker will ever take this slot's counts back.
      mLiveWorkers.fetch_sub(1);
      slot.MarkUnused();
    } else {
      Threads::MutexTenure lock(*mExitCounterMutex, nullptr);
      ++mWorkersStarted;
    }
    mThreads.push_back(std::move(thread));
  }
  finishCountingWorkers();
  return mThreads.size() == mSlots->Count();
}

void Kep_RequestProcessorUnit::finishCountingWorkers() {
  bool allExited;
  {
    Threads::MutexTenure lock(*mExitCounterMutex, nullptr);
    if (mStartupDone) return;
    mStartupDone = true;
    allExited = allWorkersExited();
  }
  if (allExited) mExitSema->Increment(nullptr, 1);
}

Threads::ThreadPtr Kep_RequestProcessorUnit::createThread(const char* name, Kep_WorkerSlot& slot) {
  try {
    Threads::CreateOptions options;
    if (mPolicySP) options.priority = PriorityCode(mPolicySP->getPriority());
    Kep_RPUThread body(this, &slot, options);
    return Threads::ThreadControl::Create(body, name, Threads::ThreadControl::kJoinable);
  } catch (...) {
    return Threads::kNullThreadPtr;
  }
}

void Kep_RequestProcessorUnit::threadBody(Kep_WorkerSlot& slot) {
  tWorkerOf = this;
  const Kep_WorkerStatsScope stats(mStats);
  if (mRequestQSP && mResultQSP) {
    try {
      serveUntilShutdown(slot);
    } catch (...) {
      // Whatever host code threw ends this worker; the pool serves on.
    }
    if (tUnitDestroyed) return;
  }
  threadExited(slot);
}

void Kep_RequestProcessorUnit::serveUntilShutdown(Kep_WorkerSlot& slot) {
  // Each request gets its own copy, which may outlive the call; copied from
  // this worker's pointer, it writes no line the other workers write.
  const boost::shared_ptr<Kep_ResultQ> resultQ = OwnCountOf(mResultQSP);
  // The unit's log stays as it was made, so the worker looks at it once.
  const bool logs = static_cast<bool>(mOutputMgrSP);
  boost::shared_ptr<Kep_Request> request;
  // What a finished request's run took next; empty between runs.
  boost::shared_ptr<Kep_Request> next;
  for (;;) {
    if (!request && !takeAfterPaying(slot, request)) {
      slot.MarkWaiting();
      mRequestQSP->Decrement();
      // Busy before the take: a request is counted waiting or running throughout.
      slot.MarkBusy();
      if (mShuttingDown.load()) return;
      // Taken and listed as processing in one step: a cancel that lands
      // meanwhile finds the request in one list or the other.
      if (!mSlots->TakeNext(slot, request) || !request) continue;
    }
    runRequest(request, slot, resultQ, logs, next);
    // The request's own destructor may end this unit, as its code may; a next
    // request it took then goes unrun, as the ones still waiting do.
    request.reset();
    if (tUnitDestroyed) return;
    request.swap(next);
    if (request) slot.MarkFinished();
  }
}

bool Kep_RequestProcessorUnit::takeAfterPaying(Kep_WorkerSlot& slot,
                                               boost::shared_ptr<Kep_Request>& request) {
  // A unit paid may have been raised for a request that came meanwhile: the
  // list is looked at once more before the worker waits.
  if (mShuttingDown.load() || !mSlots->PayAndTakeNext(slot, mShuttingDown, request)) return false;
  slot.MarkFinished();
  return true;
}

__attribute__((always_inline)) inline void Kep_RequestProcessorUnit::runRequest(
    const boost::shared_ptr<Kep_Request>& request, Kep_WorkerSlot& slot,
    const boost::shared_ptr<Kep_ResultQ>& resultQ, bool logs,
    boost::shared_ptr<Kep_Request>& next) {
  Kep_RequestOutcome outcome(*request);
  try {
    // Taken after shutdown began: a cancel of everything may already have
    // passed both lists. The mark is host code, so it is made where a throw
    // unlists the request.
    if (mShuttingDown.load()) request->setCanceled(true);
    if (logs) logRequestLine(kAcquiredLine, *request);
    if (request->isCanceled()) {
      mSlots->Unlist(slot);
      answerCanceled(*request);
      outcome.Canceled();
      return;
    }
    if (logs) logRequestLine(kProcessingLine, *request);
    request->process(resultQ);
    outcome.Processed();
    if (tUnitDestroyed) return;
    // The finished line asks the request for its fields, which may throw too.
    finishAndTakeNext(*request, slot, logs, next);
  } catch (...) {
    if (!tUnitDestroyed) mSlots->Unlist(slot);
    throw;
  }
}

void Kep_RequestProcessorUnit::finishAndTakeNext(const Kep_Request& request, Kep_WorkerSlot& slot,
                                                 bool logs, boost::shared_ptr<Kep_Request>& next) {
  const auto unlistAndTakeNext = [&] {
    if (mShuttingDown.load()) {
      mSlots->Unlist(slot);
    } else {
      mSlots->UnlistAndTakeNext(slot, next);
    }
  };
  if (!logs) {
    unlistAndTakeNext();
    return;
  }
  // The line's fields are read first: what they call may throw, and nothing
  // may throw while `next` is taken but not yet run.
  const long id = request.getRequestID().value();
  const char* const name = request.name().c_str();
  unlistAndTakeNext();
  LogFormatted(mOutputMgrSP, kFinishedLine, id, name);
}

bool Kep_RequestProcessorUnit::anyWorkerStarted() {
  Threads::MutexTenure lock(*mExitCounterMutex, nullptr);
  return mWorkersStarted > 0;
}

void Kep_RequestProcessorUnit::answerCanceled(Kep_Request& request) {
  logRequestLine(kCanceledLine, request);
  mResultQSP->Push(request.makeCanceledResult());
}

void Kep_RequestProcessorUnit::answerWaitingAsCanceled() {
  if (!mRequestQSP || !mResultQSP) return;
  // Busy until the answers are queued, so the engine is not idle before.
  incThreadsActive();
  boost::shared_ptr<Kep_Request> request;
  while (mRequestQSP->GetNext(request)) {
    if (request) {
      try {
        logRequestLine(kAcquiredLine, *request);
        request->setCanceled(true);
        mStats->CountCanceledWithoutWorker(*request);
        answerCanceled(*request);
      } catch (...) {
        // A failing answer (its callback, memory) must not strand the rest.
      }
    }
    request.reset();
    if (tUnitDestroyed) return;
  }
  decThreadsActive();
}

void Kep_RequestProcessorUnit::threadExited(Kep_WorkerSlot& slot) {
  // The last worker to go answers what waits, unless shutdown stops the pool:
  // its waiting requests stay as they are.
  if (mLiveWorkers.fetch_sub(1) == 1 && !mShuttingDown.load()) {
    answerWaitingAsCanceled();
    if (tUnitDestroyed) return;
  }
  slot.MarkWaiting();
  bool allExited;
  {
    Threads::MutexTenure lock(*mExitCounterMutex, nullptr);
    ++mExitCounter;
    allExited = allWorkersExited();
  }
  // The last touch of the unit by this worker; shutdown also joins it.
  if (allExited) mExitSema->Increment(nullptr, 1);
}

bool Kep_RequestProcessorUnit::allWorkersExited() const {
  return mStartupDone && mWorkersStarted > 0 && mExitCounter == mWorkersStarted;
}

void Kep_RequestProcessorUnit::stopTakingWork() { mShuttingDown.store(true); }

void Kep_RequestProcessorUnit::shutdown() {
  if (mShutDown) return;
  mShutDown = true;
  stopTakingWork();
  if (mRequestQSP) mRequestQSP->Increment(mThreads.size());
  bool anyWorker;
  {
    Threads::MutexTenure lock(*mExitCounterMutex, nullptr);
    anyWorker = mWorkersStarted > 0;
  }
  // A worker whose own request shuts its unit down cannot wait for itself.
  const bool onOwnWorker = tWorkerOf == this;
  if (anyWorker && !onOwnWorker) mExitSema->Decrement(nullptr, Threads::kInfinite);
  for (const std::unique_ptr<Threads::ThreadPtr>& thread : mThreads) thread->Join();
  while (!mThreads.empty()) {
    const bool hadWorker = !mThreads.back()->IsNull();
    mThreads.pop_back();
    Threads::MutexTenure lock(*mExitCounterMutex, nullptr);
    if (hadWorker && mExitCounter > 0) --mExitCounter;
  }
}

Kep_RequestID Kep_RequestProcessorUnit::sendRequest(boost::shared_ptr<Kep_Request> request,
                                                    Kep_RequestQPolicyHandle) {
  return sendRequest(request);
}

Kep_RequestID Kep_RequestProcessorUnit::queueMeasured(
    Kep_Request& sent, const boost::shared_ptr<Kep_Request>& request) {
  return queueChecked<true>(sent, request);
}

Kep_RequestID Kep_RequestProcessorUnit::sendRequest(const boost::shared_ptr<Kep_Request>& request) {
  try {
    return queueRequest(request);
  } catch (...) {
    return Kep_RequestID(Kep_RequestID::Error);
  }
}

void Kep_RequestProcessorUnit::cancelRequest(Kep_RequestID id) {
  if (mSlots) mSlots->Cancel(id);
}

void Kep_RequestProcessorUnit::cancelAllRequests() {
  // The dropped requests are released after the lists' lock.
  if (mSlots) mStats->CountDiscarded(mSlots->CancelAll(mResultQSP));
}

bool Kep_RequestProcessorUnit::isIdle() {
  // The activity words are read one at a time, so one worker may finish and
  // another start between two reads. Every finish moves the turns to wait:
  // two equal sums around an empty queue, the first with nobody busy, mean
  // that nobody was busy while the queue was read empty.
  const uint64_t before = activity();
  if (static_cast<uint32_t>(before) != 0 || numQueuedRequests() != 0) return false;
  return activity() == before;
}

long Kep_RequestProcessorUnit::numQueuedRequests() {
  return mRequestQSP ? mRequestQSP->GetSize() : 0;
}

boost::shared_ptr<Kep_RequestQPolicy> Kep_RequestProcessorUnit::getPolicy() { return mPolicySP; }

std::string Kep_RequestProcessorUnit::audit() const {
  // Both lists in one look: each request shows in exactly one of them.
  std::string waiting;
  std::string running;
  if (mSlots) mSlots->Audit(waiting, running);
  std::string text;
  if (mRequestQSP) {
    text += "Pending Requests\n--------------------\n";
    text += waiting;
    text += "\n";
  }
  text += "Currently Processing\n--------------------\n";
  text += running;
  return text;
}

Kep_QueueStatistics Kep_RequestProcessorUnit::statistics() {
  return mStats->Figures(mPolicySP.get(), numQueuedRequests(), mSlots ? mSlots->Running() : 0);
}

uint64_t Kep_RequestProcessorUnit::activity() const {
  return mWorkerActivity.load() + (mSlots ? mSlots->Activity() : 0);
}

void Kep_RequestProcessorUnit::incThreadsActive() { mWorkerActivity.fetch_add(1); }

void Kep_RequestProcessorUnit::decThreadsActive() {
  // One fewer busy thread and one more finish, in one operation.
  mWorkerActivity.fetch_add(Kep_WorkerSlot::kTurnedToWait - 1);
}

uint64_t Kep_RequestProcessorUnit::progressMark() const {
  return activity() / Kep_WorkerSlot::kTurnedToWait;
}

void Kep_RequestProcessorUnit::logRequestLine(const char* format, const Kep_Request& request) {
  if (!mOutputMgrSP) return;
  LogFormatted(mOutputMgrSP, format, request.getRequestID().value(), request.name().c_str());
}
