// Kep_LatencyHistogram: durations in nanoseconds counted in fixed buckets by
// one writing thread, read and merged by any other.
//
// The buckets are log-linear: exact below 16 ns, then 16 per power of two up
// to 2^44 ns (about 4.9 hours), and one last bucket for anything longer; the
// count, the sum and the maximum are kept exactly. Record allocates nothing
// and takes no lock: every field is an atomic that only the owning thread
// writes (a load and a store, no read-modify-write), so readers on other
// threads see each field whole, if not all fields of one record at once.
//
// Kep_HistogramSum adds up the histograms of several writers on the reading
// thread and turns them into a Kep_TimingStatistics.
#ifndef KEP_SRC_PROCESSING_LATENCY_HISTOGRAM_H_
#define KEP_SRC_PROCESSING_LATENCY_HISTOGRAM_H_

#include <stdint.h>

#include <atomic>

#include "kep/statistics.h"

class Kep_LatencyHistogram {
 public:
  static constexpr int kSubBucketBits = 4;
  static constexpr int kSubBuckets = 1 << kSubBucketBits;
  static constexpr int kTopExponent = 44;
  // The exact buckets, 16 per power of two from 2^4 to 2^44, and the last.
  static constexpr int kBuckets = (kTopExponent - kSubBucketBits + 2) * kSubBuckets + 1;

  Kep_LatencyHistogram() { Clear(); }
  Kep_LatencyHistogram(const Kep_LatencyHistogram&) = delete;
  Kep_LatencyHistogram& operator=(const Kep_LatencyHistogram&) = delete;

  // The writing thread only.
  void Record(uint64_t nanoseconds) {
    Bump(mBuckets[BucketOf(nanoseconds)], 1);
    Bump(mCount, 1);
    Bump(mSum, nanoseconds);
    if (nanoseconds > mMax.load(std::memory_order_relaxed)) {
      mMax.store(nanoseconds, std::memory_order_relaxed);
    }
  }
  // The writing thread only, or while no thread writes.
  void Clear();

  static int BucketOf(uint64_t nanoseconds);
  // The largest duration that falls into `bucket`.
  static uint64_t UpperEdgeOf(int bucket);

 private:
  friend class Kep_HistogramSum;

  static void Bump(std::atomic<uint64_t>& field, uint64_t by) {
    field.store(field.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
  }

  std::atomic<uint64_t> mCount;
  std::atomic<uint64_t> mSum;
  std::atomic<uint64_t> mMax;
  std::atomic<uint64_t> mBuckets[kBuckets];
};

class Kep_HistogramSum {
 public:
  Kep_HistogramSum();
  void Add(const Kep_LatencyHistogram& histogram);
  Kep_TimingStatistics Summary() const;

 private:
  // The shortest bucket edge below which at least `permille` of the
  // durations fall, never above the maximum.
  uint64_t Percentile(uint64_t permille) const;

  uint64_t mCount;
  uint64_t mSum;
  uint64_t mMax;
  uint64_t mBuckets[Kep_LatencyHistogram::kBuckets];
};

#endif  // KEP_SRC_PROCESSING_LATENCY_HISTOGRAM_H_
