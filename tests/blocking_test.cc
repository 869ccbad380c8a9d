// A host thread's blocking wait for one request: how a wait ends (finished,
// timed out, extended, by an exception), what it delivers and on which
// thread, its hooks, its timer, and where blocking requests enter a queue.
#include "kep/blocking.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "blocking/timer_clock.h"
#include "kep/kep.h"
#include "test_support.h"

namespace {

using kep_test::FunctionRequest;
using kep_test::Gate;
using kep_test::kWaitLimit;
using kep_test::PushCounter;
using kep_test::waitUntil;

typedef boost::shared_ptr<Kep_ResultsCB> ReceiverSP;
typedef boost::shared_ptr<Kep_Result> ResultSP;

const long kLongWait =
    static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(kWaitLimit).count());

// A results receiver the host waits on, with hooks it can steer.
class BlockingReceiver : public Kep_ResultsCB, public Kep_Blocking {
 public:
  bool waitForResults(long timeoutMilliseconds) override {
    return waitForCompletion(getRequestID(), timeoutMilliseconds);
  }
  bool waitFor(Kep_RequestID id, long timeout) { return waitForCompletion(id, timeout); }

  bool continueWaiting() override {
    ++continueCalls;
    if (throwFromContinue) throw std::runtime_error("continueWaiting failed");
    return extensions-- > 0;
  }
  void waitInProgressCallback() override {
    ++progressCalls;
    if (throwFromProgress) throw std::runtime_error("waitInProgressCallback failed");
  }

  // Hooks run on the waiting thread, which is also the one that reads these.
  int extensions = 0;
  int continueCalls = 0;
  int progressCalls = 0;
  bool throwFromContinue = false;
  bool throwFromProgress = false;
};

// A result that counts its delivery steps and the threads they ran on. It is
// done after `totalSteps` steps (never, for -1) and finishes `waiter`'s
// blocking in step `finishingStep`.
class CountingResult : public Kep_Result {
 public:
  CountingResult(ReceiverSP receiver, bool finalResult, int totalSteps,
                 Kep_Blocking* waiter = nullptr, int finishingStep = 0)
      : Kep_Result(receiver, finalResult),
        mTotalSteps(totalSteps),
        mWaiter(waiter),
        mFinishingStep(finishingStep) {}

  bool deliverNext() override {
    const int step = ++mSteps;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mThreads.push_back(std::this_thread::get_id());
    }
    if (mWaiter && step == mFinishingStep) mWaiter->setBlockingFinished();
    return mTotalSteps < 0 || step < mTotalSteps;
  }

  int steps() const { return mSteps.load(); }
  bool allOn(std::thread::id thread) {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const std::thread::id& seen : mThreads) {
      if (seen != thread) return false;
    }
    return true;
  }

 private:
  const int mTotalSteps;
  Kep_Blocking* const mWaiter;
  const int mFinishingStep;
  std::atomic<int> mSteps{0};
  std::mutex mMutex;
  std::vector<std::thread::id> mThreads;
};

typedef boost::shared_ptr<CountingResult> CountingSP;

class BlockingTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Kep::shutdown();
    kep_testing::SetTimerClock(nullptr);
  }

  void startEngine(RequestQType type = kRequestQTypeFIFO) {
    ASSERT_TRUE(Kep::startup(mPushes.callback(), nullptr));
    mQueue = Kep_RequestQPolicyHandle(0ul);
    ASSERT_TRUE(Kep::addQueue(boost::make_shared<Kep_RequestQPolicy>(type), mQueue));
  }

  // Sends a request for `receiver` that pushes `results` in turn.
  Kep_RequestID sendPushing(ReceiverSP receiver, const std::vector<ResultSP>& results) {
    return Kep::sendRequest(
        boost::make_shared<FunctionRequest>(
            "pushing", receiver,
            [results](FunctionRequest&, boost::shared_ptr<Kep_ResultQ> resultQ) {
              for (const ResultSP& result : results) resultQ->Push(result);
            }),
        mQueue);
  }

  bool waitForPushes(int count) { return mPushes.waitFor(count); }

  // Sends a request for `receiver` that pushes one result whose delivery
  // steps never report done, and answers it once it is queued (null if it
  // was not queued within the wait limit).
  CountingSP queueEndlessResult(ReceiverSP receiver) {
    return queueResult(boost::make_shared<CountingResult>(receiver, false, -1));
  }

  // A final result of another request, queued, that a delivery without an
  // identifier would take.
  CountingSP queueOtherRequestsResult() {
    return queueResult(
        boost::make_shared<CountingResult>(boost::make_shared<Kep_ResultsCB>(), true, 1));
  }

  Kep_RequestQPolicyHandle mQueue{0ul};

 private:
  CountingSP queueResult(const CountingSP& result) {
    const int before = mPushes.count();
    sendPushing(result->resultsCB(), {result});
    return waitForPushes(before + 1) ? result : CountingSP();
  }

  PushCounter mPushes;
};

double millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

TEST_F(BlockingTest, InvalidIdentifierReturnsAtOnceWithoutDeliveringOrCallingHooks) {
  startEngine();
  // A result of another request waits: a delivery without identifier would
  // take it.
  const CountingSP other = queueOtherRequestsResult();
  ASSERT_TRUE(other);

  Kep_RequestID newMarker(Kep_RequestID::Null);
  newMarker.setNew();
  for (const Kep_RequestID& id :
       {Kep_RequestID(Kep_RequestID::Null), Kep_RequestID(Kep_RequestID::Error), newMarker,
        Kep_RequestID(Kep_RequestID::Unsupported)}) {
    BlockingReceiver waiter;
    EXPECT_TRUE(waiter.waitFor(id, kLongWait)) << id.value();
    EXPECT_FALSE(waiter.getTimedOut());
    EXPECT_FALSE(waiter.getBlockingFinished());
    EXPECT_EQ(0, waiter.continueCalls);
    EXPECT_EQ(0, waiter.progressCalls);
  }
  EXPECT_EQ(0, other->steps());
  EXPECT_TRUE(Kep::resultsAvailable());
}

TEST_F(BlockingTest, WaitDeliversItsRequestsResultsOnTheWaitingThreadUntilFinished) {
  startEngine();
  const CountingSP other = queueOtherRequestsResult();
  ASSERT_TRUE(other);

  const boost::shared_ptr<BlockingReceiver> waiter = boost::make_shared<BlockingReceiver>();
  const CountingSP partial = boost::make_shared<CountingResult>(waiter, false, 2);
  const CountingSP final = boost::make_shared<CountingResult>(waiter, true, 1, waiter.get(), 1);
  sendPushing(waiter, {partial, final});
  ASSERT_TRUE(waitForPushes(3));

  EXPECT_TRUE(waiter->waitForResults(kLongWait));
  EXPECT_TRUE(waiter->getBlockingFinished());
  EXPECT_FALSE(waiter->getTimedOut());
  EXPECT_EQ(2, partial->steps());
  EXPECT_EQ(1, final->steps());
  EXPECT_TRUE(partial->allOn(std::this_thread::get_id()));
  EXPECT_TRUE(final->allOn(std::this_thread::get_id()));
  EXPECT_TRUE(waiter->isFinished());
  // Only this request's results were delivered; the cycle that ended the
  // wait did not call the hook.
  EXPECT_EQ(0, other->steps());
  EXPECT_EQ(2, waiter->progressCalls);
  EXPECT_EQ(0, waiter->continueCalls);
}

TEST_F(BlockingTest, BlockingFinishedBeforeTheWaitEndsItAfterOneStep) {
  startEngine();
  const boost::shared_ptr<BlockingReceiver> waiter = boost::make_shared<BlockingReceiver>();
  const CountingSP endless = queueEndlessResult(waiter);
  ASSERT_TRUE(endless);

  waiter->setBlockingFinished();
  EXPECT_TRUE(waiter->waitForResults(kLongWait));
  EXPECT_EQ(1, endless->steps());
  EXPECT_EQ(0, waiter->continueCalls);
  EXPECT_EQ(0, waiter->progressCalls);
  // Every later wait ends the same way.
  EXPECT_TRUE(waiter->waitForResults(kLongWait));
  EXPECT_EQ(2, endless->steps());
}

TEST_F(BlockingTest, BlockingFinishedFromAnotherThreadEndsTheWait) {
  startEngine();
  Gate waiting;
  // The first hook call shows the wait is under way; another thread then
  // finishes it.
  struct Waiter : BlockingReceiver {
    Gate* gate = nullptr;
    void waitInProgressCallback() override {
      BlockingReceiver::waitInProgressCallback();
      gate->open();
    }
  };
  const boost::shared_ptr<Waiter> host = boost::make_shared<Waiter>();
  host->gate = &waiting;
  std::thread finisher([&] {
    if (waiting.wait()) host->setBlockingFinished();
  });
  EXPECT_TRUE(host->waitForResults(kLongWait));
  finisher.join();
  EXPECT_TRUE(waiting.isOpen());
  EXPECT_FALSE(host->getTimedOut());
}

TEST_F(BlockingTest, AfterATimedOutWaitEveryWaitAnswersFalse) {
  startEngine();
  const boost::shared_ptr<BlockingReceiver> waiter = boost::make_shared<BlockingReceiver>();
  EXPECT_FALSE(waiter->waitForResults(20));
  ASSERT_TRUE(waiter->getTimedOut());

  // Its request now completes and finishes the blocking, yet the answer stays.
  const CountingSP final = boost::make_shared<CountingResult>(waiter, true, 1, waiter.get(), 1);
  sendPushing(waiter, {final});
  EXPECT_FALSE(waiter->waitForResults(kLongWait));
  EXPECT_EQ(1, final->steps());
  EXPECT_TRUE(waiter->getBlockingFinished());
  EXPECT_TRUE(waiter->getTimedOut());
}

