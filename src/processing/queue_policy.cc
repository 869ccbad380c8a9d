#include "kep/queue_policy.h"

#include <atomic>

#include "processing/queue_policy_test_seam.h"

namespace {

// The last handle number handed out; the first fresh handle is 1.
std::atomic<uint32_t> sLastHandleValue(0);

uint32_t TakeFreshHandleValue() {
  uint32_t last = sLastHandleValue.load(std::memory_order_relaxed);
  uint32_t next;
  do {
    next = last + 1 == 0 ? 1 : last + 1;
  } while (!sLastHandleValue.compare_exchange_weak(last, next, std::memory_order_relaxed));
  return next;
}

}  // namespace

namespace kep_testing {

void SetLastHandleValue(uint32_t lastValue) { sLastHandleValue.store(lastValue); }

}  // namespace kep_testing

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

Kep_RequestQPolicyHandle::Kep_RequestQPolicyHandle() : mValue(TakeFreshHandleValue()) {}
Kep_RequestQPolicyHandle::Kep_RequestQPolicyHandle(unsigned long value)
    : mValue(static_cast<uint32_t>(value)) {}
Kep_RequestQPolicyHandle::Kep_RequestQPolicyHandle(const Kep_RequestQPolicyHandle& other) = default;
Kep_RequestQPolicyHandle& Kep_RequestQPolicyHandle::operator=(
    const Kep_RequestQPolicyHandle& other) = default;
Kep_RequestQPolicyHandle::~Kep_RequestQPolicyHandle() = default;

bool Kep_RequestQPolicyHandle::operator==(const Kep_RequestQPolicyHandle& other) const {
  return mValue == other.mValue;
}
bool Kep_RequestQPolicyHandle::operator!=(const Kep_RequestQPolicyHandle& other) const {
  return mValue != other.mValue;
}
bool Kep_RequestQPolicyHandle::operator<(const Kep_RequestQPolicyHandle& other) const {
  return mValue < other.mValue;
}
bool Kep_RequestQPolicyHandle::operator>(const Kep_RequestQPolicyHandle& other) const {
  return mValue > other.mValue;
}

unsigned long Kep_RequestQPolicyHandle::toUInt32() const { return mValue; }
