#include "kep/request.h"

#include <utility>

#include <boost/make_shared.hpp>

#include "kep/result.h"

Kep_Request::Kep_Request(std::string name, boost::shared_ptr<Kep_ResultsCB> resultsCB)
    : mName(std::move(name)),
      mResultsCBSP(std::move(resultsCB)),
      mCanceled(false),
      mStatsStamp(0) {}

Kep_Request::Kep_Request(const Kep_Request& other)
    : mName(other.mName),
      mResultsCBSP(other.mResultsCBSP),
      mCanceled(other.mCanceled.load()),
      mStatsStamp(0) {}

Kep_Request::~Kep_Request() = default;

const std::string& Kep_Request::name() const { return mName; }

Kep_RequestID Kep_Request::getRequestID() const {
  return mResultsCBSP ? mResultsCBSP->getRequestID() : Kep_RequestID(Kep_RequestID::Null);
}

bool Kep_Request::isCanceled() const { return mCanceled.load(); }

boost::shared_ptr<Kep_Result> Kep_Request::makeCanceledResult() {
  return boost::make_shared<Kep_CanceledResult>(mResultsCBSP);
}

void Kep_Request::setCanceled(bool canceled) { mCanceled.store(canceled); }
