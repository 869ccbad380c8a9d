/*
 * Hands pushed results to the host, with one thread delivering at a time. Push adds to the inner
 * queue and then calls the host's callback; a delivery takes the turn, picks the oldest result or
 * the one with a given identifier, and passes it to the step in the header. That step consults the
 * cancel list kept here, which has its own mutex and an atomic copy of its size.
 */
#include "kep/result_queue.h"

#include <utility>

#include "diagnostics/log_line.h"
#include "kep/result.h"
#include "requests/request_id_counter.h"
#include "results/delivery_stats.h"
#include "results/result_queue_step.h"
#include "results/thread_safe_result_queue.h"
#include "threads/mutex.h"

namespace {

const char* FinalOrPartial(bool finalResult) { return finalResult ? "final" : "partial"; }
const char* FinalOrNotFinal(bool finalResult) { return finalResult ? "final" : "not-final"; }

}  // namespace

Kep_ResultQ::Kep_ResultQ(boost::shared_ptr<boost::function<void()> > resultsAvailableCB,
                         boost::shared_ptr<Kep_OutputMgr> outputMgr)
    : mResultsAvailableCBSP(resultsAvailableCB),
      mResultQImpl(new Kep_ThreadSafeResultQImpl()),
      mCancelMutex(new Threads::Mutex("Kep_ResultQ Cancel Mutex", true)),
      mCancelListSize(0),
      mOutputMgrSP(outputMgr),
      mDeliveryStats(new Kep_DeliveryStats()) {
  mCancelMutex->SetRank(Threads::kRankResultCancelList);
}

// Out of line, where both owned types are complete.
Kep_ResultQ::~Kep_ResultQ() = default;

void Kep_ResultQ::Push(const boost::shared_ptr<Kep_Result>& result) {
  Push(boost::shared_ptr<Kep_Result>(result));
}

void Kep_ResultQ::Push(boost::shared_ptr<Kep_Result>&& result) {
  mResultQImpl->Push(std::move(result));
  // Called once the result is queued and the list's mutex released, so the callback may itself ask
  // for the size or deliver.
  if (mResultsAvailableCBSP) (*mResultsAvailableCBSP)();
}

int Kep_ResultQ::GetSize() { return mResultQImpl->GetSize(); }

bool Kep_ResultQ::postCancel(Kep_RequestID id) {
  Threads::MutexTenure lock(*mCancelMutex, nullptr);
  // Cancelling the same identifier again replaces the position with the newer one.
  mCancelList[id] = Kep_RequestIDCounter().Position();
  // Stored under the mutex, so the copy follows the list's changes in order; the release pairs
  // with the acquire load in deliverCandidate.
  mCancelListSize.store(mCancelList.size(), std::memory_order_release);
  LogFormatted(mOutputMgrSP, "KEP: RESULTQ: RequestID [ID: %ld] inserted on cancel list ",
               id.value());
  return true;
}

bool Kep_ResultQ::deliverNext(Kep_RequestID id) { return deliverStep(id); }

bool Kep_ResultQ::deliverNamed(const Kep_RequestID& id) {
  DeliveryTurn turn(*mResultQImpl);
  if (!turn.held()) return false;
  if (mResultQImpl->GetSize() == 0) return turn.end();
  boost::shared_ptr<Kep_Result> found;
  mResultQImpl->FindByRequestID(id, found);
  // Not marked as head even when the match is the oldest: disposal then goes through Remove, which
  // tries the head first.
  return deliverCandidate(turn, Candidate{found, false});
}

boost::shared_ptr<Kep_Result> Kep_ResultQ::dropIfCanceled(const Candidate candidate,
                                                          const Kep_RequestID& id) {
  // Held until dispose has returned, which may lock the result list's mutex, so the cancel list
  // must rank below the result list.
  Threads::MutexTenure lock(*mCancelMutex, nullptr);
  const CancelList::iterator listed = mCancelList.find(id);
  if (listed == mCancelList.end() || isIssuedSince(id, listed->second)) {
    return boost::shared_ptr<Kep_Result>();
  }
  const bool finalResult = candidate.result->isFinalResult();
  LogFormatted(mOutputMgrSP, "KEP: RESULTQ: Result [ID: %ld(%s)] dropped, found on cancel list",
               id.value(), FinalOrPartial(finalResult));
  // A partial result keeps the entry, because later results of the same request must be dropped
  // too.
  if (finalResult) {
    mCancelList.erase(listed);
    mCancelListSize.store(mCancelList.size(), std::memory_order_release);
    LogFormatted(mOutputMgrSP,
                 "KEP: RESULTQ: RequestID [ID: %ld] removed from cancel list(size: %ld)",
                 id.value(), static_cast<long>(mCancelList.size()));
  }
  mDeliveryStats->CountDropped();
  return dispose(candidate);
}

// Tells a reused 32-bit identifier from the cancelled one. If NextPositionOf gives 5000, a counter
// at 4999 leaves the cancel in force, while at 5000 the result may belong to a newer request and
// is delivered.
bool Kep_ResultQ::isIssuedSince(const Kep_RequestID& id, uint64_t position) {
  const Threads::WrappingCounter& counter = Kep_RequestIDCounter();
  return counter.Position() >=
         Threads::WrappingCounter::NextPositionOf(static_cast<uint32_t>(id.value()), position);
}

void Kep_ResultQ::logStep(const Kep_Result& result, const Kep_RequestID& id, const char* outcome) {
  LogFormatted(mOutputMgrSP, "KEP: RESULTQ: Result [ID: %ld(%s)] %s", id.value(),
               FinalOrNotFinal(result.isFinalResult()), outcome);
}

Kep_ResultStatistics Kep_ResultQ::statistics() { return mDeliveryStats->Figures(GetSize()); }
