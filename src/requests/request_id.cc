#include "kep/request_id.h"

#include <atomic>

#include "requests/request_id_test_seam.h"

namespace {

// The last value handed out; the first fresh identifier is 1.
std::atomic<int32_t> sLastRequestIDValue(0);

bool IsReserved(int32_t value) { return value <= 0 && value >= Kep_RequestID::Unsupported; }

int32_t NextFreshValue(int32_t last) {
  // Two's-complement wrap: 2147483647 is followed by -2147483648.
  int32_t next = static_cast<int32_t>(static_cast<uint32_t>(last) + 1u);
  while (IsReserved(next)) ++next;
  return next;
}

}  // namespace

namespace kep_testing {

void SetLastRequestIDValue(int32_t lastValue) { sLastRequestIDValue.store(lastValue); }
int32_t LastRequestIDValue() { return sLastRequestIDValue.load(); }

}  // namespace kep_testing

Kep_RequestID::Kep_RequestID(RequestType type)
    : mValue(type == New ? static_cast<int32_t>(createRequestIDValue()) : type) {}

Kep_RequestID::Kep_RequestID(const Kep_RequestID& other) = default;
Kep_RequestID& Kep_RequestID::operator=(const Kep_RequestID& other) = default;
Kep_RequestID::~Kep_RequestID() = default;

long Kep_RequestID::createRequestIDValue() {
  int32_t last = sLastRequestIDValue.load(std::memory_order_relaxed);
  int32_t next;
  do {
    next = NextFreshValue(last);
  } while (!sLastRequestIDValue.compare_exchange_weak(last, next, std::memory_order_relaxed));
  return next;
}

void Kep_RequestID::setNew() { mValue = New; }
void Kep_RequestID::setError() { mValue = Error; }
void Kep_RequestID::setNull() { mValue = Null; }

bool Kep_RequestID::isNew() const { return mValue == New; }
bool Kep_RequestID::isError() const { return mValue == Error; }
bool Kep_RequestID::isNull() const { return mValue == Null; }
bool Kep_RequestID::isUnsupported() const { return mValue == Unsupported; }
bool Kep_RequestID::isValid() const { return !IsReserved(mValue); }

long Kep_RequestID::value() const { return mValue; }
long Kep_RequestID::toLong() const { return mValue; }

bool Kep_RequestID::operator==(const Kep_RequestID& other) const { return mValue == other.mValue; }
bool Kep_RequestID::operator!=(const Kep_RequestID& other) const { return mValue != other.mValue; }
bool Kep_RequestID::operator<(const Kep_RequestID& other) const { return mValue < other.mValue; }

void Kep_RequestIDList::operator+=(const Kep_RequestID& id) { insert(id); }

bool Kep_RequestIDList::isValid() const {
  for (const Kep_RequestID& id : *this) {
    if (!id.isValid()) return false;
  }
  return true;
}
