#include "kep/blocking.h"

#include "blocking/delivery_step.h"
#include "kep/engine.h"
#include "threads/sema.h"

namespace {

constexpr long kSleepForEver = 2147483647;

}  // namespace

void sleepMilliseconds(long milliseconds) {
  Threads::Sema sema(nullptr, 1);
  const int64_t timeout = milliseconds == kSleepForEver
                              ? Threads::kInfinite
                              : -static_cast<int64_t>(milliseconds) * 1000;
  sema.Decrement("Sleeping", timeout);
}

void PauseBetweenDeliverySteps() { sleepMilliseconds(kDeliveryStepMilliseconds); }

Kep_Blocking::Kep_Blocking()
    : mTimedOut(false), mTimer(new Kep_Timer()), mBlockingFinished(false) {}

Kep_Blocking::Kep_Blocking(const Kep_Blocking& other)
    : mTimedOut(other.mTimedOut.load()),
      mTimer(new Kep_Timer(*other.mTimer)),
      mBlockingFinished(other.mBlockingFinished.load()) {}

Kep_Blocking& Kep_Blocking::operator=(const Kep_Blocking& other) {
  mTimedOut.store(other.mTimedOut.load());
  *mTimer = *other.mTimer;
  mBlockingFinished.store(other.mBlockingFinished.load());
  return *this;
}

Kep_Blocking::~Kep_Blocking() = default;

bool Kep_Blocking::continueWaiting() { return false; }

void Kep_Blocking::waitInProgressCallback() {}

void Kep_Blocking::startTimer() { mTimer->start(); }

double Kep_Blocking::getElapsed() const { return mTimer->elapsedMilliseconds(); }

void Kep_Blocking::setBlockingFinished() { mBlockingFinished.store(true); }

bool Kep_Blocking::getBlockingFinished() const { return mBlockingFinished.load(); }

bool Kep_Blocking::getTimedOut() const { return mTimedOut.load(); }

bool Kep_Blocking::waitForCompletion(Kep_RequestID id, long timeout) {
  if (!id.isValid() || !mTimer) return !mTimedOut.load();
  try {
    mTimer->start();
    for (;;) {
      Kep::deliverNext(id);
      if (mBlockingFinished.load()) break;
      if (mTimer->elapsedMilliseconds() >= static_cast<double>(timeout)) {
        if (!continueWaiting()) {
          mTimedOut.store(true);
          break;
        }
        mTimer->start();
      }
      waitInProgressCallback();
      PauseBetweenDeliverySteps();
    }
  } catch (...) {
    mBlockingFinished.store(true);
    mTimedOut.store(true);
    throw;
  }
  return !mTimedOut.load();
}
