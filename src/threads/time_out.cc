#include "threads/time_out.h"

namespace Threads {

std::chrono::steady_clock::time_point Deadline(int64_t timeout) {
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  using std::chrono::steady_clock;
  using std::chrono::system_clock;

  const auto now = steady_clock::now();
  // A wait that ends later than the clock can express is as good as
  // unbounded; adding it to the clock would overflow and end the wait at once.
  const auto latest = steady_clock::time_point::max();
  if (timeout < 0) {
    // -INT64_MIN is not representable; such a wait is as good as unbounded.
    if (timeout == INT64_MIN) return latest;
    if (-timeout >= duration_cast<microseconds>(latest - now).count()) return latest;
    return now + microseconds(-timeout);
  }
  // Microseconds after the epoch beyond what the system clock holds.
  if (timeout > duration_cast<microseconds>(system_clock::duration::max()).count()) return latest;
  const auto absolute = system_clock::time_point(microseconds(timeout));
  const auto remaining = absolute - system_clock::now();
  if (remaining <= system_clock::duration::zero()) return now;
  const auto steadyRemaining = duration_cast<steady_clock::duration>(remaining);
  if (steadyRemaining >= latest - now) return latest;
  return now + steadyRemaining;
}

}  // namespace Threads
