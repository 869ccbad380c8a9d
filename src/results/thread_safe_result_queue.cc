#include "results/thread_safe_result_queue.h"

#include <utility>

Kep_ThreadSafeResultQImpl::~Kep_ThreadSafeResultQImpl() { Clear(); }

void Kep_ThreadSafeResultQImpl::CountPlaces(const boost::shared_ptr<Kep_Result>& result,
                                            int change) {
  if (result) result->mQueuedPlaces.fetch_add(change, std::memory_order_relaxed);
}

void Kep_ThreadSafeResultQImpl::Push(boost::shared_ptr<Kep_Result> result) {
  Threads::MutexTenure lock(*mMutex, nullptr);
  mList.push_back(std::move(result));
  CountPlaces(mList.back(), 1);
  mSize.fetch_add(1, std::memory_order_release);
}

bool Kep_ThreadSafeResultQImpl::TakeWaiting() {
  if (mTaken.empty()) {
    Threads::MutexTenure lock(*mMutex, nullptr);
    mTaken.swap(mList);
  }
  return !mTaken.empty();
}

const boost::shared_ptr<Kep_Result>* Kep_ThreadSafeResultQImpl::Head() {
  return TakeWaiting() ? &mTaken.front() : nullptr;
}

bool Kep_ThreadSafeResultQImpl::PeekFront(boost::shared_ptr<Kep_Result>& out) {
  const boost::shared_ptr<Kep_Result>* const head = Head();
  if (head == nullptr) return false;
  out = *head;
  return true;
}

boost::shared_ptr<Kep_Result> Kep_ThreadSafeResultQImpl::Front() {
  TakeWaiting();
  return mTaken.front();
}

bool Kep_ThreadSafeResultQImpl::BeginDeliveryTurn() {
  return (mSize.fetch_or(kDeliveryTurn, std::memory_order_acquire) & kDeliveryTurn) == 0;
}

int Kep_ThreadSafeResultQImpl::EndDeliveryTurn() {
  return CountOf(mSize.fetch_sub(kDeliveryTurn, std::memory_order_acq_rel) - kDeliveryTurn);
}

int Kep_ThreadSafeResultQImpl::RemoveHead(boost::shared_ptr<Kep_Result>& out, bool endsTurn) {
  out.swap(mTaken.front());
  mTaken.pop_front();
  size_t erased = 1;
  // A result that only `out` holds was in no other place, and its count of
  // places is not needed any more: it goes when `out` lets it go. Every other
  // holder (another place, a host's copy that could be queued again) shows in
  // the reference count. A count left high by a result brought back from a
  // weak pointer costs a walk later, never a missed place.
  if (!out || out.use_count() != 1) {
    if (!out || out->mQueuedPlaces.load(std::memory_order_relaxed) != 1) {
      erased += EraseEverywhere(out);
    }
    CountPlaces(out, -static_cast<int>(erased));
  }
  return CountRemoved(erased, endsTurn);
}

int Kep_ThreadSafeResultQImpl::Remove(const boost::shared_ptr<Kep_Result>& result, bool endsTurn) {
  size_t erased;
  // The common case: delivery disposes of the head, which no other place holds.
  if (result && !mTaken.empty() && mTaken.front() == result &&
      result->mQueuedPlaces.load(std::memory_order_relaxed) == 1) {
    mTaken.pop_front();
    erased = 1;
  } else {
    erased = EraseEverywhere(result);
  }
  CountPlaces(result, -static_cast<int>(erased));
  return CountRemoved(erased, endsTurn);
}

size_t Kep_ThreadSafeResultQImpl::EraseEverywhere(const boost::shared_ptr<Kep_Result>& target) {
  const size_t erased = EraseAll(mTaken, target);
  Threads::MutexTenure lock(*mMutex, nullptr);
  return erased + EraseAllLocked(target);
}

int Kep_ThreadSafeResultQImpl::CountRemoved(size_t erased, bool endsTurn) {
  const int taken = static_cast<int>(erased) + (endsTurn ? kDeliveryTurn : 0);
  return CountOf(mSize.fetch_sub(taken, std::memory_order_acq_rel) - taken);
}

void Kep_ThreadSafeResultQImpl::Clear() {
  std::deque<boost::shared_ptr<Kep_Result> > dropped;
  dropped.swap(mTaken);
  {
    Threads::MutexTenure lock(*mMutex, nullptr);
    dropped.insert(dropped.end(), mList.begin(), mList.end());
    mList.clear();
    for (const boost::shared_ptr<Kep_Result>& result : dropped) CountPlaces(result, -1);
    mSize.fetch_sub(static_cast<int>(dropped.size()), std::memory_order_acq_rel);
  }
}

bool Kep_ThreadSafeResultQImpl::FindByRequestID(const Kep_RequestID& id,
                                                boost::shared_ptr<Kep_Result>& out) {
  for (const boost::shared_ptr<Kep_Result>& result : mTaken) {
    if (result && result->getRequestID() == id) {
      out = result;
      return true;
    }
  }
  Threads::MutexTenure lock(*mMutex, nullptr);
  for (const boost::shared_ptr<Kep_Result>& result : mList) {
    if (result && result->getRequestID() == id) {
      out = result;
      return true;
    }
  }
  return false;
}
