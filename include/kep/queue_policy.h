/// @file
/// Queue policies and handles.
///
/// A Kep_RequestQPolicy says how a request queue is served: the order in which
/// waiting requests are taken, the priority of its worker threads and how many
/// there are. It never changes once built, so any thread may read it. A
/// Kep_RequestQPolicyHandle is the number under which the engine registers a
/// queue; 0 names the engine's default queue. Fresh handle numbers come from
/// one process-wide counter, taken atomically, that never yields 0.
#ifndef KEP_QUEUE_POLICY_H_
#define KEP_QUEUE_POLICY_H_

#include <stdint.h>

#include "kep/config.h"

/// @ingroup host
/// The order in which a queue's workers take its waiting requests.
enum RequestQType : int32_t {
  kRequestQTypeFIFO = 0,  ///< the oldest waiting request first
  kRequestQTypeLIFO = 1,  ///< the newest waiting request first
};

/// @ingroup host
/// Worker priorities, Level1 the lowest and Level5 the highest. How far a
/// process may raise its threads' priority is the system's decision: a
/// priority the system refuses leaves the workers at the priority of the
/// thread that made the queue.
enum RequestQThreadPriority : int32_t {
  /// the priority of the thread that called Kep::startup, whichever thread
  /// makes the queue (on Linux raising a thread's priority back needs
  /// privilege)
  kThreadPriorityDefault = 0,
  kThreadPriorityLevel1 = 1,
  kThreadPriorityLevel2 = 2,
  kThreadPriorityLevel3 = 3,
  kThreadPriorityLevel4 = 4,
  kThreadPriorityLevel5 = 5,
};

/// @ingroup host
/// How a queue is served: request order, worker priority, number of workers.
class KEP_EXPORT Kep_RequestQPolicy {
 public:
  /// Stores the values unchanged. A queue type other than LIFO is served FIFO;
  /// a pool size of 0 is accepted (isValid answers false) and gives a queue
  /// without workers.
  Kep_RequestQPolicy(RequestQType type = kRequestQTypeFIFO,
                     RequestQThreadPriority priority = kThreadPriorityDefault,
                     unsigned long threadPoolSize = 1);
  /// Copies the three values.
  Kep_RequestQPolicy(const Kep_RequestQPolicy& other);
  /// Copies the three values.
  Kep_RequestQPolicy& operator=(const Kep_RequestQPolicy& other);
  virtual ~Kep_RequestQPolicy();

  /// The order of the queue, as given.
  RequestQType getQType() const;
  /// The priority of the workers, as given.
  RequestQThreadPriority getPriority() const;
  /// The number of workers, as given.
  unsigned long getThreadPoolSize() const;
  /// The pool size is not 0.
  bool isValid() const;

 private:
  RequestQType mType;
  RequestQThreadPriority mPriority;
  uint32_t mThreadPoolSize;
};

/// @ingroup host
/// The number naming a registered queue; 0 names the default queue.
class KEP_EXPORT Kep_RequestQPolicyHandle {
 public:
  /// A fresh number: 1, 2, ... 4294967295, then 1 again.
  Kep_RequestQPolicyHandle();
  /// Exactly `value` (cut to 32 bits); converts, so that 0 names the default
  /// queue wherever a handle is asked for.
  Kep_RequestQPolicyHandle(unsigned long value);  // NOLINT: converts by design
  /// The same number. Inline, with the destructor and toUInt32: every send
  /// copies a handle and reads its number.
  Kep_RequestQPolicyHandle(const Kep_RequestQPolicyHandle& other) : mValue(other.mValue) {}
  /// Takes `other`'s number.
  Kep_RequestQPolicyHandle& operator=(const Kep_RequestQPolicyHandle& other);
  virtual ~Kep_RequestQPolicyHandle() {}

  /// Comparisons of the numbers, unsigned.
  ///@{
  bool operator==(const Kep_RequestQPolicyHandle& other) const;
  bool operator!=(const Kep_RequestQPolicyHandle& other) const;
  bool operator<(const Kep_RequestQPolicyHandle& other) const;
  bool operator>(const Kep_RequestQPolicyHandle& other) const;
  ///@}

  /// The number.
  unsigned long toUInt32() const { return mValue; }

 private:
  uint32_t mValue;
};

#endif  // KEP_QUEUE_POLICY_H_
