// oneTBB under test: requests are enqueued into a task_arena of the pool's
// size; each task pushes its result into a tbb::concurrent_queue and wakes the
// delivering thread through the same Waker that kep's callback uses. oneTBB
// has no cancel for one enqueued task: a canceled flag per request, checked by
// the task, turns it into a canceled answer instead.
#include <algorithm>
#include <new>
#include <thread>

#include <oneapi/tbb/concurrent_queue.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/version.h>

#include "bench.h"

namespace kepbench {

namespace {

class TbbEngine : public Engine {
 public:
  ~TbbEngine() override { stop(); }

  void start(const PoolShape& pool, Sink& sink) override {
    mSink = &sink;
    mCanceled.reset(pool.tags);
    // The scheduler's workers are shared by all arenas and by default number
    // one less than the cores; a pool larger than that (four workers on a
    // two-core machine) needs the limit raised.
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    mSchedulerHandle = oneapi::tbb::task_scheduler_handle(oneapi::tbb::attach{});
    mParallelism.reset(new oneapi::tbb::global_control(
        oneapi::tbb::global_control::max_allowed_parallelism,
        static_cast<std::size_t>(std::max(cores, pool.workers + 1))));
    // No slot kept for an outside thread: all `workers` slots serve requests.
    mArena.reset(new oneapi::tbb::task_arena(pool.workers, 0));
    mArena->initialize();
  }

  Ticket send(uint64_t tag, Job job) override {
    mArena->enqueue([this, tag, job] {
      const bool canceled = mCanceled.isSet(tag);
      mResults.push(Result{tag, canceled ? 0 : runJob(tag, job), canceled});
      mWaker.notify();
    });
    return tag;
  }

  void cancel(Ticket tag) override { mCanceled.set(tag); }

  void deliver() override {
    deliverThroughWaker(
        mWaker, *mSink,
        [this] {
          Result result;
          while (mResults.try_pop(result)) {
            if (result.canceled) {
              mSink->canceled(result.tag);
            } else {
              mSink->result(result.tag, result.value);
            }
          }
        },
        [this] { return !mResults.empty(); });
  }

  // A task may still be in its last lines (the wake-up) after its result was
  // handled; waiting for the scheduler's workers to end makes sure none runs.
  void stop() override {
    if (!mArena) return;
    mArena.reset();
    mParallelism.reset();
    oneapi::tbb::finalize(mSchedulerHandle, std::nothrow);
  }

 private:
  struct Result {
    uint64_t tag;
    uint64_t value;
    bool canceled;
  };

  Sink* mSink = nullptr;
  CancelFlags mCanceled;
  oneapi::tbb::concurrent_queue<Result> mResults;
  Waker mWaker;
  oneapi::tbb::task_scheduler_handle mSchedulerHandle;
  std::unique_ptr<oneapi::tbb::global_control> mParallelism;
  std::unique_ptr<oneapi::tbb::task_arena> mArena;
};

std::string tbbVersion() {
  return std::string("oneTBB ") + TBB_runtime_version() + " task_arena::enqueue + concurrent_queue";
}

std::unique_ptr<Engine> makeTbb() { return std::unique_ptr<Engine>(new TbbEngine()); }

}  // namespace

EngineInfo tbbEngine() {
  return EngineInfo{"tbb", tbbVersion, makeTbb,
                    "no cancel for one enqueued task: a canceled flag per request, checked by "
                    "the task, which pushes a canceled answer instead",
                    false};
}

}  // namespace kepbench
