// The floor: the least a hand-written design with kep's hand-offs needs. A
// mutex-and-condition-variable request queue served by N threads; each result
// goes into a second mutex-guarded queue and wakes the one delivering thread
// through the same Waker that kep's callback uses. Cancel by identifier walks
// the waiting list and marks the request, like kep; the worker that takes a
// marked request answers it with a canceled answer instead of running it.
#include <deque>
#include <thread>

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

class FloorEngine : public Engine {
 public:
  explicit FloorEngine(bool hostObjects) : mHostObjects(hostObjects) {}
  ~FloorEngine() override { stopWorkers(); }

  void start(const PoolShape& pool, Sink& sink) override {
    mSink = &sink;
    for (int i = 0; i < pool.workers; ++i) mWorkers.emplace_back([this] { work(); });
  }

  Ticket send(uint64_t tag, Job job) override {
    Request request{0, tag, job, false, nullptr, nullptr};
    if (mHostObjects) {
      HostAllocations host;
      request.receiver = std::make_shared<ReceiverObject>();
      request.object = std::make_shared<RequestObject>();
    }
    Ticket id;
    {
      std::lock_guard<std::mutex> lock(mRequestMutex);
      id = request.id = ++mLastId;
      mRequests.push_back(std::move(request));
    }
    mRequestWaiting.notify_one();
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
    deliverThroughWaker(
        mWaker, *mSink,
        [this] {
          for (;;) {
            Result result;
            {
              std::lock_guard<std::mutex> lock(mResultMutex);
              if (mResults.empty()) return;
              result = std::move(mResults.front());
              mResults.pop_front();
            }
            if (result.canceled) {
              mSink->canceled(result.tag);
            } else {
              mSink->result(result.tag, result.value);
            }
          }
        },
        [this] {
          std::lock_guard<std::mutex> lock(mResultMutex);
          return !mResults.empty();
        });
  }

  void stop() override { stopWorkers(); }

 private:
  struct Request {
    Ticket id;
    uint64_t tag;
    Job job;
    bool canceled;
    std::shared_ptr<ReceiverObject> receiver;
    std::shared_ptr<RequestObject> object;
  };
  struct Result {
    uint64_t tag;
    uint64_t value;
    bool canceled;
    std::shared_ptr<ReceiverObject> receiver;
    std::shared_ptr<ResultObject> object;
  };

  void work() {
    for (;;) {
      Request request;
      {
        std::unique_lock<std::mutex> lock(mRequestMutex);
        mRequestWaiting.wait(lock, [this] { return mStopping || !mRequests.empty(); });
        if (mStopping) return;
        request = std::move(mRequests.front());
        mRequests.pop_front();
      }
      Result result{request.tag, request.canceled ? 0 : runJob(request.tag, request.job),
                    request.canceled, std::move(request.receiver), nullptr};
      if (mHostObjects) {
        HostAllocations host;
        result.object = std::make_shared<ResultObject>();
      }
      request.object.reset();
      {
        std::lock_guard<std::mutex> lock(mResultMutex);
        mResults.push_back(std::move(result));
      }
      mWaker.notify();
    }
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

  const bool mHostObjects;
  Sink* mSink = nullptr;
  std::mutex mRequestMutex;
  std::condition_variable mRequestWaiting;
  std::deque<Request> mRequests;
  Ticket mLastId = 0;
  bool mStopping = false;
  std::mutex mResultMutex;
  std::deque<Result> mResults;
  Waker mWaker;
  std::vector<std::thread> mWorkers;
};

std::string floorVersion() { return "hand-written, std::mutex + std::condition_variable"; }

std::string floorObjectsVersion() {
  return "the floor, plus a kep host's receiver, request and result objects";
}

std::unique_ptr<Engine> makeFloor() { return std::unique_ptr<Engine>(new FloorEngine(false)); }
std::unique_ptr<Engine> makeFloorObjects() {
  return std::unique_ptr<Engine>(new FloorEngine(true));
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
