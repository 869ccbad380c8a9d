// The result queue's delivery step, inline: Kep::deliverNext runs it in its
// own frame, and the result queue's own deliverNext and its delivery by
// identifier share it. Belongs to Kep_ResultQ; the thread that holds the
// delivery turn runs it (see kep/result_queue.h).
#ifndef KEP_SRC_RESULTS_RESULT_QUEUE_STEP_H_
#define KEP_SRC_RESULTS_RESULT_QUEUE_STEP_H_

#include <atomic>

#include <boost/shared_ptr.hpp>

#include "kep/request_id.h"
#include "kep/result.h"
#include "kep/result_queue.h"
#include "results/delivery_stats.h"
#include "results/thread_safe_result_queue.h"

// Taken at the start of a delivery step and given back on every way out of
// it, also when the step raises. Only the step that holds it sees it, so its
// flag stays in a register: the helpers that run out of line never get it.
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

 private:
  Kep_ThreadSafeResultQImpl& mResults;
  bool mHeld;
};

// Inline: the delivery of the oldest result disposes of it here.
inline boost::shared_ptr<Kep_Result> Kep_ResultQ::dispose(const Candidate candidate) {
  boost::shared_ptr<Kep_Result> removed(candidate.isHead ? mResultQImpl->TakeHead()
                                                         : candidate.result);
  if (!candidate.isHead) mResultQImpl->Remove(removed);
  if (removed) removed->setFinished();
  return removed;
}

// Inline into both callers: out of line, its call and frame cost a delivery
// as much as half of what the step itself does. Each way out that disposes
// of the candidate gives the turn back before it releases what it removed:
// the release may run host code.
__attribute__((always_inline)) inline bool Kep_ResultQ::deliverCandidate(
    DeliveryTurn& turn, const Candidate candidate) {
  const Kep_RequestID resultID =
      candidate.result ? candidate.result->getRequestID() : Kep_RequestID(Kep_RequestID::Null);
  if (!resultID.isValid()) {
    mDeliveryStats->CountDropped();
    const boost::shared_ptr<Kep_Result> discarded(dispose(candidate));
    return turn.end();
  }
  // Most deliveries happen while nothing is canceled: no lock and no look-up
  // for them. A cancel that returned before this call began is seen here.
  if (mCancelListSize.load(std::memory_order_acquire) != 0) {
    const boost::shared_ptr<Kep_Result> dropped(dropIfCanceled(candidate, resultID));
    if (dropped) return turn.end();
  }
  if (candidate.result->deliverNext()) {
    if (mOutputMgrSP) logStep(*candidate.result, resultID, "processed subresult");
    // This one stays queued.
    turn.end();
    return true;
  }
  mDeliveryStats->CountDelivered();
  const boost::shared_ptr<Kep_Result> delivered(dispose(candidate));
  const bool waiting = turn.end();
  if (mOutputMgrSP) logStep(*delivered, resultID, "finished processing");
  return waiting;
}

// Every delivery without an identifier passes here. This and deliverStep are
// always inline, so that the facade's call runs the step in its own frame.
__attribute__((always_inline)) inline bool Kep_ResultQ::deliverOldest() {
  DeliveryTurn turn(*mResultQImpl);
  if (!turn.held()) return false;
  if (!mResultQImpl->HasOldest()) return turn.end();
  return deliverCandidate(turn, Candidate{mResultQImpl->Oldest(), true});
}

__attribute__((always_inline)) inline bool Kep_ResultQ::deliverStep(const Kep_RequestID& id) {
  return id.isValid() ? deliverNamed(id) : deliverOldest();
}

#endif  // KEP_SRC_RESULTS_RESULT_QUEUE_STEP_H_
