// Test-only access to the fresh-identifier counter. Not part of the
// library's interface.
#ifndef KEP_SRC_REQUESTS_REQUEST_ID_TEST_SEAM_H_
#define KEP_SRC_REQUESTS_REQUEST_ID_TEST_SEAM_H_

#include <stdint.h>

namespace kep_testing {

// Places the counter: the next fresh identifier follows `lastValue`.
void SetLastRequestIDValue(int32_t lastValue);
int32_t LastRequestIDValue();

}  // namespace kep_testing

#endif  // KEP_SRC_REQUESTS_REQUEST_ID_TEST_SEAM_H_
