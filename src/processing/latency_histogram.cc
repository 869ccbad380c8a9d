/*
 * Sorts durations into buckets, merges the histograms of several writers and derives the mean and
 * percentiles. BucketOf and UpperEdgeOf must agree on the bucket layout: Record files by the
 * first, Percentile answers by the second. Summary covers the histograms added before it is
 * called.
 */
#include "processing/latency_histogram.h"

#include <algorithm>

void Kep_LatencyHistogram::Clear() {
  mCount.store(0, std::memory_order_relaxed);
  mSum.store(0, std::memory_order_relaxed);
  mMax.store(0, std::memory_order_relaxed);
  for (std::atomic<uint64_t>& bucket : mBuckets) bucket.store(0, std::memory_order_relaxed);
}

// 1000 has its top bit at 9, and 1000 >> 5 is 31, whose low four bits are 15: bucket (9 - 4 + 1) *
// 16 + 15 = 111.
int Kep_LatencyHistogram::BucketOf(uint64_t nanoseconds) {
  if (nanoseconds < static_cast<uint64_t>(kSubBuckets)) return static_cast<int>(nanoseconds);
  // The builtin is undefined for 0, which has returned above.
  const int exponent = 63 - __builtin_clzll(nanoseconds);
  if (exponent > kTopExponent) return kBuckets - 1;
  const int subBucket =
      static_cast<int>(nanoseconds >> (exponent - kSubBucketBits)) & (kSubBuckets - 1);
  return (exponent - kSubBucketBits + 1) * kSubBuckets + subBucket;
}

uint64_t Kep_LatencyHistogram::UpperEdgeOf(int bucket) {
  if (bucket < kSubBuckets) return static_cast<uint64_t>(bucket);
  if (bucket == kBuckets - 1) return UINT64_MAX;
  // Bucket 111 gives exponent 9, width 32 and lower edge 31 * 32 = 992, so its upper edge is 1023.
  const int exponent = bucket / kSubBuckets + kSubBucketBits - 1;
  const uint64_t width = uint64_t(1) << (exponent - kSubBucketBits);
  const uint64_t lowerEdge = static_cast<uint64_t>(kSubBuckets + bucket % kSubBuckets) * width;
  return lowerEdge + width - 1;
}

Kep_HistogramSum::Kep_HistogramSum() : mCount(0), mSum(0), mMax(0), mBuckets() {}

void Kep_HistogramSum::Add(const Kep_LatencyHistogram& histogram) {
  mCount += histogram.mCount.load(std::memory_order_relaxed);
  mSum += histogram.mSum.load(std::memory_order_relaxed);
  mMax = std::max(mMax, histogram.mMax.load(std::memory_order_relaxed));
  for (int bucket = 0; bucket < Kep_LatencyHistogram::kBuckets; ++bucket) {
    mBuckets[bucket] += histogram.mBuckets[bucket].load(std::memory_order_relaxed);
  }
}

uint64_t Kep_HistogramSum::Percentile(uint64_t permille) const {
  // The fields are read one by one while the writer goes on, so the buckets
  // may hold a few more durations than mCount says: rank against their sum.
  uint64_t total = 0;
  for (uint64_t inBucket : mBuckets) total += inBucket;
  if (total == 0) return 0;
  // Rounded up: the median of 3 durations has rank (1500 + 999) / 1000 = 2.
  const uint64_t rank = std::max<uint64_t>(1, (total * permille + 999) / 1000);
  uint64_t seen = 0;
  for (int bucket = 0; bucket < Kep_LatencyHistogram::kBuckets; ++bucket) {
    seen += mBuckets[bucket];
    // The maximum caps the edge: a lone 1000 answers 1000, not 1023.
    if (seen >= rank) return std::min(Kep_LatencyHistogram::UpperEdgeOf(bucket), mMax);
  }
  return mMax;
}

Kep_TimingStatistics Kep_HistogramSum::Summary() const {
  Kep_TimingStatistics summary;
  if (mCount == 0) return summary;
  summary.count = mCount;
  summary.meanNanoseconds = mSum / mCount;
  summary.p50Nanoseconds = Percentile(500);
  summary.p99Nanoseconds = Percentile(990);
  summary.maxNanoseconds = mMax;
  return summary;
}
