/// @file
/// Request queues: the waiting requests of one worker pool plus the counting
/// semaphore its workers wait on.
///
/// The list and the semaphore are kept apart: Push, PushFront, Clear and Cancel
/// do not touch the semaphore and GetNext does not wait on it. The worker pool
/// raises the semaphore once per queued request and calls GetNext once after
/// each wait, so GetNext may find the list empty (after Clear, or when the pool
/// wakes its workers to end them). Kep_RequestQFIFO hands out the head (the
/// oldest request pushed with Push), Kep_RequestQLIFO the tail (the newest).
///
/// Every operation may be called from any thread; each list operation is atomic.
/// Owned by its worker pool; not copyable.
#ifndef KEP_REQUEST_QUEUE_H_
#define KEP_REQUEST_QUEUE_H_

#include <deque>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "kep/config.h"
#include "kep/request_id.h"

class Kep_Request;
class Kep_ThreadSafeRequestQueue;
class Kep_WorkerSlots;

/// @ingroup engine_parts
/// A queue of waiting requests with the semaphore its workers wait on.
class KEP_EXPORT Kep_RequestQ {
 public:
  /// An empty queue whose semaphore holds no unit.
  Kep_RequestQ();
  /// Releases the waiting requests without running them.
  virtual ~Kep_RequestQ();

  Kep_RequestQ(const Kep_RequestQ&) = delete;
  Kep_RequestQ& operator=(const Kep_RequestQ&) = delete;

  /// Takes the next request into `request`; false, leaving `request` as it
  /// was, when the list is empty.
  virtual bool GetNext(boost::shared_ptr<Kep_Request>& request) = 0;

  /// Raises the semaphore by `count`; false when that passes its maximum.
  bool Increment(unsigned long count);
  /// Waits without limit for one unit of the semaphore.
  bool Decrement();

  /// The number of waiting requests.
  int GetSize();
  /// One line "id: <id> name: <name>" per waiting request, head first.
  std::string audit() const;
  /// Marks the first waiting request, from the head, that carries `id`.
  void Cancel(const Kep_RequestID& id);
  /// Appends `request` at the tail without waiting for the list's lock; the
  /// semaphore is not raised.
  void Push(const boost::shared_ptr<Kep_Request>& request);
  /// Puts `request` at the head, before every waiting request; the semaphore
  /// is not raised.
  void PushFront(const boost::shared_ptr<Kep_Request>& request);
  /// Drops every waiting request unrun; the semaphore keeps its units.
  void Clear();
  /// As Clear, but hands the dropped requests, head first, to the caller.
  std::deque<boost::shared_ptr<Kep_Request> > TakeAll();

 protected:
  /// The waiting requests; made by the constructor and never null.
  std::unique_ptr<Kep_ThreadSafeRequestQueue> mQueue;
  /// One unit per request to take; never null, and owned by mQueue, whose
  /// senders write it together with the list.
  Threads::Sema* mSema;

 private:
  // The worker pool takes a request and lists it as processing in one step.
  friend class Kep_WorkerSlots;
  // Its send links a request and raises the semaphore with no call between.
  friend class Kep_RequestProcessorUnit;
  /// Whether GetNext hands out the head rather than the tail.
  virtual bool TakesHead() const = 0;
};

/// @ingroup engine_parts
/// A request queue that hands out the oldest waiting request first.
class KEP_EXPORT Kep_RequestQFIFO : public Kep_RequestQ {
 public:
  /// An empty queue.
  Kep_RequestQFIFO();
  ~Kep_RequestQFIFO() override;
  /// Takes the oldest waiting request (the head).
  bool GetNext(boost::shared_ptr<Kep_Request>& request) override;

 private:
  bool TakesHead() const override;
};

/// @ingroup engine_parts
/// A request queue that hands out the newest waiting request first.
class KEP_EXPORT Kep_RequestQLIFO : public Kep_RequestQ {
 public:
  /// An empty queue.
  Kep_RequestQLIFO();
  ~Kep_RequestQLIFO() override;
  /// Takes the newest waiting request (the tail).
  bool GetNext(boost::shared_ptr<Kep_Request>& request) override;

 private:
  bool TakesHead() const override;
};

#endif  // KEP_REQUEST_QUEUE_H_
