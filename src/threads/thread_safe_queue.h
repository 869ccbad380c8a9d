// Core_ThreadSafeQueue<T>: a list of boost::shared_ptr elements guarded by its
// own mutex, with constant-time operations at both ends.
//
// Every operation holds mMutex for its own duration, so each is atomic with
// respect to the others; derived classes add walks over mList under mMutex.
// Any thread may call any operation. Elements dropped by Clear are released
// after the mutex is let go, so a destructor that calls back into the engine
// never runs under the lock. Two elements are equal when they hold the same
// object; an empty pointer is a legal element.
#ifndef KEP_SRC_THREADS_THREAD_SAFE_QUEUE_H_
#define KEP_SRC_THREADS_THREAD_SAFE_QUEUE_H_

#include <algorithm>
#include <deque>
#include <utility>

#include "kep/config.h"
#include "threads/mutex.h"

template <typename T>
class Core_ThreadSafeQueue {
 public:
  Core_ThreadSafeQueue() : mMutex(new Threads::Mutex("Core_ThreadSafeQueue Mutex", true)) {}
  ~Core_ThreadSafeQueue() {
    Clear();
    delete mMutex;
  }

  Core_ThreadSafeQueue(const Core_ThreadSafeQueue&) = delete;
  Core_ThreadSafeQueue& operator=(const Core_ThreadSafeQueue&) = delete;

  // The list's copy is made before the lock is taken: its reference count
  // is a write that other pushers and the takers need not wait for.
  void Push(const T& element) { Push(T(element)); }
  void Push(T&& element) {
    Threads::MutexTenure lock(*mMutex, nullptr);
    mList.push_back(std::move(element));
  }

  void PushFront(const T& element) { PushFront(T(element)); }
  void PushFront(T&& element) {
    Threads::MutexTenure lock(*mMutex, nullptr);
    mList.push_front(std::move(element));
  }

  // Takes the head into `out`; false, leaving `out` as it was, when empty.
  bool PopFront(T& out) { return Pop(out, true); }

  // Takes the tail into `out`; false, leaving `out` as it was, when empty.
  bool PopBack(T& out) { return Pop(out, false); }

  // A copy of the head into `out`; false, leaving `out` as it was, when empty.
  bool PeekFront(T& out) {
    Threads::MutexTenure lock(*mMutex, nullptr);
    if (mList.empty()) return false;
    out = mList.front();
    return true;
  }

  // A copy of the head. The queue must not be empty.
  T Front() {
    Threads::MutexTenure lock(*mMutex, nullptr);
    return mList.front();
  }

  // Erases every element holding the object of `element`; an empty `element`
  // erases the empty elements.
  void Remove(const T& element) {
    // The copy keeps the object alive, so no element's release destroys it
    // under the lock.
    const T target(element);
    Threads::MutexTenure lock(*mMutex, nullptr);
    EraseAllLocked(target);
  }

  void Clear() { TakeAll(); }

  // Empties the list and hands its elements, head first, to the caller, who
  // releases them without the lock.
  std::deque<T> TakeAll() {
    std::deque<T> taken;
    Threads::MutexTenure lock(*mMutex, nullptr);
    taken.swap(mList);
    return taken;
  }

  int GetSize() {
    Threads::MutexTenure lock(*mMutex, nullptr);
    return static_cast<int>(mList.size());
  }

 protected:
  // Erases every element of `list` equal to `target`; answers how many. For
  // lists a derived class keeps beside mList.
  static size_t EraseAll(std::deque<T>& list, const T& target) {
    const auto end = std::remove(list.begin(), list.end(), target);
    const size_t erased = static_cast<size_t>(list.end() - end);
    list.erase(end, list.end());
    return erased;
  }

  // EraseAll over mList.
  size_t EraseAllLocked(const T& target) KEP_REQUIRES(mMutex) { return EraseAll(mList, target); }

  // See threads/mutex.h for where list mutexes stand in the lock order.
  // mList comes first: when making the mutex fails, the list is released.
  std::deque<T> mList KEP_GUARDED_BY(mMutex);
  // On a line of its own, which nobody writes: every operation reads it
  // before it can lock, and every operation writes mList's line, so beside
  // mList the read would wait for the last holder's line to come over.
  alignas(64) Threads::Mutex* const mMutex;

 private:
  bool Pop(T& out, bool fromHead) {
    T taken;
    {
      Threads::MutexTenure lock(*mMutex, nullptr);
      if (mList.empty()) return false;
      if (fromHead) {
        taken.swap(mList.front());
        mList.pop_front();
      } else {
        taken.swap(mList.back());
        mList.pop_back();
      }
    }
    // What `out` held before is released here, after the lock.
    out.swap(taken);
    return true;
  }
};

#endif  // KEP_SRC_THREADS_THREAD_SAFE_QUEUE_H_
