// Kep_RPUThread: the thread body of a worker pool's workers.
//
// The threading layer runs each worker on its own clone; every clone points
// at the same unit and at the worker's slot in it, neither of which it owns. The unit outlives its
// workers: it joins them before it lets go of what they use.
#ifndef KEP_SRC_PROCESSING_RPU_THREAD_H_
#define KEP_SRC_PROCESSING_RPU_THREAD_H_

#include "kep/request_processor_unit.h"
#include "threads/thread.h"

class Kep_RPUThread : public Threads::Body {
 public:
  Kep_RPUThread(Kep_RequestProcessorUnit* rpu, Kep_WorkerSlot* slot,
                const Threads::CreateOptions& options)
      : Threads::Body(options), mRPU(rpu), mSlot(slot) {}

  void Run() override {
    if (mRPU) mRPU->threadBody(*mSlot);
  }
  Threads::Body* Clone() const override { return new Kep_RPUThread(*this); }
  ~Kep_RPUThread() override = default;

 private:
  Kep_RPUThread(const Kep_RPUThread& other) = default;

  Kep_RequestProcessorUnit* mRPU;
  // The worker's slot in the unit's processing list.
  Kep_WorkerSlot* mSlot;
};

#endif  // KEP_SRC_PROCESSING_RPU_THREAD_H_
