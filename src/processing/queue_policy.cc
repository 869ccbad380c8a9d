/*
 * Holds a queue's settings as a plain copyable value and gives queues their identity as numbers.
 * Fresh handles draw from one counter shared by the whole process, while handles built from a
 * value leave it alone. Comparisons look at the number only, so copies name the same queue.
 */
#include "kep/queue_policy.h"

#include "processing/queue_policy_test_seam.h"
#include "threads/wrapping_counter.h"

namespace {

// The first fresh handle is 1; 0, the default queue's, is passed.
Threads::WrappingCounter sHandles(0);

}  // namespace

namespace kep_testing {

void SetLastHandleValue(uint32_t lastValue) { sHandles.PlaceAfter(lastValue); }

}  // namespace kep_testing

// The size is kept in 32 bits; getThreadPoolSize and isValid work on the kept value.
Kep_RequestQPolicy::Kep_RequestQPolicy(RequestQType type, RequestQThreadPriority priority,
                                       unsigned long threadPoolSize)
    : mType(type), mPriority(priority), mThreadPoolSize(static_cast<uint32_t>(threadPoolSize)) {}

Kep_RequestQPolicy::Kep_RequestQPolicy(const Kep_RequestQPolicy& other) = default;
Kep_RequestQPolicy& Kep_RequestQPolicy::operator=(const Kep_RequestQPolicy& other) = default;
Kep_RequestQPolicy::~Kep_RequestQPolicy() = default;

RequestQType Kep_RequestQPolicy::getQType() const { return mType; }
RequestQThreadPriority Kep_RequestQPolicy::getPriority() const { return mPriority; }
unsigned long Kep_RequestQPolicy::getThreadPoolSize() const { return mThreadPoolSize; }
bool Kep_RequestQPolicy::isValid() const { return mThreadPoolSize != 0; }

// Each default construction uses up a number, even when the handle is assigned over afterwards.
Kep_RequestQPolicyHandle::Kep_RequestQPolicyHandle() : mValue(sHandles.Take()) {}
Kep_RequestQPolicyHandle::Kep_RequestQPolicyHandle(unsigned long value)
    : mValue(static_cast<uint32_t>(value)) {}
Kep_RequestQPolicyHandle& Kep_RequestQPolicyHandle::operator=(
    const Kep_RequestQPolicyHandle& other) = default;

bool Kep_RequestQPolicyHandle::operator==(const Kep_RequestQPolicyHandle& other) const {
  return mValue == other.mValue;
}
bool Kep_RequestQPolicyHandle::operator!=(const Kep_RequestQPolicyHandle& other) const {
  return mValue != other.mValue;
}
// Plain number order, so the default queue's 0 sorts before every other handle.
bool Kep_RequestQPolicyHandle::operator<(const Kep_RequestQPolicyHandle& other) const {
  return mValue < other.mValue;
}
bool Kep_RequestQPolicyHandle::operator>(const Kep_RequestQPolicyHandle& other) const {
  return mValue > other.mValue;
}
