// kep-bench: what the implementations under test and the workloads share.
//
// Every implementation (kep, libuv, Boost.Asio, oneTBB and the hand-written
// floor) serves the same requests behind the small Engine interface: a request
// carries a tag and a job kind, a worker runs the trivial job, and its one
// result (or, for a canceled request, its canceled answer) is handled on the
// delivering thread, the thread that calls Engine::deliver. The workloads are
// written once, against that interface (workloads.cc).
#ifndef KEP_BENCH_BENCH_H_
#define KEP_BENCH_BENCH_H_

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// ThreadSanitizer does not model memory fences; its builds (compiled, never
// timed) let the Waker take its lock on every notify instead.
#if defined(__SANITIZE_THREAD__)
#define KEP_BENCH_NO_FENCES 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KEP_BENCH_NO_FENCES 1
#endif
#endif

namespace kepbench {

using Clock = std::chrono::steady_clock;

inline double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// What a worker does for one request.
enum class Job : uint8_t {
  kPlain,    // compute the value
  kCounted,  // compute the value and count it in producedCount()
  kHold,     // wait until releaseHeldWorkers(), then compute the value
};

// The trivial work: a few multiplications on the tag.
uint64_t expectedValue(uint64_t tag);
// Runs `job` for `tag` on the calling worker thread and answers the value.
uint64_t runJob(uint64_t tag, Job job);
// Number of kCounted jobs finished so far in this process.
uint64_t producedCount();
// Returns once `count` kHold jobs are waiting; releaseHeldWorkers lets every
// waiting and later kHold job go on.
void waitForHeldWorkers(int count);
void releaseHeldWorkers();

// Where results end up. Only the delivering thread touches a Sink, except
// that engines whose canceled answers are disposed of out of sight report
// them through addCanceledUntagged, also on the delivering thread.
class Sink {
 public:
  // Tags run from 0 to `tags` - 1.
  explicit Sink(uint64_t tags);

  void result(uint64_t tag, uint64_t value);
  void canceled(uint64_t tag);
  // Canceled answers that the engine disposed of without showing the host
  // which request they answered; `total` is the engine's running count.
  void setCanceledUntagged(uint64_t total) { mCanceledUntagged = total; }

  // deliver() returns once at least this many results and canceled answers
  // have arrived (cumulative over the run).
  void require(uint64_t results, uint64_t canceled) {
    mWantResults = results;
    mWantCanceled = canceled;
  }
  bool complete() const {
    return mResults >= mWantResults && mCanceled + mCanceledUntagged >= mWantCanceled;
  }
  uint64_t results() const { return mResults; }

  // After the run: tags for which `canceled(tag)` is true expect a canceled
  // answer, every other tag exactly one right result. Empty when all is well,
  // otherwise what went wrong.
  template <typename IsCanceled>
  std::string verify(IsCanceled isCanceled) const;

 private:
  std::string verifyCounts(uint64_t wantResults, uint64_t wantCanceled, uint64_t checksum) const;

  enum : uint8_t { kNone = 0, kResult = 1, kCanceled = 2 };
  std::vector<uint8_t> mState;
  uint64_t mResults = 0;
  uint64_t mCanceled = 0;
  uint64_t mCanceledUntagged = 0;
  uint64_t mWantResults = 0;
  uint64_t mWantCanceled = 0;
  uint64_t mChecksum = 0;
  uint64_t mDuplicates = 0;
  uint64_t mWrongValues = 0;
  uint64_t mUnknownTags = 0;
};

template <typename IsCanceled>
std::string Sink::verify(IsCanceled isCanceled) const {
  uint64_t wantResults = 0;
  uint64_t wantCanceled = 0;
  uint64_t checksum = 0;
  uint64_t missing = 0;
  uint64_t unexpected = 0;
  for (uint64_t tag = 0; tag < mState.size(); ++tag) {
    if (isCanceled(tag)) {
      ++wantCanceled;
      if (mState[tag] == kResult) ++unexpected;
    } else {
      ++wantResults;
      checksum += expectedValue(tag);
      if (mState[tag] != kResult) ++missing;
    }
  }
  std::string problems = verifyCounts(wantResults, wantCanceled, checksum);
  if (missing != 0) problems += " " + std::to_string(missing) + " requests got no result;";
  if (unexpected != 0) {
    problems += " " + std::to_string(unexpected) + " canceled requests delivered a result;";
  }
  return problems;
}

// The cheap wake-up of a delivering thread: producers call notify() after
// making a result visible, and it touches the mutex only while the delivering
// thread sleeps. kep, the floor and the oneTBB peer use it alike.
class Waker {
 public:
  // Any thread, after the result it announces can be seen by ready().
  void notify() {
#ifndef KEP_BENCH_NO_FENCES
    // Pairs with the fence in sleepUnless: either this load sees the sleeper,
    // or the sleeper's ready() sees the result made visible before the fence.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!mSleeping.load(std::memory_order_relaxed)) return;
#endif
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mPending = true;
    }
    // After the unlock, so that the woken thread does not wake only to wait
    // for the mutex this thread still holds.
    mWakeUp.notify_one();
  }

