/// @file
/// Results and results receivers.
///
/// Kep_ResultsCB is a request's results receiver: it owns the request's
/// identifier and remembers whether the result queue has disposed of any result
/// of that request ("finished"). Hosts derive receivers to hold what their
/// results deliver.
///
/// Kep_Result is the base of everything a request sends back. A host derives
/// its result classes and implements deliverNext, the delivery step that the
/// result queue runs on the host's delivering thread. Kep_CanceledResult is the
/// final, empty result that answers a request canceled before it ran.
///
/// All three are held through boost::shared_ptr; a result shares its receiver
/// with its request. The identifier and the final flag never change after
/// construction and may be read from any thread; the finished flag is atomic.
#ifndef KEP_RESULT_H_
#define KEP_RESULT_H_

#include <stdint.h>

#include <atomic>

#include <boost/shared_ptr.hpp>

#include "kep/config.h"
#include "kep/request_id.h"

/// @ingroup host
/// The receiver of a request's results: owns the request's identifier; a host
/// derives it to keep what the results deliver.
class KEP_EXPORT Kep_ResultsCB {
 public:
  /// Without an argument the receiver belongs to a new request and takes a
  /// fresh identifier; otherwise it carries exactly `id`.
  explicit Kep_ResultsCB(Kep_RequestID id = Kep_RequestID(Kep_RequestID::New));
  /// Copies the identifier and the finished flag as they are now; the copy
  /// then finishes on its own.
  Kep_ResultsCB(const Kep_ResultsCB& other);
  Kep_ResultsCB& operator=(const Kep_ResultsCB&) = delete;
  virtual ~Kep_ResultsCB();

  /// Cancels the request through Kep::cancelRequest and answers the engine's
  /// answer; answers false, posting nothing, once the receiver is finished.
  /// Any thread.
  virtual bool cancelRequest();
  /// The result queue has disposed of a result of this request: delivered a
  /// final one, or dropped one as canceled. Any thread.
  virtual bool isFinished() const;

  /// The identifier of the request this receiver belongs to. Inline: every
  /// send and every delivered result asks for it.
  Kep_RequestID getRequestID() const {
    // The New marker a receiver was given is answered as it is.
    return Kep_RequestID(mRequestIDValue, Kep_RequestID::KeptValue());
  }

 private:
  friend class Kep_Result;
  // The mark publishes what the delivery before it did: a thread that sees it
  // set sees the results delivered. Nothing orders it against other flags, so
  // a release store serves, where a sequentially consistent one would cost a
  // locked exchange per disposed result. Inline, as the result queue marks
  // every result it disposes of.
  void setFinished(bool finished) { mFinished.store(finished, std::memory_order_release); }

  /// The identifier's value. Kept bare: a Kep_RequestID object carries a
  /// table pointer, which would make every receiver twice as large.
  int32_t mRequestIDValue;
  std::atomic<bool> mFinished;
};

/// @ingroup host
/// The base of everything a request sends back: the host implements
/// deliverNext, which runs on the delivering thread.
class KEP_EXPORT Kep_Result {
 public:
  /// `resultsCB` is the receiver of the result's request and may be empty;
  /// `finalResult` says whether this is the request's last result.
  Kep_Result(boost::shared_ptr<Kep_ResultsCB> resultsCB, bool finalResult);
  /// A copy shares the receiver and the final flag.
  Kep_Result(const Kep_Result& other);
  /// Takes `other`'s receiver and final flag.
  Kep_Result& operator=(const Kep_Result& other);
  virtual ~Kep_Result();

  /// The receiver's identifier; Null (0) when the result has no receiver, which
  /// the result queue discards as not valid.
  virtual Kep_RequestID getRequestID() const;
  /// This is the request's last result, as given at construction.
  virtual bool isFinalResult() const;
  /// One delivery step, run on the delivering thread with no engine lock held:
  /// true when more remains to deliver (the result stays at its place in the
  /// queue and is stepped again), false when this result is done. May push
  /// results, send and cancel requests. An exception leaves the result queued
  /// at its place: a step that always throws holds it there, and with it
  /// every result behind it for deliveries that name no request.
  virtual bool deliverNext() = 0;

  /// Marks the receiver finished; nothing without a receiver. The result queue
  /// calls it for every result it disposes of.
  void setFinished() {
    if (mResultsCBSP) mResultsCBSP->setFinished(true);
  }

  /// The receiver given at construction.
  const boost::shared_ptr<Kep_ResultsCB>& resultsCB() const { return mResultsCBSP; }

 private:
  friend class Kep_ThreadSafeResultQImpl;

  bool mFinalResult;
  boost::shared_ptr<Kep_ResultsCB> mResultsCBSP;
  /// How many places of result queues hold this object; lets a queue remove a
  /// result that is queued once without walking the queue.
  std::atomic<int> mQueuedPlaces;
};

/// @ingroup conveniences
/// The final, empty result that answers a request canceled before it ran.
class KEP_EXPORT Kep_CanceledResult : public Kep_Result {
 public:
  /// A final result for `resultsCB`'s request.
  explicit Kep_CanceledResult(boost::shared_ptr<Kep_ResultsCB> resultsCB);
  /// Shares `other`'s receiver.
  Kep_CanceledResult(const Kep_CanceledResult& other);
  /// Takes `other`'s receiver.
  Kep_CanceledResult& operator=(const Kep_CanceledResult& other);
  ~Kep_CanceledResult() override;

  /// Nothing to deliver: done at once.
  bool deliverNext() override;
};

#endif  // KEP_RESULT_H_
