// The floor: the least a hand-written design with kep's hand-offs needs,
// written the way a careful engineer writes it.
//
// Requests: one mutex, one condition variable and a waiting list, served by N
// threads. The mutex also guards a count of idle workers and of wake-ups
// already signalled, so that a send notifies only when a worker is idle and
// no wake-up is on its way, and notifies after unlocking. A worker that wakes
// and leaves requests behind passes the wake-up on to the next idle worker,
// so that each waiting request still finds one, while a single sender feeding
// a pool wakes one worker at a time instead of every idle one. A worker
// drains the list before it waits again.
//
// Results: a vector under a mutex. The delivering thread swaps it out whole
// and handles the batch without the lock; a worker wakes it only when it has
// said, under that mutex, that it is waiting.
//
// Cancel by identifier walks the waiting list and marks the request, like
// kep; the worker that takes a marked request answers it with a canceled
// answer instead of running it.
//
// floor-obj is the same design carrying the three heap objects a kep host
// makes per request, so the table separates what kep's hand-offs cost from
// what the host's objects cost.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <type_traits>

#include "bench.h"

namespace kepbench {

namespace {

// Sizes of a kep host's objects in the kep engine of this benchmark.
struct ReceiverObject {
  char bytes[32];
};
struct RequestObject {
  char bytes[88];
};
struct ResultObject {
  char bytes[64];
};

// What floor-obj carries with a request: a receiver and a request object made
// by the sending thread. The request object is freed on the worker, the
// receiver travels on with the result.
struct HostRequestObjects {
  static HostRequestObjects make() {
    HostAllocations host;
    return HostRequestObjects{std::make_shared<ReceiverObject>(),
                              std::make_shared<RequestObject>()};
  }
  std::shared_ptr<ReceiverObject> receiver;
  std::shared_ptr<RequestObject> request;
};

// What floor-obj carries with a result: the request's receiver and a result
// object made by the worker; both are freed on the delivering thread.
struct HostResultObjects {
  static HostResultObjects make(HostRequestObjects&& objects) {
    objects.request.reset();
    HostAllocations host;
    return HostResultObjects{std::move(objects.receiver), std::make_shared<ResultObject>()};
  }
  std::shared_ptr<ReceiverObject> receiver;
  std::shared_ptr<ResultObject> result;
};

// The plain floor carries nothing.
struct NoRequestObjects {
  static NoRequestObjects make() { return {}; }
};
struct NoResultObjects {
  static NoResultObjects make(NoRequestObjects&&) { return {}; }
};

template <bool kHostObjects>
class FloorEngine : public Engine {
 public:
  ~FloorEngine() override { stopWorkers(); }

  void start(const PoolShape& pool, Sink& sink) override {
    mSink = &sink;
    for (int i = 0; i < pool.workers; ++i) mWorkers.emplace_back([this] { work(); });
  }

  Ticket send(uint64_t tag, Job job) override {
    Request request{0, tag, job, false, RequestObjects::make()};
    Ticket id;
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mRequestMutex);
      id = request.id = ++mLastId;
      mRequests.push_back(std::move(request));
      wake = mIdleWorkers > 0 && mWakeUpsSignalled == 0;
      if (wake) ++mWakeUpsSignalled;
    }
    if (wake) mRequestWaiting.notify_one();
    return id;
  }

  void cancel(Ticket id) override {
    std::lock_guard<std::mutex> lock(mRequestMutex);
    for (Request& request : mRequests) {
      if (request.id == id) {
        request.canceled = true;
        return;
      }
    }
  }

  void deliver() override {
    while (!mSink->complete()) {
      {
        std::unique_lock<std::mutex> lock(mResultMutex);
        while (mResults.empty()) {
          mDelivererWaiting = true;
          mResultsWaiting.wait(lock);
        }
        mBatch.swap(mResults);
      }
      for (Result& result : mBatch) {
        if (result.canceled) {
          mSink->canceled(result.tag);
        } else {
          mSink->result(result.tag, result.value);
        }
      }
      mBatch.clear();
    }
  }

