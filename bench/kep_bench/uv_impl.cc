// libuv under test: uv_queue_work runs each job on libuv's thread pool, and
// its completion runs on the loop thread, which is the delivering thread.
//
// libuv accepts work only on the loop thread. A request sent from another
// thread is handed to the loop instead: it goes into a mutex-guarded list and
// uv_async_send wakes the loop, whose async callback calls uv_queue_work for
// everything listed. Requests sent on the loop thread itself go to
// uv_queue_work at once. The pool's size is fixed per process by
// UV_THREADPOOL_SIZE before the first uv_queue_work; every run of kep-bench is
// a process of its own, so that is where it is set. A waiting request is
// canceled with uv_cancel; its completion then reports UV_ECANCELED.
#include <stdlib.h>

#include <stdexcept>
#include <thread>

#include <uv.h>

#include "bench.h"

namespace kepbench {

namespace {

class UvEngine;

struct UvRequest {
  uv_work_t work;
  UvEngine* engine;
  uint64_t tag;
  uint64_t value;
  Job job;
};

class UvEngine : public Engine {
 public:
  ~UvEngine() override { stop(); }

  void start(const PoolShape& pool, Sink& sink) override {
    mSink = &sink;
    setenv("UV_THREADPOOL_SIZE", std::to_string(pool.workers).c_str(), 1);
    if (uv_loop_init(&mLoop) != 0) throw std::runtime_error("uv_loop_init failed");
    mSubmit.data = this;
    if (uv_async_init(&mLoop, &mSubmit, &UvEngine::onSubmit) != 0) {
      throw std::runtime_error("uv_async_init failed");
    }
    mLoopThread = std::this_thread::get_id();
    mStarted = true;
  }

  Ticket send(uint64_t tag, Job job) override {
    UvRequest* request = new UvRequest;
    request->work.data = request;
    request->engine = this;
    request->tag = tag;
    request->value = 0;
    request->job = job;
    if (std::this_thread::get_id() == mLoopThread) {
      queue(request);
    } else {
      {
        std::lock_guard<std::mutex> lock(mSubmitMutex);
        mSubmitted.push_back(request);
      }
      uv_async_send(&mSubmit);
    }
    return reinterpret_cast<Ticket>(request);
  }

  void cancel(Ticket ticket) override {
    UvRequest* request = reinterpret_cast<UvRequest*>(ticket);
    if (uv_cancel(reinterpret_cast<uv_req_t*>(&request->work)) != 0) {
      throw std::runtime_error("uv_cancel refused a waiting request");
    }
  }

  void deliver() override {
    if (mSink->complete()) return;
    uv_run(&mLoop, UV_RUN_DEFAULT);
  }

  void stop() override {
    if (!mStarted) return;
    mStarted = false;
    uv_close(reinterpret_cast<uv_handle_t*>(&mSubmit), nullptr);
    uv_run(&mLoop, UV_RUN_DEFAULT);
    uv_loop_close(&mLoop);
  }

 private:
  void queue(UvRequest* request) {
    if (uv_queue_work(&mLoop, &request->work, &UvEngine::onWork, &UvEngine::onDone) != 0) {
      throw std::runtime_error("uv_queue_work failed");
    }
  }

  static void onSubmit(uv_async_t* handle) {
    UvEngine* engine = static_cast<UvEngine*>(handle->data);
    {
      // Swapped, not copied: both lists keep their capacity from batch to
      // batch, so handing over allocates nothing once they have grown.
      std::lock_guard<std::mutex> lock(engine->mSubmitMutex);
      engine->mBatch.swap(engine->mSubmitted);
    }
    for (UvRequest* request : engine->mBatch) engine->queue(request);
    engine->mBatch.clear();
  }

  static void onWork(uv_work_t* work) {
    UvRequest* request = static_cast<UvRequest*>(work->data);
    request->value = runJob(request->tag, request->job);
  }

  static void onDone(uv_work_t* work, int status) {
    UvRequest* request = static_cast<UvRequest*>(work->data);
    UvEngine* engine = request->engine;
    if (status == UV_ECANCELED) {
      engine->mSink->canceled(request->tag);
    } else {
      engine->mSink->result(request->tag, request->value);
    }
    delete request;
    if (engine->mSink->complete()) uv_stop(&engine->mLoop);
  }

  Sink* mSink = nullptr;
  uv_loop_t mLoop;
  uv_async_t mSubmit;
  bool mStarted = false;
  std::thread::id mLoopThread;
  std::mutex mSubmitMutex;
  std::vector<UvRequest*> mSubmitted;
  std::vector<UvRequest*> mBatch;
};

std::string uvVersion() { return std::string("libuv ") + uv_version_string() + " uv_queue_work"; }

std::unique_ptr<Engine> makeUv() { return std::unique_ptr<Engine>(new UvEngine()); }

}  // namespace

EngineInfo libuvEngine() {
  return EngineInfo{"libuv", uvVersion, makeUv,
                    "uv_cancel on the loop thread; the completion reports UV_ECANCELED", true};
}

}  // namespace kepbench
