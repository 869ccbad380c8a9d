/*
 * Ties results to their receiver: a result shares ownership of it and answers its request
 * identifier as its own, and the receiver cancels that request through the engine until it is
 * finished.
 */
#include "kep/result.h"

#include <utility>

#include "kep/engine.h"

// Narrowing to 32 bits loses nothing of a fresh identifier, which the counter makes as a 32-bit
// word.
Kep_ResultsCB::Kep_ResultsCB(Kep_RequestID id)
    : mRequestIDValue(static_cast<int32_t>(id.value())), mFinished(false) {}

Kep_ResultsCB::Kep_ResultsCB(const Kep_ResultsCB& other)
    : mRequestIDValue(other.mRequestIDValue), mFinished(other.mFinished.load()) {}

Kep_ResultsCB::~Kep_ResultsCB() = default;

bool Kep_ResultsCB::cancelRequest() {
  // A finished receiver answers false without asking the engine.
  if (mFinished.load(std::memory_order_acquire)) return false;
  return Kep::cancelRequest(getRequestID());
}

bool Kep_ResultsCB::isFinished() const { return mFinished.load(std::memory_order_acquire); }

Kep_Result::Kep_Result(boost::shared_ptr<Kep_ResultsCB> resultsCB, bool finalResult)
    : mFinalResult(finalResult), mResultsCBSP(std::move(resultsCB)), mQueuedPlaces(0) {}

// A copy is a new object that no queue holds yet.
Kep_Result::Kep_Result(const Kep_Result& other)
    : mFinalResult(other.mFinalResult), mResultsCBSP(other.mResultsCBSP), mQueuedPlaces(0) {}

// `mQueuedPlaces` keeps its value: assignment changes what this object says, not which queues hold
// it.
Kep_Result& Kep_Result::operator=(const Kep_Result& other) {
  mFinalResult = other.mFinalResult;
  mResultsCBSP = other.mResultsCBSP;
  return *this;
}

Kep_Result::~Kep_Result() = default;

Kep_RequestID Kep_Result::getRequestID() const {
  return mResultsCBSP ? mResultsCBSP->getRequestID() : Kep_RequestID(Kep_RequestID::Null);
}

bool Kep_Result::isFinalResult() const { return mFinalResult; }

Kep_CanceledResult::Kep_CanceledResult(boost::shared_ptr<Kep_ResultsCB> resultsCB)
    : Kep_Result(std::move(resultsCB), true) {}

Kep_CanceledResult::Kep_CanceledResult(const Kep_CanceledResult& other) = default;
Kep_CanceledResult& Kep_CanceledResult::operator=(const Kep_CanceledResult& other) = default;
Kep_CanceledResult::~Kep_CanceledResult() = default;

// Delivers nothing and leaves the receiver uncalled.
bool Kep_CanceledResult::deliverNext() { return false; }
