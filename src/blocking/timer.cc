#include <atomic>
#include <chrono>

#include "blocking/timer_clock.h"
#include "kep/blocking.h"

namespace {

Kep_WallClockTime ReadSystemClock() {
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  // Floor division, so times before the epoch keep milliseconds in 0..999.
  int64_t seconds = sinceEpoch / 1000;
  int64_t milliseconds = sinceEpoch % 1000;
  if (milliseconds < 0) {
    milliseconds += 1000;
    --seconds;
  }
  return Kep_WallClockTime{seconds, static_cast<unsigned short>(milliseconds)};
}

std::atomic<Kep_WallClockTime (*)()> sClock(nullptr);

}  // namespace

Kep_WallClockTime Kep_ReadWallClock() {
  Kep_WallClockTime (*clock)() = sClock.load();
  return clock ? clock() : ReadSystemClock();
}

namespace kep_testing {

void SetTimerClock(Kep_WallClockTime (*clock)()) { sClock.store(clock); }

}  // namespace kep_testing

Kep_Timer::Kep_Timer() : mStartSeconds(0), mStartMilliseconds(0) { start(); }

Kep_Timer::~Kep_Timer() = default;

void Kep_Timer::start() {
  const Kep_WallClockTime now = Kep_ReadWallClock();
  mStartSeconds = now.seconds;
  mStartMilliseconds = now.milliseconds;
}

double Kep_Timer::elapsedMilliseconds() const {
  const Kep_WallClockTime now = Kep_ReadWallClock();
  return static_cast<double>(now.seconds - mStartSeconds) * 1000.0 +
         (static_cast<double>(now.milliseconds) - static_cast<double>(mStartMilliseconds));
}
