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

#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "kep/config.h"
#include "kep/request_id.h"

class Kep_Request;
class Kep_ThreadSafeRequestQueue;

class KEP_EXPORT Kep_RequestQ {
 public:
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

  int GetSize();
  /// One line "id: <id> name: <name>" per waiting request, head first.
  std::string audit() const;
  /// Marks the first waiting request, from the head, that carries `id`.
  void Cancel(const Kep_RequestID& id);
  void Push(const boost::shared_ptr<Kep_Request>& request);
  void PushFront(const boost::shared_ptr<Kep_Request>& request);
  /// Drops every waiting request unrun; the semaphore keeps its units.
  void Clear();

 protected:
  /// Both made by the constructor and never null.
  std::unique_ptr<Kep_ThreadSafeRequestQueue> mQueue;
  std::unique_ptr<Threads::Sema> mSema;
};

class KEP_EXPORT Kep_RequestQFIFO : public Kep_RequestQ {
 public:
  Kep_RequestQFIFO();
  ~Kep_RequestQFIFO() override;
  bool GetNext(boost::shared_ptr<Kep_Request>& request) override;
};

class KEP_EXPORT Kep_RequestQLIFO : public Kep_RequestQ {
 public:
  Kep_RequestQLIFO();
  ~Kep_RequestQLIFO() override;
  bool GetNext(boost::shared_ptr<Kep_Request>& request) override;
};

#endif  // KEP_REQUEST_QUEUE_H_
