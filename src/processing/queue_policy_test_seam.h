// Test-only access to the fresh-handle counter. Not part of the library's
// interface.
#ifndef KEP_SRC_PROCESSING_QUEUE_POLICY_TEST_SEAM_H_
#define KEP_SRC_PROCESSING_QUEUE_POLICY_TEST_SEAM_H_

#include <stdint.h>

namespace kep_testing {

// Places the counter: the next fresh handle follows `lastValue`.
void SetLastHandleValue(uint32_t lastValue);

}  // namespace kep_testing

#endif  // KEP_SRC_PROCESSING_QUEUE_POLICY_TEST_SEAM_H_
