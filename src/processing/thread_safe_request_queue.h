// Kep_ThreadSafeRequestQueue: a list of requests under its own mutex; the
// waiting list of a request queue. The worker pool that serves the queue
// guards the requests its workers run with this list's mutex too
// (worker_slot.h), so one lock covers a request from its send to its end.
//
// Push takes no lock: it links the request into an intake, a stack of
// pushed requests, with one compare-and-swap, so senders neither wait for
// each other nor for a worker's take, and a taker's lock stays on the
// takers' cores. Every other operation holds the mutex and sees the list as
// the ordered part followed by the intake, oldest first: it first moves the
// intake, in push order, to the ordered part's tail. A take from the head
// moves the intake only when the ordered part is empty, and a take from the
// tail takes the intake's newest request in place, so takes allocate
// nothing. A request is in the list from the moment Push linked it.
//
// Cancel, CancelAll and audit call into the requests (and CancelAll into the
// result queue) while the list's mutex is held. Any thread may call any
// operation. Owned by its request queue.
#ifndef KEP_SRC_PROCESSING_THREAD_SAFE_REQUEST_QUEUE_H_
#define KEP_SRC_PROCESSING_THREAD_SAFE_REQUEST_QUEUE_H_

#include <atomic>
#include <deque>
#include <new>
#include <string>

#include <boost/shared_ptr.hpp>

#include "kep/object_pool.h"
#include "kep/request.h"
#include "kep/request_id.h"
#include "threads/sema.h"
#include "threads/thread_safe_queue.h"

class Kep_ResultQ;

class Kep_ThreadSafeRequestQueue : public Core_ThreadSafeQueue<boost::shared_ptr<Kep_Request> > {
 public:
  typedef boost::shared_ptr<Kep_Request> RequestSP;

  Kep_ThreadSafeRequestQueue();
  // Releases the listed requests without running them.
  ~Kep_ThreadSafeRequestQueue();

  // Appends at the tail without taking the lock. Inline: every send pushes.
  inline void Push(const RequestSP& request);
  void PushFront(const RequestSP& request);
  bool PopFront(RequestSP& out);
  bool PopBack(RequestSP& out);
  bool PeekFront(RequestSP& out);
  RequestSP Front();
  void Remove(const RequestSP& request);
  void Clear();
  std::deque<RequestSP> TakeAll();
  int GetSize();

  // The request queue's semaphore, one unit per request to take; it lives
  // here, beside the intake (see below).
  Threads::Sema& Counted() { return mCounted; }

  // Marks the first request, from the head, that carries `id`; it stays listed.
  void Cancel(const Kep_RequestID& id);
  // Marks every request, first posting its identifier to `resultQ`'s cancel
  // list when `resultQ` is not empty.
  void CancelAll(boost::shared_ptr<Kep_ResultQ> resultQ);
  // "id: <id> name: <name>\n" per request, head first.
  std::string audit();

 private:
  // The pool's slots take, cancel and audit under this list's mutex.
  friend class Kep_WorkerSlots;

  // A pushed request not yet moved to mList.
  struct Pushed {
    // `next` is left for the push to link.
    explicit Pushed(const RequestSP& pushed) : request(pushed) {}

    Pushed* next;  // the request pushed before it
    RequestSP request;
  };

  // Moves the intake, oldest first, to mList's tail. On memory exhaustion it
  // throws and leaves both as they were.
  void AdmitLocked() KEP_REQUIRES(mMutex);
  // AdmitLocked; false when it ran out of memory.
  bool TryAdmitLocked() KEP_REQUIRES(mMutex);
  // Takes the head as a worker does: from mList, or when mList is empty from
  // the intake. Never throws; false when the list is empty. Inline, as it is
  // most of a worker's take.
  bool TakeHeadLocked(RequestSP& taken) KEP_REQUIRES(mMutex) {
    if (mList.empty()) return TakeHeadOfIntakeLocked(taken);
    taken.swap(mList.front());
    mList.pop_front();
    return true;
  }
  // TakeHeadLocked with mList empty.
  bool TakeHeadOfIntakeLocked(RequestSP& taken) KEP_REQUIRES(mMutex);
  // Takes the tail as a worker does: the newest pushed request, or when
  // none is pushed mList's tail. Never throws; false when the list is empty.
  bool TakeTailLocked(RequestSP& taken) KEP_REQUIRES(mMutex);
  // PopFront when `fromHead`, else PopBack.
  bool Pop(bool fromHead, RequestSP& out);
  // Unlinks the oldest pushed request into `taken`, in place; for when
  // moving the intake found no memory.
  void TakeOldestPushedLocked(RequestSP& taken) KEP_REQUIRES(mMutex);
  // The number of listed requests, or `limit` when there are more: the
  // intake is walked no further, and nothing moves or allocates.
  size_t CountUpToLocked(size_t limit) KEP_REQUIRES(mMutex);
  void CancelFirstLocked(const Kep_RequestID& id) KEP_REQUIRES(mMutex);
  void AuditLocked(std::string& text) KEP_REQUIRES(mMutex);
  std::deque<RequestSP> TakeAllLocked() KEP_REQUIRES(mMutex);

  static inline Pushed* MakePushed(const RequestSP& request);
  static void FreePushed(Pushed* node);

  // The intake's newest request, or null; pushers link to it and swap it
  // without the lock, and only a holder of the lock unlinks from it. It
  // starts a line that the pushers write and that holds nothing else but
  // the semaphore's words.
  alignas(64) std::atomic<Pushed*> mPushed;
  // Every send swaps mPushed and then raises this semaphore: on mPushed's
  // line, the raise finds in its own cache the line that the swap fetched,
  // where two lines would each move between the senders' cores.
  Threads::Sema mCounted;
};

// Nodes come from the pool of their size: a sender makes them and a taker
// frees them, so each thread keeps its own free nodes and they move between
// threads in batches.
inline Kep_ThreadSafeRequestQueue::Pushed* Kep_ThreadSafeRequestQueue::MakePushed(
    const RequestSP& request) {
  Pushed* const node = Kep_PoolAllocator<Pushed>().allocate(1);
  return ::new (node) Pushed(request);
}

inline void Kep_ThreadSafeRequestQueue::Push(const RequestSP& request) {
  Pushed* const node = MakePushed(request);
  Pushed* newest = mPushed.load(std::memory_order_relaxed);
  // Sequentially consistent, as are the takers' first looks at the intake: a
  // sender looks at the pool's live workers after its push, and the last
  // worker looks at the intake after it stopped counting itself, so at least
  // one of the two sees the other and the request is answered.
  do {
    node->next = newest;
  } while (!mPushed.compare_exchange_weak(newest, node, std::memory_order_seq_cst,
                                          std::memory_order_relaxed));
}

// Appends "id: <id> name: <name>\n" for `request` to `text`.
void AppendAuditLine(std::string& text, const Kep_Request& request);

#endif  // KEP_SRC_PROCESSING_THREAD_SAFE_REQUEST_QUEUE_H_
