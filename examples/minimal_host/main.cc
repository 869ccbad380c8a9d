// A minimal kep host: one request squares a number on a worker thread, its
// result is delivered on the main thread.
#include <kep/kep.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace {

std::mutex gMutex;
std::condition_variable gResultsArrived;
bool gPending = false;

// Called on the worker thread for every pushed result: wake the main thread.
void resultsAvailable() {
  std::lock_guard<std::mutex> lock(gMutex);
  gPending = true;
  gResultsArrived.notify_one();
}

// The receiver keeps what the results deliver.
class SquareReceiver : public Kep_ResultsCB {
 public:
  long square = 0;
};

// A result's delivery step runs on the thread that calls Kep::deliverNext.
class SquareResult : public Kep_Result {
 public:
  SquareResult(boost::shared_ptr<Kep_ResultsCB> receiver, long square)
      : Kep_Result(receiver, true), mSquare(square) {}
  bool deliverNext() override {
    static_cast<SquareReceiver&>(*resultsCB()).square = mSquare;
    return false;  // done: nothing more to deliver
  }

 private:
  long mSquare;
};

// A request's process runs on a worker thread and pushes its results.
class SquareRequest : public Kep_Request {
 public:
  SquareRequest(boost::shared_ptr<Kep_ResultsCB> receiver, long value)
      : Kep_Request("square", receiver), mValue(value) {}
  void process(boost::shared_ptr<Kep_ResultQ> resultQ) override {
    resultQ->Push(boost::shared_ptr<Kep_Result>(new SquareResult(resultsCB(), mValue * mValue)));
  }

 private:
  long mValue;
};

}  // namespace

int main() {
  boost::shared_ptr<boost::function<void()> > callback(
      new boost::function<void()>(&resultsAvailable));
  if (!Kep::startup(callback, nullptr)) return 1;

  boost::shared_ptr<Kep_RequestQPolicy> policy(
      new Kep_RequestQPolicy(kRequestQTypeFIFO, kThreadPriorityDefault, 2));
  Kep_RequestQPolicyHandle queue;
  if (!Kep::addQueue(policy, queue)) return 1;

  const int kRequests = 3;
  boost::shared_ptr<SquareReceiver> receivers[kRequests];
  for (int i = 0; i < kRequests; ++i) {
    receivers[i].reset(new SquareReceiver());
    const Kep_RequestID id = Kep::sendRequest(
        boost::shared_ptr<Kep_Request>(new SquareRequest(receivers[i], i + 2)), queue);
    std::printf("sent request %ld\n", id.value());
  }

  // Deliver on this thread until every receiver has its result.
  for (int done = 0; done < kRequests;) {
    {
      std::unique_lock<std::mutex> lock(gMutex);
      gResultsArrived.wait(lock, [] { return gPending; });
      gPending = false;
    }
    while (Kep::deliverNext(Kep_RequestID())) {
    }
    done = 0;
    for (int i = 0; i < kRequests; ++i) done += receivers[i]->isFinished() ? 1 : 0;
  }
  for (int i = 0; i < kRequests; ++i) {
    std::printf("request %ld: %d squared is %ld\n", receivers[i]->getRequestID().value(), i + 2,
                receivers[i]->square);
  }
  Kep::shutdown();
  return 0;
}