  void stop() override { stopWorkers(); }

 private:
  using RequestObjects =
      typename std::conditional<kHostObjects, HostRequestObjects, NoRequestObjects>::type;
  using ResultObjects =
      typename std::conditional<kHostObjects, HostResultObjects, NoResultObjects>::type;

  struct Request {
    Ticket id;
    uint64_t tag;
    Job job;
    bool canceled;
    RequestObjects objects;
  };
  struct Result {
    uint64_t tag;
    uint64_t value;
    bool canceled;
    ResultObjects objects;
  };

  void work() {
    for (;;) {
      Request request{};
      if (!take(request)) return;
      Result result{request.tag, request.canceled ? 0 : runJob(request.tag, request.job),
                    request.canceled, ResultObjects::make(std::move(request.objects))};
      push(std::move(result));
    }
  }

  // Waits for the next request; false once the engine stops.
  bool take(Request& request) {
    std::unique_lock<std::mutex> lock(mRequestMutex);
    while (!mStopping && mRequests.empty()) {
      ++mIdleWorkers;
      mRequestWaiting.wait(lock);
      --mIdleWorkers;
      // Whichever worker wakes takes one signalled wake-up off the count: a
      // spurious wake-up can only make the count too low, which costs a
      // notify that was not needed, never a request left with no worker.
      if (mWakeUpsSignalled > 0) --mWakeUpsSignalled;
    }
    if (mStopping) return false;
    request = std::move(mRequests.front());
    mRequests.pop_front();
    const bool wake = !mRequests.empty() && mIdleWorkers > mWakeUpsSignalled;
    if (wake) ++mWakeUpsSignalled;
    lock.unlock();
    if (wake) mRequestWaiting.notify_one();
    return true;
  }

  void push(Result&& result) {
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mResultMutex);
      mResults.push_back(std::move(result));
      wake = mDelivererWaiting;
      mDelivererWaiting = false;
    }
    if (wake) mResultsWaiting.notify_one();
  }

  void stopWorkers() {
    {
      std::lock_guard<std::mutex> lock(mRequestMutex);
      mStopping = true;
    }
    mRequestWaiting.notify_all();
    for (std::thread& worker : mWorkers) worker.join();
    mWorkers.clear();
  }

  Sink* mSink = nullptr;

  // Lock order: a thread holds at most one of the two mutexes.
  std::mutex mRequestMutex;
  std::condition_variable mRequestWaiting;
  std::deque<Request> mRequests;  // guarded by mRequestMutex, as are the four below
  Ticket mLastId = 0;
  int mIdleWorkers = 0;
  int mWakeUpsSignalled = 0;
  bool mStopping = false;

  std::mutex mResultMutex;
  std::condition_variable mResultsWaiting;
  std::vector<Result> mResults;    // guarded by mResultMutex
  bool mDelivererWaiting = false;  // guarded by mResultMutex
  std::vector<Result> mBatch;      // the delivering thread's alone

  std::vector<std::thread> mWorkers;
};

std::string floorVersion() {
  return "hand-written: a mutex + condition variable with idle and signalled counts; results "
         "swapped out whole";
}

std::string floorObjectsVersion() {
  return "the floor, plus a kep host's receiver, request and result objects";
}

std::unique_ptr<Engine> makeFloor() { return std::unique_ptr<Engine>(new FloorEngine<false>()); }
std::unique_ptr<Engine> makeFloorObjects() {
  return std::unique_ptr<Engine>(new FloorEngine<true>());
}

}  // namespace

EngineInfo floorEngine() {
  return EngineInfo{"floor", floorVersion, makeFloor,
                    "cancel by identifier walks the waiting list and marks the request; the "
                    "worker answers it with a canceled answer",
                    true};
}

EngineInfo floorObjectsEngine() {
  return EngineInfo{"floor-obj", floorObjectsVersion, makeFloorObjects, "as the floor", true};
}

}  // namespace kepbench
