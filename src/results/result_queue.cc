#include "kep/result_queue.h"

#include <utility>

#include "diagnostics/log_line.h"
#include "kep/result.h"
#include "requests/request_id_counter.h"
#include "results/delivery_stats.h"
#include "results/thread_safe_result_queue.h"
#include "threads/mutex.h"

namespace {

const char* FinalOrPartial(bool finalResult) { return finalResult ? "final" : "partial"; }
const char* FinalOrNotFinal(bool finalResult) { return finalResult ? "final" : "not-final"; }

}  // namespace

// Taken at the start of a delivery step and given back on every way out of
// it, with the step's removal where there is one, also when the step raises.
// A result it removes stays alive in it until the turn goes, after every lock
// of the step: the result's release may run host code.
class Kep_ResultQ::DeliveryTurn {
 public:
  explicit DeliveryTurn(Kep_ThreadSafeResultQImpl& results)
      : mResults(results), mHeld(results.BeginDeliveryTurn()) {}
  ~DeliveryTurn() {
    if (mHeld) mResults.EndDeliveryTurn();
  }
  DeliveryTurn(const DeliveryTurn&) = delete;
  DeliveryTurn& operator=(const DeliveryTurn&) = delete;

  bool held() const { return mHeld; }
  // Each answers how many results wait once the turn is given back.
  int end() {
    mHeld = false;
    return mResults.EndDeliveryTurn();
  }
  int removeAndEnd(const Candidate& candidate) {
    int remaining;
    if (candidate.isHead) {
      remaining = mResults.RemoveHead(mRemoved, true);
    } else {
      mRemoved = candidate.result;
      remaining = mResults.Remove(mRemoved, true);
    }
    mHeld = false;
    return remaining;
  }
  // What removeAndEnd took out; empty before.
  const boost::shared_ptr<Kep_Result>& removed() const { return mRemoved; }

 private:
  Kep_ThreadSafeResultQImpl& mResults;
  bool mHeld;
  boost::shared_ptr<Kep_Result> mRemoved;
};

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
  if (mResultsAvailableCBSP) (*mResultsAvailableCBSP)();
}

int Kep_ResultQ::GetSize() { return mResultQImpl->GetSize(); }

bool Kep_ResultQ::postCancel(Kep_RequestID id) {
  Threads::MutexTenure lock(*mCancelMutex, nullptr);
  mCancelList[id] = Kep_RequestIDCounter().Position();
  mCancelListSize.store(mCancelList.size(), std::memory_order_release);
  LogFormatted(mOutputMgrSP, "KEP: RESULTQ: RequestID [ID: %ld] inserted on cancel list ",
               id.value());
  return true;
}

bool Kep_ResultQ::deliverNext(Kep_RequestID id) {
  DeliveryTurn turn(*mResultQImpl);
  if (!turn.held()) return false;
  if (id.isValid()) return deliverNamed(turn, id) > 0;
  const boost::shared_ptr<Kep_Result>* head = mResultQImpl->Head();
  if (head == nullptr) return turn.end() > 0;
  return deliverCandidate(turn, Candidate{*head, true}) > 0;
}

int Kep_ResultQ::deliverNamed(DeliveryTurn& turn, const Kep_RequestID& id) {
  if (mResultQImpl->GetSize() == 0) return turn.end();
  boost::shared_ptr<Kep_Result> found;
  mResultQImpl->FindByRequestID(id, found);
  return deliverCandidate(turn, Candidate{found, false});
}

int Kep_ResultQ::deliverCandidate(DeliveryTurn& turn, const Candidate& candidate) {
  const Kep_RequestID resultID =
      candidate.result ? candidate.result->getRequestID() : Kep_RequestID(Kep_RequestID::Null);
  if (!resultID.isValid()) {
    mDeliveryStats->CountDropped();
    return dispose(turn, candidate);
  }
  int remaining;
  // Most deliveries happen while nothing is canceled: no lock and no look-up
  // for them. A cancel that returned before this call began is seen here.
  if (mCancelListSize.load(std::memory_order_acquire) != 0 &&
      dropIfCanceled(turn, candidate, resultID, remaining)) {
    return remaining;
  }
  return runDeliveryStep(turn, candidate, resultID);
}

bool Kep_ResultQ::dropIfCanceled(DeliveryTurn& turn, const Candidate& candidate,
                                 const Kep_RequestID& id, int& remaining) {
  Threads::MutexTenure lock(*mCancelMutex, nullptr);
  const CancelList::iterator listed = mCancelList.find(id);
  if (listed == mCancelList.end() || isIssuedSince(id, listed->second)) return false;
  const bool finalResult = candidate.result->isFinalResult();
  LogFormatted(mOutputMgrSP, "KEP: RESULTQ: Result [ID: %ld(%s)] dropped, found on cancel list",
               id.value(), FinalOrPartial(finalResult));
  if (finalResult) {
    mCancelList.erase(listed);
    mCancelListSize.store(mCancelList.size(), std::memory_order_release);
    LogFormatted(mOutputMgrSP,
                 "KEP: RESULTQ: RequestID [ID: %ld] removed from cancel list(size: %ld)",
                 id.value(), static_cast<long>(mCancelList.size()));
  }
  mDeliveryStats->CountDropped();
  remaining = dispose(turn, candidate);
  return true;
}

bool Kep_ResultQ::isIssuedSince(const Kep_RequestID& id, uint64_t position) {
  const Threads::WrappingCounter& counter = Kep_RequestIDCounter();
  return counter.Position() >=
         Threads::WrappingCounter::NextPositionOf(static_cast<uint32_t>(id.value()), position);
}

int Kep_ResultQ::runDeliveryStep(DeliveryTurn& turn, const Candidate& candidate,
                                 const Kep_RequestID& id) {
  if (candidate.result->deliverNext()) {
    if (mOutputMgrSP) {
      LogFormatted(mOutputMgrSP, "KEP: RESULTQ: Result [ID: %ld(%s)] processed subresult",
                   id.value(), FinalOrNotFinal(candidate.result->isFinalResult()));
    }
    // This one stays queued.
    turn.end();
    return 1;
  }
  mDeliveryStats->CountDelivered();
  const int remaining = dispose(turn, candidate);
  if (mOutputMgrSP) {
    LogFormatted(mOutputMgrSP, "KEP: RESULTQ: Result [ID: %ld(%s)] finished processing", id.value(),
                 FinalOrNotFinal(turn.removed()->isFinalResult()));
  }
  return remaining;
}

Kep_ResultStatistics Kep_ResultQ::statistics() { return mDeliveryStats->Figures(GetSize()); }

int Kep_ResultQ::dispose(DeliveryTurn& turn, const Candidate& candidate) {
  const int remaining = turn.removeAndEnd(candidate);
  if (turn.removed()) turn.removed()->setFinished();
  return remaining;
}
