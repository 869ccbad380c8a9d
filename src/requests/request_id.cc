#include "kep/request_id.h"

#include <atomic>

#include "requests/request_id_test_seam.h"

namespace {

// The last value handed out, as an unsigned word so that it wraps with
// defined behaviour: 2147483647 is followed by -2147483648. The first fresh
// identifier is 1.
std::atomic<uint32_t> sLastRequestIDValue(0);

bool IsReserved(int32_t value) { return value <= 0 && value >= Kep_RequestID::Unsupported; }

}  // namespace

namespace kep_testing {

void SetLastRequestIDValue(int32_t lastValue) {
  sLastRequestIDValue.store(static_cast<uint32_t>(lastValue));
}
int32_t LastRequestIDValue() { return static_cast<int32_t>(sLastRequestIDValue.load()); }

}  // namespace kep_testing

Kep_RequestID::~Kep_RequestID() = default;

long Kep_RequestID::createRequestIDValue() {
  // One increment per call, never a retry loop, so threads creating requests
  // at once do not contend on a compare-and-swap; the reserved values passed
  // at the wrap are skipped by taking the next.
  int32_t next;
  do {
    next = static_cast<int32_t>(sLastRequestIDValue.fetch_add(1, std::memory_order_relaxed) + 1u);
  } while (IsReserved(next));
  return next;
}

void Kep_RequestIDList::operator+=(const Kep_RequestID& id) { insert(id); }

bool Kep_RequestIDList::isValid() const {
  for (const Kep_RequestID& id : *this) {
    if (!id.isValid()) return false;
  }
  return true;
}
