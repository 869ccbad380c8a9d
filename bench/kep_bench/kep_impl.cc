// kep under test, driven as a host drives it: a receiver, a request and a
// result object per request, one queue of the pool's size, and a delivering
// thread that the results-available callback wakes and that then calls
// Kep::deliverNext until it answers false.
#include <stdexcept>
#include <utility>

#include <boost/make_shared.hpp>

#include "bench.h"
#include "kep/kep.h"
#include "kep/object_pool.h"

namespace kepbench {

namespace {

class KepEngine;

class BenchResult : public Kep_Result {
 public:
  BenchResult(boost::shared_ptr<Kep_ResultsCB> receiver, Sink* sink, uint64_t tag, uint64_t value)
      : Kep_Result(std::move(receiver), true), mSink(sink), mTag(tag), mValue(value) {}
  bool deliverNext() override {
    mSink->result(mTag, mValue);
    return false;
  }

 private:
  Sink* mSink;
  uint64_t mTag;
  uint64_t mValue;
};

// The answer to a request canceled while it waited. The result queue drops it
// instead of delivering it, so the host sees it only go: its destructor counts
// it, and wakes the delivering thread in case the count is what it waits for.
class BenchCanceledResult : public Kep_CanceledResult {
 public:
  BenchCanceledResult(boost::shared_ptr<Kep_ResultsCB> receiver, std::atomic<uint64_t>* disposed,
                      Waker* waker)
      : Kep_CanceledResult(std::move(receiver)), mDisposed(disposed), mWaker(waker) {}
  ~BenchCanceledResult() override {
    mDisposed->fetch_add(1);
    mWaker->notify();
  }

 private:
  std::atomic<uint64_t>* mDisposed;
  Waker* mWaker;
};

// Every request goes by one name, kept once rather than copied into each.
const Kep_RequestName kJobName("job");

class BenchRequest : public Kep_Request {
 public:
  BenchRequest(boost::shared_ptr<Kep_ResultsCB> receiver, KepEngine* engine, uint64_t tag, Job job)
      : Kep_Request(kJobName, std::move(receiver)), mJob(job), mEngine(engine), mTag(tag) {}
  void process(boost::shared_ptr<Kep_ResultQ> resultQ) override;

 protected:
  boost::shared_ptr<Kep_Result> makeCanceledResult() override;

 private:
  // The smallest field first: it takes the padding at the end of the base.
  Job mJob;
  KepEngine* mEngine;
  uint64_t mTag;
};

class KepEngine : public Engine {
 public:
  explicit KepEngine(bool statistics) : mStatistics(statistics) {}

  void start(const PoolShape& pool, Sink& sink) override {
    mSink = &sink;
    boost::shared_ptr<boost::function<void()> > resultsAvailable(
        new boost::function<void()>([this] { mWaker.notify(); }));
    if (!Kep::startup(resultsAvailable, nullptr)) throw std::runtime_error("Kep::startup failed");
    Kep::enableStatistics(mStatistics);
    boost::shared_ptr<Kep_RequestQPolicy> policy(new Kep_RequestQPolicy(
        kRequestQTypeFIFO, kThreadPriorityDefault, static_cast<unsigned long>(pool.workers)));
    if (!Kep::addQueue(policy, mQueue)) throw std::runtime_error("Kep::addQueue failed");
  }

  Ticket send(uint64_t tag, Job job) override {
    boost::shared_ptr<Kep_Request> request;
    {
      HostAllocations host;
      request = Kep_makePooledSP<BenchRequest>(Kep_makePooledSP<Kep_ResultsCB>(), this, tag, job);
    }
    const Kep_RequestID id = Kep::sendRequest(std::move(request), mQueue);
    if (!id.isValid()) throw std::runtime_error("Kep::sendRequest failed");
    return static_cast<Ticket>(id.value());
  }

  void cancel(Ticket ticket) override {
    const Kep_RequestID id(
        static_cast<Kep_RequestID::RequestType>(static_cast<int32_t>(static_cast<long>(ticket))));
    if (!Kep::cancelRequest(id)) throw std::runtime_error("Kep::cancelRequest failed");
  }

  void deliver() override {
    deliverThroughWaker(
        mWaker, *mSink,
        [this] {
          while (Kep::deliverNext(Kep_RequestID())) {
          }
          mCanceledSeen = mCanceledDisposed.load();
          mSink->setCanceledUntagged(mCanceledSeen);
        },
        [this] { return Kep::resultsAvailable() || mCanceledDisposed.load() != mCanceledSeen; });
  }

  void stop() override { Kep::shutdown(); }

  Sink* sink() const { return mSink; }
  std::atomic<uint64_t>* canceledDisposed() { return &mCanceledDisposed; }
  Waker* waker() { return &mWaker; }

 private:
  const bool mStatistics;
  Sink* mSink = nullptr;
  Waker mWaker;
  Kep_RequestQPolicyHandle mQueue;
  std::atomic<uint64_t> mCanceledDisposed{0};
  uint64_t mCanceledSeen = 0;
};

void BenchRequest::process(boost::shared_ptr<Kep_ResultQ> resultQ) {
  const uint64_t value = runJob(mTag, mJob);
  boost::shared_ptr<Kep_Result> result;
  {
    HostAllocations host;
    result = Kep_makePooledSP<BenchResult>(resultsCB(), mEngine->sink(), mTag, value);
  }
  resultQ->Push(std::move(result));
}

boost::shared_ptr<Kep_Result> BenchRequest::makeCanceledResult() {
  HostAllocations host;
  return Kep_makePooledSP<BenchCanceledResult>(resultsCB(), mEngine->canceledDisposed(),
                                               mEngine->waker());
}

std::string kepVersion() { return "kep (this tree)"; }

std::unique_ptr<Engine> makeKep() { return std::unique_ptr<Engine>(new KepEngine(false)); }

std::unique_ptr<Engine> makeKepWithStatistics() {
  return std::unique_ptr<Engine>(new KepEngine(true));
}

const char kKepCancelHow[] =
    "Kep::cancelRequest(id): the waiting request is marked, answered by a canceled result that "
    "delivery drops";

}  // namespace

EngineInfo kepEngine() { return EngineInfo{"kep", kepVersion, makeKep, kKepCancelHow, true}; }

EngineInfo kepStatisticsEngine() {
  return EngineInfo{"kep-stats", kepVersion, makeKepWithStatistics, kKepCancelHow, true};
}

}  // namespace kepbench
