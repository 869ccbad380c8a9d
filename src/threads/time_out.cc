#include "threads/time_out.h"

namespace Threads {

std::chrono::steady_clock::time_point Deadline(int64_t timeout) {
  const auto now = std::chrono::steady_clock::now();
  if (timeout < 0) {
    // -INT64_MIN is not representable; such a wait is as good as unbounded.
    if (timeout == INT64_MIN) return std::chrono::steady_clock::time_point::max();
    return now + std::chrono::microseconds(-timeout);
  }
  const auto absolute = std::chrono::system_clock::time_point(std::chrono::microseconds(timeout));
  const auto remaining = absolute - std::chrono::system_clock::now();
  if (remaining <= std::chrono::system_clock::duration::zero()) return now;
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(remaining);
}

}  // namespace Threads
