// Several host threads send and cancel requests on FIFO, LIFO and default
// queues while one thread delivers: every request that was not canceled is
// delivered exactly once in push order, a canceled one delivers nothing once
// its cancel has returned, and the engine comes to rest and shuts down.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "kep/kep.h"
#include "test_support.h"

namespace {

using kep_test::FunctionRequest;
using kep_test::Gate;
using kep_test::kWaitLimit;

constexpr int kSenders = 4;
constexpr int kRequestsPerSender = 750;

// One delivery step: which result of the request, and which step of it.
typedef std::pair<int, int> Step;

// The delivering thread holds this around every delivery step. A canceling
// thread marks its request under it right after the cancel returned, so a
// delivery step that sees the mark began after the cancel had returned.
std::mutex gDeliveryMutex;

// What the test knows of one request.
struct Tracked {
  // The results the request pushes: each entry is the number of extra
  // delivery steps of that result; the last one is final.
  std::vector<int> extraSteps;
  boost::shared_ptr<Kep_ResultsCB> receiver;
  Kep_RequestID id;
  std::atomic<int> processCalls{0};
  // Set (under gDeliveryMutex) once a cancel that answered true returned.
  bool canceled = false;
  // Written by the delivering thread only, under gDeliveryMutex.
  std::vector<Step> delivered;
  int stepsAfterCancel = 0;

  std::vector<Step> allSteps() const {
    std::vector<Step> steps;
    for (size_t result = 0; result < extraSteps.size(); ++result) {
      for (int step = 0; step <= extraSteps[result]; ++step) {
        steps.push_back(Step(static_cast<int>(result), step));
      }
    }
    return steps;
  }
};

class TrackedResult : public Kep_Result {
 public:
  TrackedResult(boost::shared_ptr<Kep_ResultsCB> receiver, Tracked* tracked, int index)
      : Kep_Result(receiver, index + 1 == static_cast<int>(tracked->extraSteps.size())),
        mTracked(tracked),
        mIndex(index),
        mStepsLeft(tracked->extraSteps[index]) {}

  // Runs on the delivering thread, inside its hold of gDeliveryMutex.
  bool deliverNext() override {
    mTracked->delivered.push_back(Step(mIndex, mTracked->extraSteps[mIndex] - mStepsLeft));
    if (mTracked->canceled) ++mTracked->stepsAfterCancel;
    return mStepsLeft-- > 0;
  }

