#include "results/thread_safe_result_queue.h"

#include <utility>

Kep_ThreadSafeResultQImpl::~Kep_ThreadSafeResultQImpl() { Clear(); }

bool Kep_ThreadSafeResultQImpl::TakeWaiting() {
  Threads::MutexTenure lock(*mMutex, nullptr);
  mTaken.swap(mList);
  return !mTaken.empty();
}

bool Kep_ThreadSafeResultQImpl::PeekFront(boost::shared_ptr<Kep_Result>& out) {
  const boost::shared_ptr<Kep_Result>* const head = Head();
  if (head == nullptr) return false;
  out = *head;
  return true;
}

boost::shared_ptr<Kep_Result> Kep_ThreadSafeResultQImpl::Front() { return *Head(); }

void Kep_ThreadSafeResultQImpl::RemoveOtherPlaces(const boost::shared_ptr<Kep_Result>& removed) {
  size_t erased = 1;
  if (!removed || removed->mQueuedPlaces.load(std::memory_order_relaxed) != 1) {
    erased += EraseEverywhere(removed);
  }
  CountPlaces(removed, -static_cast<int>(erased));
  CountRemoved(erased);
}

int Kep_ThreadSafeResultQImpl::Remove(const boost::shared_ptr<Kep_Result>& result) {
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
  CountRemoved(erased);
  return GetSize();
}

size_t Kep_ThreadSafeResultQImpl::EraseEverywhere(const boost::shared_ptr<Kep_Result>& target) {
  const size_t erased = EraseAll(mTaken, target);
  Threads::MutexTenure lock(*mMutex, nullptr);
  return erased + EraseAllLocked(target);
}

void Kep_ThreadSafeResultQImpl::Clear() {
  std::deque<boost::shared_ptr<Kep_Result> > dropped;
  dropped.swap(mTaken);
  {
    Threads::MutexTenure lock(*mMutex, nullptr);
    dropped.insert(dropped.end(), mList.begin(), mList.end());
    mList.clear();
    for (const boost::shared_ptr<Kep_Result>& result : dropped) CountPlaces(result, -1);
    CountRemoved(dropped.size());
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