TEST_F(BlockingTest, ExceptionFromAHookSetsBothFlagsAndReachesTheCaller) {
  startEngine();
  struct Case {
    const char* hook;
    bool fromContinue;
    long timeout;
  };
  for (const Case& c :
       {Case{"continueWaiting", true, 0}, Case{"waitInProgressCallback", false, kLongWait}}) {
    SCOPED_TRACE(c.hook);
    BlockingReceiver waiter;
    waiter.throwFromContinue = c.fromContinue;
    waiter.throwFromProgress = !c.fromContinue;
    EXPECT_THROW(waiter.waitForResults(c.timeout), std::runtime_error);
    EXPECT_TRUE(waiter.getBlockingFinished());
    EXPECT_TRUE(waiter.getTimedOut());
    EXPECT_EQ(c.fromContinue ? 1 : 0, waiter.continueCalls);
    EXPECT_EQ(c.fromContinue ? 0 : 1, waiter.progressCalls);
    // The flags stay: the next wait ends at once, timed out.
    waiter.throwFromContinue = false;
    waiter.throwFromProgress = false;
    EXPECT_FALSE(waiter.waitForResults(kLongWait));
  }
}

// --- Waits that time out ----------------------------------------------------

struct TimeOutCase {
  const char* name;
  bool engineRuns;
  // A result of the waiter's request that is never done waits in the engine.
  bool endlessResult;
  // How many times continueWaiting extends the wait.
  int extensions;
  long timeout;
  // Bounds on how long the wait took, in milliseconds.
  double leastMilliseconds;
  double mostMilliseconds;
  int continueCalls;
  // Further checks on the waiter and the delivery steps of the endless result
  // (0 without one).
  void (*check)(const BlockingReceiver& waiter, int steps);
};

void PrintTo(const TimeOutCase& c, std::ostream* out) { *out << c.name; }

class BlockingTimeOutTest : public BlockingTest,
                            public ::testing::WithParamInterface<TimeOutCase> {};

TEST_P(BlockingTimeOutTest, WaitAnswersFalseTimedOutAndUnfinished) {
  const TimeOutCase& c = GetParam();
  if (c.engineRuns) startEngine();
  const boost::shared_ptr<BlockingReceiver> waiter = boost::make_shared<BlockingReceiver>();
  waiter->extensions = c.extensions;
  CountingSP endless;
  if (c.endlessResult) {
    endless = queueEndlessResult(waiter);
    ASSERT_TRUE(endless);
  }

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(waiter->waitForResults(c.timeout));
  const double took = millisecondsSince(start);

  EXPECT_GE(took, c.leastMilliseconds);
  EXPECT_LT(took, c.mostMilliseconds);
  EXPECT_TRUE(waiter->getTimedOut());
  EXPECT_FALSE(waiter->getBlockingFinished());
  EXPECT_EQ(c.continueCalls, waiter->continueCalls);
  c.check(*waiter, endless ? endless->steps() : 0);
}

const TimeOutCase kTimeOutCases[] = {
    // Every cycle delivers one step and calls the hook, except the last.
    {"OneHookCallPerCycleThatGoesOn", true, true, 0, 50, 45.0, 5000.0, 1,
     [](const BlockingReceiver& waiter, int steps) {
       EXPECT_GE(steps, 2);
       EXPECT_EQ(steps - 1, waiter.progressCalls);
     }},
    {"ZeroMakesOneDeliveryStepAndNoCycle", true, true, 0, 0, 0.0, 5000.0, 1,
     [](const BlockingReceiver& waiter, int steps) {
       EXPECT_EQ(1, steps);
       EXPECT_EQ(0, waiter.progressCalls);
     }},
    // The request is never sent; each extension adds a full period.
    {"ContinueWaitingExtendsTheWaitByFullPeriods", true, false, 2, 100, 290.0, 10000.0, 3,
     [](const BlockingReceiver&, int) {}},
    {"WithoutEngineAValidWaitEndsOnlyByTimeOut", false, false, 0, 20, 0.0, 5000.0, 1,
     [](const BlockingReceiver& waiter, int) { EXPECT_GE(waiter.progressCalls, 1); }},
};

INSTANTIATE_TEST_SUITE_P(Waits, BlockingTimeOutTest, ::testing::ValuesIn(kTimeOutCases),
                         [](const ::testing::TestParamInfo<TimeOutCase>& info) {
                           return std::string(info.param.name);
                         });

// --- The timer ---------------------------------------------------------------

