#include "kep/result_queue.h"

#include "diagnostics/log_line.h"
#include "kep/result.h"
#include "results/thread_safe_result_queue.h"
#include "threads/mutex.h"

namespace {

const char* FinalOrPartial(bool finalResult) { return finalResult ? "final" : "partial"; }
const char* FinalOrNotFinal(bool finalResult) { return finalResult ? "final" : "not-final"; }

}  // namespace

Kep_ResultQ::Kep_ResultQ(boost::shared_ptr<boost::function<void()> > resultsAvailableCB,
                         boost::shared_ptr<Kep_OutputMgr> outputMgr)
    : mResultsAvailableCBSP(resultsAvailableCB),
      mResultQImpl(nullptr),
      mCancelMutex(nullptr),
      mOutputMgrSP(outputMgr) {
  mResultQImpl = new Kep_ThreadSafeResultQImpl();
  try {
    mCancelMutex = new Threads::Mutex("Kep_ResultQ Cancel Mutex", true);
  } catch (...) {
    delete mResultQImpl;
    throw;
  }
}

Kep_ResultQ::~Kep_ResultQ() {
  delete mResultQImpl;
  delete mCancelMutex;
}

void Kep_ResultQ::Push(const boost::shared_ptr<Kep_Result>& result) {
  mResultQImpl->Push(result);
  if (mResultsAvailableCBSP) (*mResultsAvailableCBSP)();
}

int Kep_ResultQ::GetSize() { return mResultQImpl->GetSize(); }

bool Kep_ResultQ::postCancel(Kep_RequestID id) {
  Threads::MutexTenure lock(*mCancelMutex, nullptr);
  mCancelList += id;
  LogFormatted(mOutputMgrSP, "KEP: RESULTQ: RequestID [ID: %ld] inserted on cancel list ",
               id.value());
  return true;
}

bool Kep_ResultQ::deliverNext(Kep_RequestID id) {
  if (mResultQImpl->GetSize() > 0) {
    boost::shared_ptr<Kep_Result> candidate;
    if (!id.isValid()) {
      candidate = mResultQImpl->Front();
    } else {
      mResultQImpl->FindByRequestID(id, candidate);
    }
    const Kep_RequestID resultID =
        candidate ? candidate->getRequestID() : Kep_RequestID(Kep_RequestID::Null);
    if (!resultID.isValid()) {
      disposeResult(candidate);
    } else if (!dropIfCanceled(candidate, resultID)) {
      runDeliveryStep(candidate, resultID);
    }
  }
  return mResultQImpl->GetSize() > 0;
}

bool Kep_ResultQ::dropIfCanceled(const boost::shared_ptr<Kep_Result>& candidate,
                                 const Kep_RequestID& id) {
  Threads::MutexTenure lock(*mCancelMutex, nullptr);
  const Kep_RequestIDList::iterator listed = mCancelList.find(id);
  if (listed == mCancelList.end()) return false;
  const bool finalResult = candidate->isFinalResult();
  LogFormatted(mOutputMgrSP, "KEP: RESULTQ: Result [ID: %ld(%s)] dropped, found on cancel list",
               id.value(), FinalOrPartial(finalResult));
  if (finalResult) {
    mCancelList.erase(listed);
    LogFormatted(mOutputMgrSP,
                 "KEP: RESULTQ: RequestID [ID: %ld] removed from cancel list(size: %ld)",
                 id.value(), static_cast<long>(mCancelList.size()));
  }
  disposeResult(candidate);
  return true;
}

void Kep_ResultQ::runDeliveryStep(const boost::shared_ptr<Kep_Result>& candidate,
                                  const Kep_RequestID& id) {
  if (!candidate->deliverNext()) {
    disposeResult(candidate);
    LogFormatted(mOutputMgrSP, "KEP: RESULTQ: Result [ID: %ld(%s)] finished processing",
                 id.value(), FinalOrNotFinal(candidate->isFinalResult()));
  } else {
    LogFormatted(mOutputMgrSP, "KEP: RESULTQ: Result [ID: %ld(%s)] processed subresult",
                 id.value(), FinalOrNotFinal(candidate->isFinalResult()));
  }
}

void Kep_ResultQ::disposeResult(boost::shared_ptr<Kep_Result> result) {
  mResultQImpl->Remove(result);
  if (result) result->setFinished();
}
