#include "kep/request_id.h"

#include "requests/request_id_counter.h"
#include "requests/request_id_test_seam.h"

namespace {

// Fresh values as 32-bit words, so that they wrap with defined behaviour:
// 2147483647 is followed by -2147483648. The four reserved values, 0 to -3,
// are passed. The first fresh identifier is 1.
Threads::WrappingCounter sRequestIDs(static_cast<uint32_t>(-Kep_RequestID::Unsupported));

}  // namespace

const Threads::WrappingCounter& Kep_RequestIDCounter() { return sRequestIDs; }

namespace kep_testing {

void SetLastRequestIDValue(int32_t lastValue) {
  sRequestIDs.PlaceAfter(static_cast<uint32_t>(lastValue));
}
int32_t LastRequestIDValue() { return static_cast<int32_t>(sRequestIDs.Last()); }

}  // namespace kep_testing

long Kep_RequestID::createRequestIDValue() { return static_cast<int32_t>(sRequestIDs.Take()); }

void Kep_RequestIDList::operator+=(const Kep_RequestID& id) { insert(id); }

bool Kep_RequestIDList::isValid() const {
  for (const Kep_RequestID& id : *this) {
    if (!id.isValid()) return false;
  }
  return true;
}
