// The wall clock that Kep_Timer reads, replaceable by tests. Not part of the
// library's interface.
#ifndef KEP_SRC_BLOCKING_TIMER_CLOCK_H_
#define KEP_SRC_BLOCKING_TIMER_CLOCK_H_

#include <stdint.h>

struct Kep_WallClockTime {
  int64_t seconds;
  unsigned short milliseconds;  // 0 to 999
};

// The current wall-clock time, in whole seconds and milliseconds.
Kep_WallClockTime Kep_ReadWallClock();

namespace kep_testing {

// Makes the timer read `clock` instead of the system clock; null restores it.
void SetTimerClock(Kep_WallClockTime (*clock)());

}  // namespace kep_testing

#endif  // KEP_SRC_BLOCKING_TIMER_CLOCK_H_
