// The counter that fresh request identifiers come from, for code that must
// tell when an identifier was last handed out. Not part of the library's
// interface.
#ifndef KEP_SRC_REQUESTS_REQUEST_ID_COUNTER_H_
#define KEP_SRC_REQUESTS_REQUEST_ID_COUNTER_H_

#include "threads/wrapping_counter.h"

// Numbers are identifier values as 32-bit words; any thread.
const Threads::WrappingCounter& Kep_RequestIDCounter();

#endif  // KEP_SRC_REQUESTS_REQUEST_ID_COUNTER_H_