  // The delivering thread: sleeps until notify() unless ready() answers true
  // once the sleeping flag is up.
  template <typename Ready>
  void sleepUnless(Ready ready) {
    mSleeping.store(true, std::memory_order_relaxed);
#ifndef KEP_BENCH_NO_FENCES
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
    if (!ready()) {
      std::unique_lock<std::mutex> lock(mMutex);
      mWakeUp.wait(lock, [this] { return mPending; });
      // A notify that saw the flag up while ready() answered true leaves
      // mPending set; it only cuts the next sleep short, which is harmless.
      mPending = false;
    }
    mSleeping.store(false, std::memory_order_relaxed);
  }

 private:
  std::atomic<bool> mSleeping{false};
  std::mutex mMutex;
  std::condition_variable mWakeUp;
  bool mPending = false;
};

// The delivering loop of the engines woken through a Waker: drain() handles
// what waits, ready() tells whether anything waits now.
template <typename Drain, typename Ready>
void deliverThroughWaker(Waker& waker, const Sink& sink, Drain drain, Ready ready) {
  for (;;) {
    drain();
    if (sink.complete()) return;
    waker.sleepUnless(ready);
  }
}

// One canceled flag per tag, for the peers without a cancel of their own:
// cancel sets it, the worker that takes the request checks it.
class CancelFlags {
 public:
  void reset(uint64_t tags) { mFlags.reset(new std::atomic<bool>[tags]()); }
  void set(uint64_t tag) { mFlags[tag].store(true, std::memory_order_release); }
  bool isSet(uint64_t tag) const { return mFlags[tag].load(std::memory_order_acquire); }

 private:
  std::unique_ptr<std::atomic<bool>[]> mFlags;
};

// A one-way gate for the sending threads of a run.
class Gate {
 public:
  void open();
  void wait();

 private:
  std::mutex mMutex;
  std::condition_variable mOpened;
  bool mOpen = false;
};

// Heap allocations and the bytes they asked for, made through the global
// operator new while counting is on, all threads together; those made inside
// a HostAllocations scope are also counted apart.
void startCountingAllocations();
void stopCountingAllocations();
uint64_t countedAllocations();
uint64_t countedHostAllocations();
uint64_t countedBytes();
uint64_t countedHostBytes();

// Marks the allocations of the calling thread, while it lives, as made by the
// host program itself rather than by the engine.
class HostAllocations {
 public:
  HostAllocations();
  ~HostAllocations();
  HostAllocations(const HostAllocations&) = delete;
  HostAllocations& operator=(const HostAllocations&) = delete;

 private:
  bool mOuter;
};

// Identifies a sent request for Engine::cancel.
using Ticket = uint64_t;

struct PoolShape {
  int workers;    // worker threads serving the requests
  uint64_t tags;  // tags of this run are below this
};

// One implementation under test. start, deliver, cancel and stop run on the
// delivering thread; send on any thread.
class Engine {
 public:
  virtual ~Engine() = default;
  // `sink` outlives the engine's run.
  virtual void start(const PoolShape& pool, Sink& sink) = 0;
  virtual Ticket send(uint64_t tag, Job job) = 0;
  // Cancels a request that waits for a worker: it will not run, and its
  // canceled answer reaches the sink instead of its result.
  virtual void cancel(Ticket ticket) = 0;
  // Handles results on the calling thread until the sink is complete.
  virtual void deliver() = 0;
  // After the last result: ends the workers.
  virtual void stop() = 0;
};

struct EngineInfo {
  const char* name;
  std::string (*version)();
  std::unique_ptr<Engine> (*make)();
  // How the workloads' cancel maps onto this implementation.
  const char* cancelHow;
  // Whether its per-request allocations go through operator new, where the
  // allocation count sees them.
  bool allocationsCounted;
};

EngineInfo kepEngine();
// kep with Kep::enableStatistics(true): what collecting statistics costs.
EngineInfo kepStatisticsEngine();
EngineInfo asioEngine();
EngineInfo floorEngine();
EngineInfo floorObjectsEngine();
#ifdef KEP_BENCH_WITH_LIBUV
EngineInfo libuvEngine();
#endif
#ifdef KEP_BENCH_WITH_TBB
EngineInfo tbbEngine();
#endif

// The workloads, run in a child process for one engine; they print
// "metric NAME VALUE" lines and answer an empty string when every result was
// verified, otherwise what went wrong.
struct RunPlan {
  std::string measure;  // W1, W2, W3, W4, MEM, ALLOC
  int workers = 1;
  int senders = 1;
  uint64_t requests = 0;
  // W4: the pause between one result and the next send, so that the workers
  // are truly asleep when a request comes.
  uint64_t gapMicros = 0;
};
std::string runMeasurement(const EngineInfo& engine, const RunPlan& plan);

}  // namespace kepbench

#endif  // KEP_BENCH_BENCH_H_