Kep_WallClockTime gNow = {0, 0};
Kep_WallClockTime fakeClock() { return gNow; }

// A Kep_Blocking without a receiver, for the timer and copies.
class PlainBlocking : public Kep_Blocking {
 public:
  bool waitForResults(long) override { return false; }
};

TEST_F(BlockingTest, TimerMeasuresSecondsAndMillisecondsOfTheWallClock) {
  kep_testing::SetTimerClock(fakeClock);
  struct Case {
    Kep_WallClockTime start;
    Kep_WallClockTime now;
    double elapsed;
  };
  const std::vector<Case> cases = {
      {{10, 900}, {11, 100}, 200.0}, {{10, 0}, {10, 999}, 999.0},      {{10, 999}, {12, 0}, 1001.0},
      {{10, 500}, {10, 500}, 0.0},   {{0, 0}, {86400, 1}, 86400001.0},
  };
  for (const Case& c : cases) {
    gNow = c.start;
    Kep_Timer timer;  // starts itself
    PlainBlocking blocking;
    gNow = c.now;
    EXPECT_DOUBLE_EQ(c.elapsed, timer.elapsedMilliseconds()) << c.start.seconds;
    EXPECT_DOUBLE_EQ(c.elapsed, blocking.getElapsed()) << c.start.seconds;
    timer.start();
    blocking.startTimer();
    EXPECT_DOUBLE_EQ(0.0, timer.elapsedMilliseconds());
    EXPECT_DOUBLE_EQ(0.0, blocking.getElapsed());
  }
}

TEST_F(BlockingTest, CopiesTakeTheFlagsAndTheStartTimeWithATimerOfTheirOwn) {
  kep_testing::SetTimerClock(fakeClock);
  gNow = {5, 250};
  PlainBlocking source;
  source.setBlockingFinished();
  gNow = {6, 0};
  PlainBlocking copy(source);
  PlainBlocking assigned;
  assigned = source;
  EXPECT_TRUE(copy.getBlockingFinished());
  EXPECT_TRUE(assigned.getBlockingFinished());
  EXPECT_FALSE(copy.getTimedOut());
  EXPECT_DOUBLE_EQ(750.0, copy.getElapsed());
  EXPECT_DOUBLE_EQ(750.0, assigned.getElapsed());
  // Restarting the source leaves the copies' timers alone.
  source.startTimer();
  gNow = {6, 100};
  EXPECT_DOUBLE_EQ(100.0, source.getElapsed());
  EXPECT_DOUBLE_EQ(850.0, copy.getElapsed());
  EXPECT_DOUBLE_EQ(850.0, assigned.getElapsed());
}

// --- Where blocking requests wait ----------------------------------------------

struct QueueOrderCase {
  RequestQType type;
  std::vector<std::string> order;
};

void PrintTo(const QueueOrderCase& c, std::ostream* out) {
  *out << (c.type == kRequestQTypeFIFO ? "FIFO" : "LIFO");
}

class BlockingQueueOrderTest : public BlockingTest,
                               public ::testing::WithParamInterface<QueueOrderCase> {};

TEST_P(BlockingQueueOrderTest, BlockingRequestEntersAtTheHeadOfItsQueue) {
  startEngine(GetParam().type);
  std::shared_ptr<Gate> started = std::make_shared<Gate>();
  std::shared_ptr<Gate> release = std::make_shared<Gate>();
  kep_test::occupyWorker(mQueue, started, release);
  ASSERT_TRUE(started->wait());

  std::mutex orderMutex;
  std::vector<std::string> order;
  const auto send = [&](const std::string& name, ReceiverSP receiver) {
    Kep::sendRequest(boost::make_shared<FunctionRequest>(
                         name, receiver,
                         [&, name](FunctionRequest&, boost::shared_ptr<Kep_ResultQ>) {
                           std::lock_guard<std::mutex> lock(orderMutex);
                           order.push_back(name);
                         }),
                     mQueue);
  };
  send("first", boost::make_shared<Kep_ResultsCB>());
  send("second", boost::make_shared<Kep_ResultsCB>());
  send("blocking", boost::make_shared<BlockingReceiver>());
  release->open();
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> lock(orderMutex);
    return order.size() == 3;
  }));
  std::lock_guard<std::mutex> lock(orderMutex);
  EXPECT_EQ(GetParam().order, order);
}

INSTANTIATE_TEST_SUITE_P(
    FifoAndLifo, BlockingQueueOrderTest,
    ::testing::Values(QueueOrderCase{kRequestQTypeFIFO, {"blocking", "first", "second"}},
                      QueueOrderCase{kRequestQTypeLIFO, {"second", "first", "blocking"}}),
    [](const ::testing::TestParamInfo<QueueOrderCase>& info) {
      return std::string(info.param.type == kRequestQTypeFIFO ? "Fifo" : "Lifo");
    });

}  // namespace
