// The pace of the loops that deliver on the caller's thread while it waits
// (Kep::waitUntilIdle, Kep_Blocking::waitForCompletion): one delivery step,
// then one pause. Not part of the library's interface.
#ifndef KEP_SRC_BLOCKING_DELIVERY_STEP_H_
#define KEP_SRC_BLOCKING_DELIVERY_STEP_H_

// The pause between two delivery steps.
constexpr long kDeliveryStepMilliseconds = 10;

// Blocks the calling thread for one pause; nothing can cut it short.
void PauseBetweenDeliverySteps();

#endif  // KEP_SRC_BLOCKING_DELIVERY_STEP_H_
