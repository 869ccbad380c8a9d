/// @file
/// A host thread's synchronous wait for one request.
///
/// A host derives a class from both Kep_ResultsCB and Kep_Blocking and sends a
/// request with an object of it as receiver; such requests go to the head of
/// their queue. A FIFO queue hands it out next, before every request already
/// waiting; a LIFO queue, the default queue among them, hands it out after
/// every request nearer the tail, those sent after it included, so a wait for
/// it may run out while newer work is served first. waitForCompletion then
/// delivers that request's results on the
/// waiting thread, one delivery step every 10 milliseconds, until the class
/// calls setBlockingFinished() (from its results' delivery code or from any
/// other thread) or the time-out passes. The flags only ever go from false to
/// true. The waiting thread is a delivering thread while it waits: a cycle
/// that meets another thread's delivery step delivers nothing and waits for
/// the next cycle, and a wait inside a result's delivery step never delivers.
///
/// Kep_Timer measures wall-clock milliseconds since its start; it follows
/// changes of the system clock.
#ifndef KEP_BLOCKING_H_
#define KEP_BLOCKING_H_

#include <stdint.h>

#include <atomic>
#include <memory>

#include "kep/config.h"
#include "kep/request_id.h"

/// @ingroup conveniences
/// Wall-clock milliseconds since its start, for the blocking wait.
class KEP_EXPORT Kep_Timer {
 public:
  /// Started at construction.
  Kep_Timer();
  virtual ~Kep_Timer();

  /// Starts again from now.
  void start();
  /// Milliseconds since the last start.
  double elapsedMilliseconds() const;

 private:
  friend class Kep_Blocking;

  int64_t mStartSeconds;
  unsigned short mStartMilliseconds;
};

/// @ingroup conveniences
/// A host thread's wait for one request, delivering its results while it
/// waits; a host derives it together with Kep_ResultsCB.
class KEP_EXPORT Kep_Blocking {
 public:
  /// Neither finished nor timed out; the timer starts now.
  Kep_Blocking();
  /// Copies both flags; the copy's own timer holds the source's start time.
  Kep_Blocking(const Kep_Blocking& other);
  /// Copies both flags and the source's start time.
  Kep_Blocking& operator=(const Kep_Blocking& other);
  virtual ~Kep_Blocking();

  /// The host's blocking call. The derived class defines it, typically as
  /// `return waitForCompletion(getRequestID(), timeoutMilliseconds);` once its
  /// request has been sent, and answers whether the wait ended because
  /// blocking was finished. The library never calls it.
  virtual bool waitForResults(long timeoutMilliseconds) = 0;

  /// Asked each time a wait period has run out: true extends the wait by a
  /// full new period. The default ends the wait.
  virtual bool continueWaiting();
  /// Called once per waiting cycle that does not end the wait, before its
  /// sleep. The default does nothing.
  virtual void waitInProgressCallback();

  /// Starts the wait's timer again from now.
  void startTimer();
  /// Milliseconds since the timer's start.
  double getElapsed() const;

  /// Ends the current or next wait after its delivery step. Any thread.
  void setBlockingFinished();
  /// setBlockingFinished() has been called. Any thread.
  bool getBlockingFinished() const;
  /// A wait on this object has timed out. Any thread.
  bool getTimedOut() const;

 protected:
  /// Delivers `id`'s results on this thread, one step per 10 ms cycle, until
  /// setBlockingFinished() or until `timeout` milliseconds pass without
  /// continueWaiting() extending the wait. Answers true when blocking was
  /// finished, false once any wait on this object has timed out. An invalid
  /// `id` returns at once. An exception from a hook ends the wait with both
  /// flags set and reaches the caller.
  bool waitForCompletion(Kep_RequestID id, long timeout);

 private:
  std::atomic<bool> mTimedOut;
  std::unique_ptr<Kep_Timer> mTimer;
  std::atomic<bool> mBlockingFinished;
};

/// Blocks the calling thread for `milliseconds`; 2147483647 blocks for ever.
KEP_EXPORT void sleepMilliseconds(long milliseconds);

#endif  // KEP_BLOCKING_H_
