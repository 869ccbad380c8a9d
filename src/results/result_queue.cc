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
// it, also when the step raises. A result it removes stays alive in it until
// the turn goes, after every lock of the step: the result's release may run
// host code.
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
  // Answers whether any result waits once the turn is given back.
  bool end() {
    mHeld = false;
    return mResults.EndDeliveryTurn();
  }
  // Removes every queued element holding the candidate's object and marks
  // its receiver finished.
  void dispose(const Candidate& candidate) {
    if (candidate.isHead) {
      mResults.RemoveHead(mRemoved);
    } else {
      mRemoved = candidate.result;
      mResults.Remove(mRemoved);
    }
    if (mRemoved) mRemoved->setFinished();
  }
  // What dispose took out; empty before.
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

// Inline into both callers: out of line, its call and frame cost a delivery
// as much as half of what the step itself does.
__attribute__((always_inline)) inline bool Kep_ResultQ::deliverCandidate(
    DeliveryTurn& turn, const Candidate& candidate) {
  const Kep_RequestID resultID =
      candidate.result ? candidate.result->getRequestID() : Kep_RequestID(Kep_RequestID::Null);
  if (!resultID.isValid()) {
    mDeliveryStats->CountDropped();
    return dispose(turn, candidate);
  }
  // Most deliveries happen while nothing is canceled: no lock and no look-up
  // for them. A cancel that returned before this call began is seen here.
  if (mCancelListSize.load(std::memory_order_acquire) != 0 &&
      dropIfCanceled(turn, candidate, resultID)) {
    return turn.end();
  }
  return runDeliveryStep(turn, candidate, resultID);
}

// Inline into its one caller: every delivery passes here.
inline bool Kep_ResultQ::runDeliveryStep(DeliveryTurn& turn, const Candidate& candidate,
                                         const Kep_RequestID& id) {
  if (candidate.result->deliverNext()) {
    if (mOutputMgrSP) logStep(*candidate.result, id, "processed subresult");
    // This one stays queued.
    turn.end();
    return true;
  }
  mDeliveryStats->CountDelivered();
  const bool waiting = dispose(turn, candidate);
  if (mOutputMgrSP) logStep(*turn.removed(), id, "finished processing");
  return waiting;
}

bool Kep_ResultQ::deliverNext(Kep_RequestID id) { return deliverStep(id); }

bool Kep_ResultQ::deliverStep(const Kep_RequestID& id) {
  DeliveryTurn turn(*mResultQImpl);
  if (!turn.held()) return false;
  if (id.isValid()) return deliverNamed(turn, id);
  const boost::shared_ptr<Kep_Result>* head = mResultQImpl->Head();
  if (head == nullptr) return turn.end();
  return deliverCandidate(turn, Candidate{*head, true});
}

bool Kep_ResultQ::deliverNamed(DeliveryTurn& turn, const Kep_RequestID& id) {
  if (mResultQImpl->GetSize() == 0) return turn.end();
  boost::shared_ptr<Kep_Result> found;
  mResultQImpl->FindByRequestID(id, found);
  return deliverCandidate(turn, Candidate{found, false});
}

bool Kep_ResultQ::dropIfCanceled(DeliveryTurn& turn, const Candidate& candidate,
                                 const Kep_RequestID& id) {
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
  turn.dispose(candidate);
  return true;
}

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

bool Kep_ResultQ::dispose(DeliveryTurn& turn, const Candidate& candidate) {
  turn.dispose(candidate);
  return turn.end();
}
