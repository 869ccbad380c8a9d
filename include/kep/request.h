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
///
/// A request carries no copy of an empty name, nor of a Kep_RequestName that
/// many requests share; only a request given a name of its own keeps a copy.
#ifndef KEP_REQUEST_H_
#define KEP_REQUEST_H_

#include <stdint.h>

#include <atomic>
#include <string>
#include <utility>

#include <boost/shared_ptr.hpp>

#include "kep/config.h"
#include "kep/request_id.h"

class Kep_Result;
class Kep_ResultQ;
class Kep_ResultsCB;

/// @ingroup host
/// A name kept once and shared by every request made with it, so that none of
/// them carries a copy: for hosts that send many requests under one name. It
/// must outlive those requests and their copies; make it static, or a member
/// of something that outlives them. Immutable, so any thread may read it.
class Kep_RequestName {
 public:
  /// Keeps `name`.
  explicit Kep_RequestName(std::string name) : mName(std::move(name)) {}
  Kep_RequestName(const Kep_RequestName&) = delete;
  Kep_RequestName& operator=(const Kep_RequestName&) = delete;

  /// The name kept.
  const std::string& str() const { return mName; }

 private:
  const std::string mName;
};

/// @ingroup host
/// The base of every unit of work: the host implements process, which runs on
/// a worker thread.
class KEP_EXPORT Kep_Request {
 public:
  /// `name` shows in the log and the audit; `resultsCB` is the receiver of the
  /// request's results and carries its identifier (may be empty: no results).
  explicit Kep_Request(std::string name = "", boost::shared_ptr<Kep_ResultsCB> resultsCB =
                                                  boost::shared_ptr<Kep_ResultsCB>());
  /// As above, named by the shared `name`, which must outlive the request
  /// and its copies; the request keeps no copy of it. Inline, for hosts that
  /// make a request per send this way.
  explicit Kep_Request(const Kep_RequestName& name, boost::shared_ptr<Kep_ResultsCB> resultsCB =
                                                        boost::shared_ptr<Kep_ResultsCB>())
      : mName(&name.str()),
        mResultsCBSP(std::move(resultsCB)),
        mStatsStamp(0),
        mCanceled(false),
        mOwnsName(false) {}
  /// A temporary name would end before the request: refused at compile time.
  Kep_Request(const Kep_RequestName&& name, boost::shared_ptr<Kep_ResultsCB> resultsCB =
                                                boost::shared_ptr<Kep_ResultsCB>()) = delete;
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
  friend class Kep_WorkerSlots;
  friend class Kep_RequestProcessorUnit;
  friend class Kep_QueueStats;
  friend class Kep_RequestOutcome;

  /// The name: the one empty name all unnamed requests share, a host's
  /// Kep_RequestName, or this request's own copy (mOwnsName). Never null,
  /// never changed after construction.
  const std::string* mName;
  boost::shared_ptr<Kep_ResultsCB> mResultsCBSP;
  /// Set by the send: the statistics epoch the request is measured in, in
  /// the top 16 bits (0 when it is not measured), and the low 48 bits of the
  /// clock when it was sent. Atomic, as the same request may be sent again
  /// while a worker still reads it.
  std::atomic<uint64_t> mStatsStamp;
  std::atomic<bool> mCanceled;
  /// Whether mName is this request's own copy. The two flags come last, so
  /// that a derived request's small fields may take the padding after them.
  bool mOwnsName;
};

#endif  // KEP_REQUEST_H_
