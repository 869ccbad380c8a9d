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

Kep_RequestID::~Kep_RequestID() = default;

long Kep_RequestID::createRequestIDValue() {
  int32_t last = sLastRequestIDValue.load(std::memory_order_relaxed);
  int32_t next;
  do {
    next = NextFreshValue(last);
  } while (!sLastRequestIDValue.compare_exchange_weak(last, next, std::memory_order_relaxed));
  return next;
}

void Kep_RequestIDList::operator+=(const Kep_RequestID& id) { insert(id); }

bool Kep_RequestIDList::isValid() const {
  for (const Kep_RequestID& id : *this) {
    if (!id.isValid()) return false;
  }
  return true;
}
