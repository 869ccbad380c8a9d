// Boost.Asio under test: requests are posted to a boost::asio::thread_pool;
// each job posts its result back to an io_context that the delivering thread
// runs. Asio has no cancel for posted work: a canceled flag per request,
// checked by the job, turns it into a canceled answer posted back instead.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/version.hpp>

#include "bench.h"

namespace kepbench {

namespace {

class AsioEngine : public Engine {
 public:
  // One thread runs the io_context, so tell it; other threads still post.
  AsioEngine() : mResults(1), mKeepRunning(boost::asio::make_work_guard(mResults)) {}

  ~AsioEngine() override { stop(); }

  void start(const PoolShape& pool, Sink& sink) override {
    mSink = &sink;
    mCanceled.reset(pool.tags);
    mPool.reset(new boost::asio::thread_pool(static_cast<std::size_t>(pool.workers)));
  }

  Ticket send(uint64_t tag, Job job) override {
    boost::asio::post(*mPool, [this, tag, job] {
      const bool canceled = mCanceled.isSet(tag);
      const uint64_t value = canceled ? 0 : runJob(tag, job);
      boost::asio::post(mResults, [this, tag, value, canceled] {
        if (canceled) {
          mSink->canceled(tag);
        } else {
          mSink->result(tag, value);
        }
        if (mSink->complete()) mResults.stop();
      });
    });
    return tag;
  }

  void cancel(Ticket tag) override { mCanceled.set(tag); }

  void deliver() override {
    if (mSink->complete()) return;
    mResults.restart();
    mResults.run();
  }

  void stop() override {
    if (!mPool) return;
    mPool->join();
    mPool.reset();
    mKeepRunning.reset();
  }

 private:
  Sink* mSink = nullptr;
  CancelFlags mCanceled;
  boost::asio::io_context mResults;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> mKeepRunning;
  std::unique_ptr<boost::asio::thread_pool> mPool;
};

std::string asioVersion() {
  return "Boost.Asio " + std::to_string(BOOST_VERSION / 100000) + "." +
         std::to_string(BOOST_VERSION / 100 % 1000) + " thread_pool + io_context";
}

std::unique_ptr<Engine> makeAsio() { return std::unique_ptr<Engine>(new AsioEngine()); }

}  // namespace

EngineInfo asioEngine() {
  return EngineInfo{"asio", asioVersion, makeAsio,
                    "no cancel for posted work: a canceled flag per request, checked by the "
                    "job, which posts a canceled answer instead",
                    true};
}

}  // namespace kepbench
