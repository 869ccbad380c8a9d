// Kep_DeliveryStats: how many results the result queue delivered and dropped
// while statistics were collected. Owned by the result queue; counted by the
// delivering thread, read by any thread.
#ifndef KEP_SRC_RESULTS_DELIVERY_STATS_H_
#define KEP_SRC_RESULTS_DELIVERY_STATS_H_

#include "kep/statistics.h"
#include "processing/stats_switch.h"

class Kep_DeliveryStats {
 public:
  void CountDelivered() { Count(mDelivered); }
  void CountDropped() { Count(mDropped); }

  Kep_ResultStatistics Figures(int waiting) const {
    Kep_ResultStatistics figures;
    figures.waiting = waiting > 0 ? static_cast<uint64_t>(waiting) : 0;
    figures.delivered = mDelivered.Value();
    figures.dropped = mDropped.Value();
    return figures;
  }

 private:
  static void Count(Kep_EpochCounter& counter) {
    const uint32_t epoch = Kep_StatsSwitch::StampEpoch();
    if (epoch != 0) counter.Add(epoch, 1);
  }

  Kep_EpochCounter mDelivered;
  Kep_EpochCounter mDropped;
};

#endif  // KEP_SRC_RESULTS_DELIVERY_STATS_H_
