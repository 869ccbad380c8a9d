/// @file
/// Kep_Request: the base of every unit of work.
///
/// A host derives a request, implements process, and sends instances through
/// Kep::sendRequest. A request carries a name (for the log and the audit), a
/// results receiver whose identifier is the request's identifier, and a
/// canceled flag. The engine runs process once on a worker thread, unless the
/// request was canceled while it waited; a request canceled while it runs is
/// only marked, and noticing isCanceled() is its own business.
///
/// Held through boost::shared_ptr by the host, the queue and the worker. name,
/// getRequestID and isCanceled may be called from any thread.
#ifndef KEP_REQUEST_H_
#define KEP_REQUEST_H_

#include <stdint.h>

#include <atomic>
#include <string>

#include <boost/shared_ptr.hpp>

#include "kep/config.h"
#include "kep/request_id.h"

class Kep_Result;
class Kep_ResultQ;
class Kep_ResultsCB;

/// @ingroup host
/// The base of every unit of work: the host implements process, which runs on
/// a worker thread.
class KEP_EXPORT Kep_Request {
 public:
  /// `name` shows in the log and the audit; `resultsCB` is the receiver of the
  /// request's results and carries its identifier (may be empty: no results).
  explicit Kep_Request(std::string name = "", boost::shared_ptr<Kep_ResultsCB> resultsCB =
                                                  boost::shared_ptr<Kep_ResultsCB>());
  /// Same name, same receiver, the canceled flag as it is now.
  Kep_Request(const Kep_Request& other);
  Kep_Request& operator=(const Kep_Request&) = delete;
  virtual ~Kep_Request();

  /// The name given at construction, for the log and the audit.
  virtual const std::string& name() const;
  /// The receiver's identifier; Null (0) for a request without a receiver.
  virtual Kep_RequestID getRequestID() const;
  /// The request was canceled: before it ran (process is then not called) or
  /// while it runs, which process may check to stop early. Any thread.
  virtual bool isCanceled() const;
  /// The work, run once on a worker thread with no engine lock held. It hands
  /// each result it produces to resultQ->Push; it may send, cancel and log.
  /// An exception that leaves it ends its worker (the queue serves on with one
  /// thread fewer; the last worker's end answers what waits with canceled
  /// results), and the request gets nothing from the engine. A process that
  /// never returns keeps its queue's shutdown waiting: Kep::removeQueue,
  /// Kep::shutdown and the shutdown at exit.
  virtual void process(boost::shared_ptr<Kep_ResultQ> resultQ) = 0;

 protected:
  /// The answer to a cancellation that came before process ran: by default a
  /// final Kep_CanceledResult for this request's receiver.
  virtual boost::shared_ptr<Kep_Result> makeCanceledResult();
  /// Sets the canceled flag; the engine sets it when the request is canceled.
  virtual void setCanceled(bool canceled);

  /// The receiver given at construction, for building results.
  const boost::shared_ptr<Kep_ResultsCB>& resultsCB() const { return mResultsCBSP; }

 private:
  friend class Kep_ThreadSafeRequestQueue;
  friend class Kep_WorkerSlot;
  friend class Kep_RequestProcessorUnit;
  friend class Kep_QueueStats;
  friend class Kep_RequestOutcome;

  std::string mName;
  boost::shared_ptr<Kep_ResultsCB> mResultsCBSP;
  std::atomic<bool> mCanceled;
  /// Set by the send: the statistics epoch the request is measured in, in
  /// the top 16 bits (0 when it is not measured), and the low 48 bits of the
  /// clock when it was sent. Atomic, as the same request may be sent again
  /// while a worker still reads it.
  std::atomic<uint64_t> mStatsStamp;
};

#endif  // KEP_REQUEST_H_
