#include "results/thread_safe_result_queue.h"

#include <deque>

Kep_ThreadSafeResultQImpl::~Kep_ThreadSafeResultQImpl() { Clear(); }

void Kep_ThreadSafeResultQImpl::CountPlaces(const boost::shared_ptr<Kep_Result>& result,
                                            int change) {
  if (result) result->mQueuedPlaces.fetch_add(change, std::memory_order_relaxed);
}

void Kep_ThreadSafeResultQImpl::Push(const boost::shared_ptr<Kep_Result>& result) {
  Threads::MutexTenure lock(*mMutex, nullptr);
  mList.push_back(result);
  CountPlaces(result, 1);
}

int Kep_ThreadSafeResultQImpl::Remove(const boost::shared_ptr<Kep_Result>& result) {
  const boost::shared_ptr<Kep_Result> target(result);
  Threads::MutexTenure lock(*mMutex, nullptr);
  // The common case: delivery disposes of the head, which no other place holds.
  if (target && !mList.empty() && mList.front() == target &&
      target->mQueuedPlaces.load(std::memory_order_relaxed) == 1) {
    mList.pop_front();
    CountPlaces(target, -1);
  } else {
    const size_t erased = EraseAllLocked(target);
    CountPlaces(target, -static_cast<int>(erased));
  }
  return static_cast<int>(mList.size());
}

void Kep_ThreadSafeResultQImpl::Clear() {
  std::deque<boost::shared_ptr<Kep_Result> > dropped;
  {
    Threads::MutexTenure lock(*mMutex, nullptr);
    dropped.swap(mList);
    for (const boost::shared_ptr<Kep_Result>& result : dropped) CountPlaces(result, -1);
  }
}

bool Kep_ThreadSafeResultQImpl::FindByRequestID(const Kep_RequestID& id,
                                                boost::shared_ptr<Kep_Result>& out) {
  Threads::MutexTenure lock(*mMutex, nullptr);
  for (const boost::shared_ptr<Kep_Result>& result : mList) {
    if (result && result->getRequestID() == id) {
      out = result;
      return true;
    }
  }
  return false;
}
