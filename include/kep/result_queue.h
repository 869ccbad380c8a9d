/// @file
/// Kep_ResultQ: the engine's one result queue, where results change threads.
///
/// Worker threads (a request's process, the worker pool answering a canceled
/// request) Push results; each push calls the host's results-available
/// callback on the pushing thread, after the queue's lock is released. The
/// host's delivering thread takes them out again, one delivery step per
/// deliverNext call, running each result's own delivery code on that thread.
/// The queue also keeps the cancel list: identifiers of canceled requests whose
/// results are dropped, not delivered, when delivery reaches them.
///
/// Threads: Push, GetSize and postCancel from any thread at any time.
/// deliverNext from any thread: one call delivers at a time, and a call that
/// overlaps another (from a second thread, or from inside a delivery step)
/// delivers nothing and answers false at once. No lock of the queue is held
/// while a result's delivery step or the host's callback runs.
#ifndef KEP_RESULT_QUEUE_H_
#define KEP_RESULT_QUEUE_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "kep/config.h"
#include "kep/request_id.h"

class Kep_DeliveryStats;
class Kep_OutputMgr;
class Kep_Result;
class Kep_ThreadSafeResultQImpl;
struct Kep_ResultStatistics;

/// @ingroup host
/// The engine's one result queue: requests push their results into it, the
/// host's delivering thread takes them out.
class KEP_EXPORT Kep_ResultQ {
 public:
  /// Either pointer may be empty: no callback, no log lines.
  Kep_ResultQ(boost::shared_ptr<boost::function<void()> > resultsAvailableCB,
              boost::shared_ptr<Kep_OutputMgr> outputMgr);
  /// Releases the waiting results undelivered; their receivers stay unfinished.
  virtual ~Kep_ResultQ();

  Kep_ResultQ(const Kep_ResultQ&) = delete;
  Kep_ResultQ& operator=(const Kep_ResultQ&) = delete;

  /// Appends `result` (an empty pointer too) and then calls the callback once.
  /// A callback pointer that holds an empty function raises
  /// boost::bad_function_call to the caller; the result stays queued.
  void Push(const boost::shared_ptr<Kep_Result>& result);
  /// The same, taking over `result`'s reference instead of adding one: once
  /// queued, `result` is empty. A pusher that lets its pointer go saves the
  /// reference count's two atomic changes.
  void Push(boost::shared_ptr<Kep_Result>&& result);

  /// The number of queued results.
  int GetSize();

  /// Puts `id` on the cancel list (once) and logs it; always true. Results
  /// already queued are dropped when delivery reaches them. The identifier
  /// leaves the list when a final result carrying it is dropped. An entry
  /// never drops results of a request whose identifier was handed out after
  /// the entry was posted (the same value comes round after 2^32 - 4 fresh
  /// identifiers); posting it again covers that request too.
  bool postCancel(Kep_RequestID id);

  /// One delivery step of at most one result: the oldest queued result, or
  /// with a valid `id` the oldest of that request. Answers whether any result
  /// is still queued afterwards, pushes during the step included. While
  /// another call delivers, answers false at once and delivers nothing; that
  /// call's answer then covers what was pushed meanwhile. An exception from
  /// the result's delivery step reaches the caller and leaves the result at
  /// its place.
  bool deliverNext(Kep_RequestID id);

  /// Results waiting, and delivered and dropped while statistics were
  /// collected (see Kep::statistics); any thread.
  Kep_ResultStatistics statistics();

 private:
  friend class Kep_Impl;
  /// deliverNext, for the engine's forwarder, which hands on its caller's
  /// identifier instead of a copy.
  bool deliverStep(const Kep_RequestID& id);
  /// Holds the delivery turn for one step.
  class DeliveryTurn;
  /// The result one step works on: the oldest element itself, or the step's
  /// own copy of a result found by identifier. The element stays in place
  /// while the step runs, since only the holder of the turn takes elements
  /// out; disposal moves it out, and the candidate is not used after it.
  struct Candidate {
    const boost::shared_ptr<Kep_Result>& result;
    bool isHead;
  };

  /// Each takes the turn for one step, gives it back and answers whether any
  /// result remains queued after it, or answers false at once while another
  /// call holds it.
  bool deliverOldest();
  bool deliverNamed(const Kep_RequestID& id);
  /// Works within a held turn, gives it back and answers as above.
  bool deliverCandidate(DeliveryTurn& turn, const Candidate candidate);
  /// Removes every queued element holding the candidate's object, marks its
  /// receiver finished and answers it, for the caller to release after the
  /// turn; an empty candidate removes the empty elements.
  boost::shared_ptr<Kep_Result> dispose(const Candidate candidate);
  /// Disposes of the candidate, answering it, only when it drops the
  /// candidate as canceled; answers an empty pointer otherwise.
  boost::shared_ptr<Kep_Result> dropIfCanceled(const Candidate candidate, const Kep_RequestID& id);
  /// Logs how the delivery step of `result` ended.
  void logStep(const Kep_Result& result, const Kep_RequestID& id, const char* outcome);
  /// Whether `id`'s value has been handed out afresh since the counter stood
  /// at `position`.
  static bool isIssuedSince(const Kep_RequestID& id, uint64_t position);

  boost::shared_ptr<boost::function<void()> > mResultsAvailableCBSP;
  std::unique_ptr<Kep_ThreadSafeResultQImpl> mResultQImpl;
  std::unique_ptr<Threads::Mutex> mCancelMutex;
  /// Each canceled identifier with the fresh-identifier counter's position
  /// when it was posted: a result whose identifier has been handed out afresh
  /// since then belongs to a newer request, and the entry does not drop it.
  typedef std::map<Kep_RequestID, uint64_t> CancelList;
  CancelList mCancelList KEP_GUARDED_BY(mCancelMutex);
  /// mCancelList's size, written under mCancelMutex, read without it.
  std::atomic<size_t> mCancelListSize;
  boost::shared_ptr<Kep_OutputMgr> mOutputMgrSP;
  std::unique_ptr<Kep_DeliveryStats> mDeliveryStats;
};

#endif  // KEP_RESULT_QUEUE_H_
