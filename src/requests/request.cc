#include "kep/request.h"

#include <new>
#include <utility>

#include <boost/make_shared.hpp>

#include "kep/object_pool.h"
#include "kep/result.h"

namespace {

// Never destroyed: requests still alive while the process ends answer name().
const std::string* emptyName() {
  static const std::string* const empty = new std::string();
  return empty;
}

// A request is made on one thread and freed on a worker, so its own copy of a
// name comes from a pool that serves that case cheaply.
typedef Kep_PoolAllocator<std::string> NameAllocator;

const std::string* ownedCopy(std::string&& name) {
  std::string* const copy = NameAllocator().allocate(1);
  ::new (static_cast<void*>(copy)) std::string(std::move(name));
  return copy;
}

// Out of line: a request without a name of its own, the usual one, then
// destroys with no registers to save for this path.
[[gnu::noinline]] void destroyOwned(const std::string* name) {
  // The copy was made modifiable by ownedCopy; only the request sees it const.
  std::string* const copy = const_cast<std::string*>(name);
  copy->~basic_string();
  NameAllocator().deallocate(copy, 1);
}

}  // namespace

Kep_Request::Kep_Request(std::string name, boost::shared_ptr<Kep_ResultsCB> resultsCB)
    : mName(emptyName()),
      mResultsCBSP(std::move(resultsCB)),
      mStatsStamp(0),
      mCanceled(false),
      mOwnsName(!name.empty()) {
  if (mOwnsName) mName = ownedCopy(std::move(name));
}

Kep_Request::Kep_Request(const Kep_Request& other)
    : mName(other.mOwnsName ? ownedCopy(std::string(*other.mName)) : other.mName),
      mResultsCBSP(other.mResultsCBSP),
      mStatsStamp(0),
      mCanceled(other.mCanceled.load()),
      mOwnsName(other.mOwnsName) {}

Kep_Request::~Kep_Request() {
  if (mOwnsName) destroyOwned(mName);
}

const std::string& Kep_Request::name() const { return *mName; }

Kep_RequestID Kep_Request::getRequestID() const {
  return mResultsCBSP ? mResultsCBSP->getRequestID() : Kep_RequestID(Kep_RequestID::Null);
}

bool Kep_Request::isCanceled() const { return mCanceled.load(); }

boost::shared_ptr<Kep_Result> Kep_Request::makeCanceledResult() {
  return boost::make_shared<Kep_CanceledResult>(mResultsCBSP);
}

void Kep_Request::setCanceled(bool canceled) { mCanceled.store(canceled); }