 private:
  Tracked* mTracked;
  int mIndex;
  int mStepsLeft;
};

class EngineConcurrencyTest : public ::testing::Test {
 protected:
  void TearDown() override { Kep::shutdown(); }
};

void markCanceled(Tracked& tracked, bool answer) {
  if (!answer) return;
  std::lock_guard<std::mutex> lock(gDeliveryMutex);
  tracked.canceled = true;
}

TEST_F(EngineConcurrencyTest, SendersCancelersAndOneDelivererAgree) {
  std::mutex pushMutex;
  std::condition_variable pushed;
  long pushes = 0;
  ASSERT_TRUE(Kep::startup(boost::make_shared<boost::function<void()> >([&] {
                             std::lock_guard<std::mutex> lock(pushMutex);
                             ++pushes;
                             pushed.notify_one();
                           }),
                           nullptr));
  Kep_RequestQPolicyHandle fifo(0ul);
  Kep_RequestQPolicyHandle lifo(0ul);
  ASSERT_TRUE(Kep::addQueue(
      boost::make_shared<Kep_RequestQPolicy>(kRequestQTypeFIFO, kThreadPriorityDefault, 2), fifo));
  ASSERT_TRUE(Kep::addQueue(
      boost::make_shared<Kep_RequestQPolicy>(kRequestQTypeLIFO, kThreadPriorityDefault, 2), lifo));
  const Kep_RequestQPolicyHandle defaultQueue(0ul);
  // The default queue is made here: its creation changes the registry, which
  // must not overlap the senders' calls.
  Kep::sendRequest(boost::make_shared<FunctionRequest>(
                       "warm-up", boost::make_shared<Kep_ResultsCB>(), FunctionRequest::Work()),
                   defaultQueue);
  ASSERT_TRUE(Kep::getQueuePolicy(defaultQueue));
  const std::vector<Kep_RequestQPolicyHandle> queues = {fifo, lifo, defaultQueue};

  // Build every request's plan: 1 to 3 results, some of several steps.
  std::vector<std::unique_ptr<Tracked> > tracked;
  for (int i = 0; i < kSenders * kRequestsPerSender; ++i) {
    std::unique_ptr<Tracked> t(new Tracked);
    const int results = 1 + i % 3;
    for (int r = 0; r < results; ++r) t->extraSteps.push_back((i + r) % 4 == 1 ? 2 : 0);
    t->receiver = boost::make_shared<Kep_ResultsCB>();
    t->id = t->receiver->getRequestID();
    tracked.push_back(std::move(t));
  }

  Gate go;
  std::atomic<int> sendersDone(0);
  std::atomic<int> sendErrors(0);
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      if (!go.wait()) return;
      for (int k = 0; k < kRequestsPerSender; ++k) {
        Tracked& t = *tracked[s * kRequestsPerSender + k];
        Tracked* const plan = &t;
        const boost::shared_ptr<Kep_Request> request = boost::make_shared<FunctionRequest>(
            "r" + std::to_string(t.id.value()), t.receiver,
            [plan](FunctionRequest& self, boost::shared_ptr<Kep_ResultQ> resultQ) {
              ++plan->processCalls;
              for (size_t r = 0; r < plan->extraSteps.size(); ++r) {
                resultQ->Push(
                    boost::make_shared<TrackedResult>(self.resultsCB(), plan, static_cast<int>(r)));
              }
            });
        if (Kep::sendRequest(request, queues[(s + k) % queues.size()]) != t.id) ++sendErrors;

        if (k % 5 == 0) {
          // At once: usually while the request still waits.
          markCanceled(t, Kep::cancelRequest(t.id));
        } else if (k % 10 == 7) {
          // Through the receiver, which declines once a result was disposed.
          markCanceled(t, t.receiver->cancelRequest());
        } else if (k % 7 == 3 && k >= 3) {
          // Later: the request may be running, waiting for delivery or done.
          Tracked& earlier = *tracked[s * kRequestsPerSender + k - 3];
          Kep_RequestIDList ids;
          ids += earlier.id;
          markCanceled(earlier, Kep::cancelRequests(ids));
        }
      }
      ++sendersDone;
    });
  }

  bool deliveredAll = false;
  std::thread deliverer([&] {
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    long seen = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      bool more;
      {
        std::lock_guard<std::mutex> lock(gDeliveryMutex);
        more = Kep::deliverNext(Kep_RequestID(Kep_RequestID::Null));
      }
      if (more) continue;
      if (sendersDone.load() == kSenders && Kep::isIdle() && !Kep::resultsAvailable()) {
        deliveredAll = true;
        return;
      }
      std::unique_lock<std::mutex> lock(pushMutex);
      pushed.wait_for(lock, std::chrono::milliseconds(2), [&] { return pushes != seen; });
      seen = pushes;
    }
  });

  go.open();
  for (std::thread& sender : senders) sender.join();
  deliverer.join();
  ASSERT_TRUE(deliveredAll) << "the engine did not come to rest in time";
  EXPECT_EQ(0, sendErrors.load());
  EXPECT_TRUE(Kep::isIdle());

  int canceled = 0;
  int canceledUnrun = 0;
  for (const std::unique_ptr<Tracked>& t : tracked) {
    SCOPED_TRACE("request " + std::to_string(t->id.value()));
    const std::vector<Step> all = t->allSteps();
    ASSERT_LE(t->processCalls.load(), 1);
    if (!t->canceled) {
      EXPECT_EQ(1, t->processCalls.load());
      EXPECT_EQ(all, t->delivered);
      continue;
    }
    ++canceled;
    EXPECT_EQ(0, t->stepsAfterCancel);
    // What was delivered before the cancel is a beginning of the whole, in
    // order and without repeats.
    ASSERT_LE(t->delivered.size(), all.size());
    EXPECT_EQ(std::vector<Step>(all.begin(), all.begin() + t->delivered.size()), t->delivered);
    if (t->processCalls.load() == 0) {
      ++canceledUnrun;
      EXPECT_TRUE(t->delivered.empty());
    }
  }
  // The mix really covered both kinds.
  EXPECT_GT(canceled, 0);
  EXPECT_LT(canceled, static_cast<int>(tracked.size()));
  RecordProperty("canceled", canceled);
  RecordProperty("canceledBeforeRunning", canceledUnrun);

  Kep::shutdown();
  EXPECT_FALSE(Kep::isInitialized());
}

// Several threads send the first requests to the default queue at once: one
// default queue is made, and its one worker runs every request.
TEST_F(EngineConcurrencyTest, FirstSendsToTheDefaultQueueMakeOneQueue) {
  ASSERT_TRUE(Kep::startup(boost::shared_ptr<boost::function<void()> >(), nullptr));
  constexpr int kFirstSenders = 8;
  const Kep_RequestQPolicyHandle defaultQueue(0ul);
  Gate go;
  kep_test::CountDown ran(kFirstSenders);
  std::mutex workersMutex;
  std::set<std::thread::id> workers;
  std::atomic<int> answeredValid(0);
  std::vector<std::thread> senders;
  for (int i = 0; i < kFirstSenders; ++i) {
    senders.emplace_back([&] {
      if (!go.wait()) return;
      const Kep_RequestID id =
          Kep::sendRequest(boost::make_shared<FunctionRequest>(
                               "first", boost::make_shared<Kep_ResultsCB>(),
                               [&](FunctionRequest&, boost::shared_ptr<Kep_ResultQ>) {
                                 {
                                   std::lock_guard<std::mutex> lock(workersMutex);
                                   workers.insert(std::this_thread::get_id());
                                 }
                                 ran.arrive();
                               }),
                           defaultQueue);
      if (id.isValid()) ++answeredValid;
    });
  }
  go.open();
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(kFirstSenders, answeredValid.load());
  ASSERT_TRUE(ran.wait());
  {
    std::lock_guard<std::mutex> lock(workersMutex);
    EXPECT_EQ(1u, workers.size()) << "the requests ran on workers of more than one queue";
  }
  const std::string audit = Kep::audit();
  EXPECT_EQ(0u, audit.find("RPU: 0\n"));
  EXPECT_EQ(std::string::npos, audit.find("RPU: ", 1)) << audit;
}

}  // namespace
