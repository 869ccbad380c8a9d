/*
 * Moves results between the shared list, which pushers fill, and the delivering thread's own part,
 * and takes them out of both. Looking at the oldest result or searching by identifier first draws
 * on the shared list; removal has to search both parts, since one object may be queued several
 * times.
 */
#include "results/thread_safe_result_queue.h"

#include <algorithm>
#include <iterator>
#include <utility>

// Goes through Clear so that results the host still holds have their counts of places lowered.
Kep_ThreadSafeResultQImpl::~Kep_ThreadSafeResultQImpl() { Clear(); }

bool Kep_ThreadSafeResultQImpl::TakeWaiting() {
  Threads::UnnestedTenure lock(*mMutex);
  if (mTaken.empty()) {
    mTaken.swap(mList);
  } else {
    // An insert at the end makes room before it moves anything, so a move
    // that finds no memory leaves both parts as they were.
    mTaken.insert(mTaken.end(), std::make_move_iterator(mList.begin()),
                  std::make_move_iterator(mList.end()));
    // The moved-from pointers are still elements and would otherwise pass for empty results.
    mList.clear();
  }
  return !mTaken.empty();
}

bool Kep_ThreadSafeResultQImpl::PeekFront(boost::shared_ptr<Kep_Result>& out) {
  if (!HasOldest()) return false;
  out = Oldest();
  return true;
}

boost::shared_ptr<Kep_Result> Kep_ThreadSafeResultQImpl::Front() {
  // Called for its effect: it fills mTaken when that is empty, without which Oldest() would read
  // the front of an empty deque.
  HasOldest();
  return Oldest();
}

void Kep_ThreadSafeResultQImpl::RemoveOtherPlaces(Kep_Result* removed) {
  // Starts at 1 for the head TakeHead has already popped. For an object queued three times the
  // walk erases 2, so both counts change by 3.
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
    // Also reached for an empty pointer, or for a result queued nowhere, which erases 0 and leaves
    // the counts alone.
    erased = EraseEverywhere(result.get());
  }
  CountPlaces(result.get(), -static_cast<int>(erased));
  CountRemoved(erased);
  return GetSize();
}

size_t Kep_ThreadSafeResultQImpl::EraseEverywhere(const Kep_Result* target) {
  // Done before locking, as pushers never touch this part.
  const size_t erased = EraseHolding(mTaken, target);
  Threads::UnnestedTenure lock(*mMutex);
  return erased + EraseHolding(mList, target);
}

size_t Kep_ThreadSafeResultQImpl::EraseHolding(std::deque<boost::shared_ptr<Kep_Result> >& list,
                                               const Kep_Result* target) {
  const auto end = std::remove_if(
      list.begin(), list.end(),
      [target](const boost::shared_ptr<Kep_Result>& held) { return held.get() == target; });
  // Counted before the erase invalidates the iterator. With A, B, A, C and target A, the kept B, C
  // move to the front in order and 2 is counted.
  const size_t erased = static_cast<size_t>(list.end() - end);
  list.erase(end, list.end());
  return erased;
}

void Kep_ThreadSafeResultQImpl::Clear() {
  // Declared outside the locked block, so the results are released only after the mutex is.
  std::deque<boost::shared_ptr<Kep_Result> > dropped;
  dropped.swap(mTaken);
  {
    Threads::UnnestedTenure lock(*mMutex);
    dropped.insert(dropped.end(), mList.begin(), mList.end());
    mList.clear();
    for (const boost::shared_ptr<Kep_Result>& result : dropped) CountPlaces(result.get(), -1);
    CountRemoved(dropped.size());
  }
}

// Takes every waiting result first, so that the walk, which calls host code,
// holds no lock.
bool Kep_ThreadSafeResultQImpl::FindByRequestID(const Kep_RequestID& id,
                                                boost::shared_ptr<Kep_Result>& out) {
  TakeWaiting();
  // Pushes made during the walk join mList, so they do not disturb this iteration.
  for (const boost::shared_ptr<Kep_Result>& result : mTaken) {
    if (result && result->getRequestID() == id) {
      out = result;
      return true;
    }
  }
  return false;
}
