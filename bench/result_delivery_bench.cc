// Cost of draining the result queue, per delivered result, against how many
// results wait. Delivery is the host's hot path: the cost per result must not
// grow with the queue.
#include <benchmark/benchmark.h>

#include <vector>

#include <boost/make_shared.hpp>

#include "kep/kep.h"

namespace {

class TrivialResult : public Kep_Result {
 public:
  explicit TrivialResult(boost::shared_ptr<Kep_ResultsCB> receiver) : Kep_Result(receiver, true) {}
  bool deliverNext() override { return false; }
};

void BM_DrainQueuedResults(benchmark::State& state) {
  const int queued = static_cast<int>(state.range(0));
  Kep_ResultQ resultQ((boost::shared_ptr<boost::function<void()> >()),
                      boost::shared_ptr<Kep_OutputMgr>());
  std::vector<boost::shared_ptr<Kep_Result> > results;
  results.reserve(queued);
  for (int i = 0; i < queued; ++i) {
    results.push_back(boost::make_shared<TrivialResult>(boost::make_shared<Kep_ResultsCB>()));
  }
  for (auto _ : state) {
    state.PauseTiming();
    for (const boost::shared_ptr<Kep_Result>& result : results) resultQ.Push(result);
    state.ResumeTiming();
    while (resultQ.deliverNext(Kep_RequestID())) {
    }
  }
  state.SetItemsProcessed(state.iterations() * queued);
  // Seconds per delivered result, printed with an SI prefix (n for nano).
  state.counters["per_result"] = benchmark::Counter(
      static_cast<double>(queued),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_DrainQueuedResults)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
