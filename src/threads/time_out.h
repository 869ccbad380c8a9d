// The time-out convention shared by Mutex::Lock and Sema::Decrement.
#ifndef KEP_SRC_THREADS_TIME_OUT_H_
#define KEP_SRC_THREADS_TIME_OUT_H_

#include <chrono>
#include <cstdint>

namespace Threads {

// Wait without limit.
constexpr int64_t kInfinite = INT64_C(0x7FFFFFFFFFFFFFFF);

// A time-out value is one of:
//   kInfinite            wait until the resource is had;
//   a negative value -N  wait at most N microseconds from now (-10000 is 10 ms);
//   0                    do not wait: try once;
//   a positive value N   wait until N microseconds after the Unix epoch of the
//                        system clock.
// Deadline() turns a bounded time-out into a point on the steady clock, which
// is what every wait of the layer measures against.
std::chrono::steady_clock::time_point Deadline(int64_t timeout);

}  // namespace Threads

#endif  // KEP_SRC_THREADS_TIME_OUT_H_
