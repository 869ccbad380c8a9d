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

enum RequestQType : int32_t {
  kRequestQTypeFIFO = 0,  ///< the oldest waiting request first
  kRequestQTypeLIFO = 1,  ///< the newest waiting request first
};

/// Worker priorities, Level1 the lowest and Level5 the highest. How far a
/// process may raise its threads' priority is the system's decision: a level
/// the system refuses leaves the workers at the default priority.
enum RequestQThreadPriority : int32_t {
  kThreadPriorityDefault = 0,
  kThreadPriorityLevel1 = 1,
  kThreadPriorityLevel2 = 2,
  kThreadPriorityLevel3 = 3,
  kThreadPriorityLevel4 = 4,
  kThreadPriorityLevel5 = 5,
};

class KEP_EXPORT Kep_RequestQPolicy {
 public:
  /// Stores the values unchanged. A queue type other than LIFO is served FIFO;
  /// a pool size of 0 is accepted (isValid answers false) and gives a queue
  /// without workers.
  Kep_RequestQPolicy(RequestQType type = kRequestQTypeFIFO,
                     RequestQThreadPriority priority = kThreadPriorityDefault,
                     unsigned long threadPoolSize = 1);
  Kep_RequestQPolicy(const Kep_RequestQPolicy& other);
  Kep_RequestQPolicy& operator=(const Kep_RequestQPolicy& other);
  virtual ~Kep_RequestQPolicy();

  RequestQType getQType() const;
  RequestQThreadPriority getPriority() const;
  unsigned long getThreadPoolSize() const;
  /// The pool size is not 0.
  bool isValid() const;

 private:
  RequestQType mType;
  RequestQThreadPriority mPriority;
  uint32_t mThreadPoolSize;
};

class KEP_EXPORT Kep_RequestQPolicyHandle {
 public:
  /// A fresh number: 1, 2, ... 4294967295, then 1 again.
  Kep_RequestQPolicyHandle();
  /// Exactly `value` (cut to 32 bits); converts, so that 0 names the default
  /// queue wherever a handle is asked for.
  Kep_RequestQPolicyHandle(unsigned long value);  // NOLINT: converts by design
  Kep_RequestQPolicyHandle(const Kep_RequestQPolicyHandle& other);
  Kep_RequestQPolicyHandle& operator=(const Kep_RequestQPolicyHandle& other);
  virtual ~Kep_RequestQPolicyHandle();

  bool operator==(const Kep_RequestQPolicyHandle& other) const;
  bool operator!=(const Kep_RequestQPolicyHandle& other) const;
  bool operator<(const Kep_RequestQPolicyHandle& other) const;
  bool operator>(const Kep_RequestQPolicyHandle& other) const;

  unsigned long toUInt32() const;

 private:
  uint32_t mValue;
};

#endif  // KEP_QUEUE_POLICY_H_
