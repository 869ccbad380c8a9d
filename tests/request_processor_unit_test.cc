// Worker pools: serving order, receivers that block, cancelling waiting and
// running requests, workers that end by an exception, shutdown and
// destruction, failed thread creation, concurrent senders, the audit block
// and the log lines.
#include "kep/request_processor_unit.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "kep/blocking.h"
#include "kep/output_mgr.h"
#include "kep/queue_policy.h"
#include "kep/request.h"
#include "kep/result.h"
#include "kep/result_queue.h"
#include "test_support.h"
#include "threads/errors.h"
#include "threads/thread_test_seam.h"

namespace {

using kep_test::Background;
using kep_test::CountDown;
using kep_test::DeliveryLog;
using kep_test::Gate;
using kep_test::idOf;
using kep_test::kWaitLimit;
using kep_test::PushCounter;
using kep_test::runBounded;
using kep_test::threadCount;
using kep_test::waitUntil;

typedef boost::shared_ptr<Kep_Request> RequestSP;
typedef boost::shared_ptr<Kep_ResultsCB> ReceiverSP;
typedef boost::shared_ptr<Kep_RequestProcessorUnit> UnitSP;

static_assert(!std::is_copy_constructible<Kep_RequestProcessorUnit>::value &&
                  !std::is_copy_assignable<Kep_RequestProcessorUnit>::value,
              "a unit owns its workers, semaphores and lists");

// The identifier as the log and the audit print it, in plain decimal. The tests build their
// expected lines from it, since a receiver made without a given identifier gets one the test can't
// name beforehand.
std::string idText(const ReceiverSP& receiver) {
  return std::to_string(receiver->getRequestID().value());
}

// A request whose process runs a function, and which counts how often the
// pool ran it and how often it asked it for its canceled result.
class TestRequest : public Kep_Request {
 public:
  // The request is passed in as an argument so that the function can reach its name, receiver and
  // cancel mark without capturing a shared pointer to it. Such a capture would make the request
  // own itself through mWork, and it would never be released.
  typedef std::function<void(TestRequest&, boost::shared_ptr<Kep_ResultQ>)> Work;

  TestRequest(const std::string& name, ReceiverSP receiver, Work work)
      : Kep_Request(name, receiver), mWork(std::move(work)) {}

  // The call is counted before the function runs, so a function that throws still counts as a run,
  // and NameFailsOnceProcessed can tell from the count that processing has begun. An empty
  // function is skipped, because calling an empty std::function throws; a request made with Work()
  // therefore just counts.
  void process(boost::shared_ptr<Kep_ResultQ> resultQ) override {
    ++mProcessCalls;
    if (mWork) mWork(*this, resultQ);
  }

  int processCalls() const { return mProcessCalls.load(); }
  int canceledResultsMade() const { return mCanceledResultsMade.load(); }
  // Hands back a copy taken under the mutex: a worker may be assigning the pointer while the test
  // reads it, and a shared pointer is not atomic. It is null until a canceled result has been
  // made.
  boost::shared_ptr<Kep_Result> lastCanceledResult() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLastCanceledResult;
  }

  using Kep_Request::resultsCB;

 protected:
  // Passes on the base class's result and keeps a second reference to it, so a test can look at
  // the answer's type and receiver without taking it out of the result queue.
  boost::shared_ptr<Kep_Result> makeCanceledResult() override {
    const boost::shared_ptr<Kep_Result> result = Kep_Request::makeCanceledResult();
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mLastCanceledResult = result;
    }
    // Counted after the result is stored, so that a test that sees the count at 1 also finds the
    // result. The other order would leave a moment with a count of 1 and a null result.
    ++mCanceledResultsMade;
    return result;
  }

 private:
  Work mWork;
  std::atomic<int> mProcessCalls{0};
  std::atomic<int> mCanceledResultsMade{0};
  std::mutex mMutex;
  boost::shared_ptr<Kep_Result> mLastCanceledResult;
};

typedef boost::shared_ptr<TestRequest> TestRequestSP;

// A receiver whose requests a host thread waits for; its requests go to the
// head of their queue.
class BlockingReceiver : public Kep_ResultsCB, public Kep_Blocking {
 public:
  // Waits on the receiver's own identifier, which ties the two base classes together:
  // Kep_ResultsCB supplies the identifier and Kep_Blocking the wait.
  bool waitForResults(long timeoutMilliseconds) override {
    return waitForCompletion(getRequestID(), timeoutMilliseconds);
  }
};

// Whether at least `gone` of the `withWorkers` threads counted earlier have
// ended. Threads that the test itself joined earlier may still be leaving
// the count, so it only has to fall.
bool threadsEnded(int withWorkers, int gone) {
  // Polls instead of looking once, because a thread can stay in the process's count for a moment
  // after it was joined. With 5 threads counted earlier and 3 expected to go, it answers true as
  // soon as the count is 2 or less, and false if that does not happen in time.
  return waitUntil([&] { return threadCount() <= withWorkers - gone; });
}

// Gives each test a log file, a result queue that reports its pushes, and a list of the requests
// that ran. Units are made by the tests as locals, so they are destroyed, and their workers
// stopped, before the members that those workers write to.
class RequestProcessorUnitTest : public ::testing::Test {
 protected:
  // The queue's callback runs on each push and reaches mPushes through `this`. That needs mPushes
  // to be constructed before mResultQ and destroyed after it, which the order of declaration below
  // provides.
  RequestProcessorUnitTest()
      : mLogPath("rpu"),
        mOutputMgr(boost::make_shared<kep_test::TestOutputMgr>(mLogPath.c_str())),
        mResultQ(boost::make_shared<Kep_ResultQ>(
            boost::make_shared<boost::function<void()> >([this] { mPushes.pushed(); }),
            mOutputMgr)) {}

  // Takes back any thread-creation failure still set when a test ends. The function installed by
  // the thread-creation test refers to that test's local counter, and it would also make later
  // tests' pools fail to start.
  ~RequestProcessorUnitTest() override { kep_testing::SetThreadCreateFailure(nullptr); }

  // Type and priority come as plain integers so that a test can ask for values without an
  // enumerator, such as queue type 7 or priority 9. The result is an empty pointer when no worker
  // could be created, so a test with failing threads has to check it before use.
  UnitSP makeUnit(int32_t type, unsigned long poolSize, int32_t priority = kThreadPriorityDefault) {
    return Kep_RequestProcessorUnit::createRPUSP(
        mResultQ,
        boost::make_shared<Kep_RequestQPolicy>(static_cast<RequestQType>(type),
                                               static_cast<RequestQThreadPriority>(priority),
                                               poolSize),
        mOutputMgr);
  }

  // A request that records its name among the processed ones and then
  // arrives at `done`, when given.
  TestRequestSP recorded(const std::string& name, CountDown* done = nullptr,
                         ReceiverSP receiver = boost::make_shared<Kep_ResultsCB>()) {
    // The name is added before `done` is told, so a test that has waited for `done` finds the name
    // in mProcessed. `done` is kept as a bare pointer and must live until the request has run or
    // been dropped. The worker still has to log and count the finish after arrive(), so tests that
    // read those also wait for the pool to be idle.
    return boost::make_shared<TestRequest>(
        name, receiver, [this, name, done](TestRequest&, boost::shared_ptr<Kep_ResultQ>) {
          mProcessed.add(name);
          if (done) done->arrive();
        });
  }

  // A request that arrives at `started` when its process begins and returns
  // once `release` opens, then runs `after`.
  TestRequestSP held(const std::string& name, CountDown& started, Gate& release,
                     ReceiverSP receiver = boost::make_shared<Kep_ResultsCB>(),
                     TestRequest::Work after = TestRequest::Work()) {
    // `started` and `release` are captured by reference and belong to the caller, who must keep
    // them until the request has returned. Many tests declare them before the unit for this
    // reason: the unit is then destroyed first, and its destructor waits for the running request.
    return boost::make_shared<TestRequest>(
        name, receiver,
        [&started, &release, after](TestRequest& self, boost::shared_ptr<Kep_ResultQ> resultQ) {
          started.arrive();
          // The wait is limited, so a test that forgets to open the gate gets a failure naming the
          // request instead of a hang. `after` runs in that case too, and the request still ends
          // as the test planned.
          if (!release.wait()) ADD_FAILURE() << self.name() << " was never released";
          if (after) after(self, resultQ);
        });
  }

  // Keeps the next free worker of `unit` busy with a request named "busy"
  // until `release` opens; answers whether it started within the wait limit.
  bool holdWorker(const UnitSP& unit, Gate& release) {
    // This gate is shared with the request instead of living on the stack. The helper can return
    // on a timeout before the request has run, or while the worker is still inside open(), and the
    // gate must exist in both cases. `release` is the caller's and has to outlive the request.
    const std::shared_ptr<Gate> started = std::make_shared<Gate>();
    unit->sendRequest(boost::make_shared<TestRequest>(
                          "busy", boost::make_shared<Kep_ResultsCB>(),
                          [started, &release](TestRequest& self, boost::shared_ptr<Kep_ResultQ>) {
                            started->open();
                            if (!release.wait())
                              ADD_FAILURE() << self.name() << " was never released";
                          }),
                      {});
    return started->wait();
  }

  // The message of every log line, in order.
  std::vector<std::string> logMessages() { return kep_test::messagesOf(mLogPath.path()); }

  // The pool's lines about the request with `id`.
  std::vector<std::string> poolLinesAbout(const std::string& id) {
    // The space after the identifier is part of the match: without it, a search for identifier 1
    // would also collect the lines of 12 and 100.
    const std::string prefix = "KEP: RPU: Request [ID: " + id + " ";
    std::vector<std::string> lines;
    for (const std::string& message : logMessages()) {
      // compare() limits the range to the message's own length, so a line shorter than the prefix
      // just fails to match.
      if (message.compare(0, prefix.size(), prefix) == 0) lines.push_back(message);
    }
    return lines;
  }

  // Counts lines and not occurrences: a line that holds the text twice adds one.
  int linesContaining(const std::string& text) {
    int count = 0;
    for (const std::string& message : logMessages()) {
      if (message.find(text) != std::string::npos) ++count;
    }
    return count;
  }

  // Builds a pool log line to be compared as a whole. For identifier 7, name "work" and kFinished
  // it gives "KEP: RPU: Request [ID: 7 name: work] finished processing".
  static std::string line(const std::string& id, const std::string& name, const char* what) {
    return "KEP: RPU: Request [ID: " + id + " name: " + name + "] " + what;
  }

  // A worker is still busy for a moment after a request's function has signalled the test, as it
  // has yet to write the "finished" line and count the finish. Waiting here before reading the
  // log, the audit or the progress mark keeps the tests from looking too early.
  static bool idle(const UnitSP& unit) {
    return waitUntil([&] { return unit->isIdle(); });
  }

  // The order of these members matters. The output manager opens the path above it, the result
  // queue uses both the output manager and mPushes, and members are destroyed in reverse, so
  // nothing is gone while a later member still refers to it.
  kep_test::TempPath mLogPath;
  boost::shared_ptr<Kep_OutputMgr> mOutputMgr;
  PushCounter mPushes;
  boost::shared_ptr<Kep_ResultQ> mResultQ;
  DeliveryLog mProcessed;
};

// The ends of the pool's log lines, compared letter by letter through line(). The space that ends
// kProcessing is really in the log, and dropping it would break each comparison that uses it.
const char kAcquired[] = "acquired from request queue";
const char kCanceled[] = "canceled, sending Kep_CanceledResult into ResultQRequest";
const char kProcessing[] = "processing ";
const char kFinished[] = "finished processing";

// A request sends another to its own pool and finishes while a second
// worker takes the new one: one worker turns to wait as the other turns busy.
// From the first send until the second request has started, work always
// remains, so isIdle must answer false throughout, however its look at the
// workers falls between the two changes.
TEST_F(RequestProcessorUnitTest, HandOffBetweenTwoWorkersNeverLooksIdle) {
  const UnitSP unit = makeUnit(kRequestQTypeFIFO, 2);
  // A bare pointer goes into the requests, so that they do not become owners of the unit. With a
  // shared one, a queued or running request could hold the last reference, and the unit would be
  // destroyed on one of its own workers.
  Kep_RequestProcessorUnit* const pool = unit.get();
  constexpr int kRounds = 2000;
  int idleAnswers = 0;
  for (int round = 0; round < kRounds && idleAnswers == 0; ++round) {
    // The flag and the gate are new for each round and shared by value with the second request. A
    // failed ASSERT leaves the test while that request may still be running, and it must not be
    // left with references to locals that are gone.
    auto secondStarted = std::make_shared<std::atomic<bool> >(false);
    auto release = std::make_shared<Gate>();
    const TestRequest::Work second = [secondStarted, release](TestRequest&,
                                                              boost::shared_ptr<Kep_ResultQ>) {
      secondStarted->store(true);
      release->wait();
    };
    unit->sendRequest(boost::make_shared<TestRequest>(
                          "first", boost::make_shared<Kep_ResultsCB>(),
                          [pool, second](TestRequest&, boost::shared_ptr<Kep_ResultQ>) {
                            pool->sendRequest(
                                boost::make_shared<TestRequest>(
                                    "second", boost::make_shared<Kep_ResultsCB>(), second),
                                {});
                          }),
                      {});
    // The loop below spins without sleeping, to get as many looks as possible at the short
    // hand-off, so it needs a deadline of its own to end if the second request never starts.
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (!secondStarted->load() && std::chrono::steady_clock::now() < deadline) {
      // If the second request starts between the loop's check and this call, the pool is still
      // busy, because that request is held until `release` opens further down. An idle answer here
      // is therefore wrong wherever it falls, and a single one ends the rounds.
      if (unit->isIdle()) ++idleAnswers;
    }
    ASSERT_TRUE(secondStarted->load());
    release->open();
    // Lets both workers come back to waiting, so that each round starts from the same state: two
    // free workers and an empty queue.
    ASSERT_TRUE(idle(unit));
  }
  EXPECT_EQ(0, idleAnswers);
}

// A worker that finds more work counted when a request ends goes on without
// waiting: each finish still moves the progress mark once, and each
// request's lines still come whole and in turn.
TEST_F(RequestProcessorUnitTest, WorkerGoingStraightOnCountsEveryFinishAndLogsInTurn) {
  const UnitSP unit = makeUnit(kRequestQTypeFIFO, 1);
  ASSERT_TRUE(idle(unit));
  Gate release;
  ASSERT_TRUE(holdWorker(unit, release));
  const std::vector<std::string> names = {"a", "b", "c"};
  std::vector<ReceiverSP> receivers;
  CountDown done(static_cast<int>(names.size()));
  for (const std::string& name : names) {
    receivers.push_back(boost::make_shared<Kep_ResultsCB>());
    unit->sendRequest(recorded(name, &done, receivers.back()), {});
  }
  // Read while the only worker is held inside "busy", so the mark can't move between this line and
  // the release. The held request has not finished yet, which is why it counts among the four
  // finishes expected below: busy, a, b and c.
  const uint64_t before = unit->progressMark();

  release.open();
  ASSERT_TRUE(done.wait());
  ASSERT_TRUE(idle(unit));

  // The held request and the three behind it.
  EXPECT_EQ(before + 4, unit->progressMark());
  EXPECT_EQ(names, mProcessed.entries());
  std::vector<std::string> expected;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string id = idText(receivers[i]);
    // The three lines of one request are expected together before the next request's first line.
    // With a single worker they may not interleave, so the whole list is compared in order and not
    // request by request.
    for (const char* what : {kAcquired, kProcessing, kFinished}) {
      expected.push_back(line(id, names[i], what));
    }
  }
  std::vector<std::string> written;
  for (const std::string& message : logMessages()) {
    // The "busy" request is left out by name because holdWorker does not tell its identifier, and
    // its "finished" line falls between the lines being checked. The second condition keeps the
    // pool's own lines, whose prefix is exactly 10 characters long, and drops what the result
    // queue writes.
    if (message.find("name: busy]") == std::string::npos &&
        message.compare(0, 10, "KEP: RPU: ") == 0) {
      written.push_back(message);
    }
  }
  EXPECT_EQ(expected, written);
}

TEST_F(RequestProcessorUnitTest, PoolRunsAsManyRequestsAtOnceAsItHasWorkers) {
  const UnitSP unit = makeUnit(kRequestQTypeFIFO, 3);
  EXPECT_TRUE(idle(unit));

  CountDown started(3);
  Gate release;
  CountDown fourthDone(1);
  for (int i = 0; i < 3; ++i) unit->sendRequest(held("held", started, release), {});
  // None of the three requests can return before `release` opens, so the count reaches 3 only if
  // all of them are inside their process at the same moment. A pool that ran them one after
  // another would time out here.
  ASSERT_TRUE(started.wait());
  EXPECT_FALSE(unit->isIdle());

  // Every worker is busy: a fourth request waits.
  unit->sendRequest(recorded("fourth", &fourthDone), {});
  EXPECT_EQ(1, unit->numQueuedRequests());
  EXPECT_FALSE(unit->isIdle());

  release.open();
  ASSERT_TRUE(fourthDone.wait());
  EXPECT_TRUE(idle(unit));
  EXPECT_EQ(0, unit->numQueuedRequests());
  EXPECT_EQ(std::vector<std::string>{"fourth"}, mProcessed.entries());
}

// Requests sent while the only worker is busy are served in the policy's
// order; those of blocking receivers (named "blocked") wait at the head.
TEST_F(RequestProcessorUnitTest, ServesWaitingRequestsInThePolicysOrder) {
  struct Case {
    int32_t type;
    std::vector<std::string> sent;
    std::vector<std::string> expected;
  };
  // In the cases with "blocked", the queue grows from [a, b] to [blocked, a, b] and then [blocked,
  // a, b, c]. FIFO takes from the head and serves "blocked" first. LIFO takes from the other end,
  // giving c, b, a and then "blocked", so being put at the head makes it the last one served
  // there.
  const Case cases[] = {
      {kRequestQTypeFIFO, {"a", "b", "c"}, {"a", "b", "c"}},
      {kRequestQTypeLIFO, {"a", "b", "c"}, {"c", "b", "a"}},
      {7, {"a", "b", "c"}, {"a", "b", "c"}},  // every type but LIFO is served FIFO
      {kRequestQTypeFIFO, {"a", "b", "blocked", "c"}, {"blocked", "a", "b", "c"}},
      {kRequestQTypeLIFO, {"a", "b", "blocked", "c"}, {"c", "b", "a", "blocked"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "queue type " << c.type << ", " << c.sent.size() << " requests");
    Gate release;
    CountDown done(static_cast<int>(c.sent.size()));
    // The list belongs to the fixture and is shared by the cases, so the names of the previous
    // case must go before this one is compared.
    mProcessed.clear();
    const UnitSP unit = makeUnit(c.type, 1);
    EXPECT_EQ(c.type, unit->getPolicy()->getQType());
    // The worker has to be inside "busy" before anything is sent. Otherwise it would take the
    // first request at once, and the order would depend on timing instead of on the policy.
    ASSERT_TRUE(holdWorker(unit, release));
    for (const std::string& name : c.sent) {
      const ReceiverSP receiver = name == "blocked" ? boost::make_shared<BlockingReceiver>()
                                                    : boost::make_shared<Kep_ResultsCB>();
      EXPECT_EQ(receiver->getRequestID(), unit->sendRequest(recorded(name, &done, receiver), {}));
    }
    EXPECT_EQ(static_cast<int>(c.sent.size()), unit->numQueuedRequests());
    release.open();
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(c.expected, mProcessed.entries());
    unit->shutdown();
  }
}

TEST_F(RequestProcessorUnitTest, ProcessRunsOnAWorkerWithTheResultQueueAndIsLogged) {
  const UnitSP unit = makeUnit(kRequestQTypeFIFO, 1);
  const ReceiverSP receiver = boost::make_shared<Kep_ResultsCB>();
  const std::thread::id testThread = std::this_thread::get_id();
  std::atomic<bool> onWorker(false);
  std::atomic<bool> sameResultQ(false);
  CountDown done(1);
  kep_test::DeliveryLog delivered;
  const TestRequestSP request = boost::make_shared<TestRequest>(
      "work", receiver, [&](TestRequest& self, boost::shared_ptr<Kep_ResultQ> resultQ) {
        onWorker.store(std::this_thread::get_id() != testThread);
        // The comparison is of the shared pointers themselves: the request must be handed the very
        // queue the unit was created with, not a copy or a wrapper around it.
        sameResultQ.store(resultQ == mResultQ);
        resultQ->Push(boost::make_shared<kep_test::RecordingResult>(self.resultsCB(), false,
                                                                    "partial", &delivered));
        resultQ->Push(boost::make_shared<kep_test::RecordingResult>(self.resultsCB(), true, "final",
                                                                    &delivered));
        done.arrive();
      });
  EXPECT_EQ(receiver->getRequestID(), unit->sendRequest(request, {}));
  ASSERT_TRUE(done.wait());
  // `done` is told from inside the process, before the worker writes its "finished" line. Without
  // this wait, the log comparison below could run while that line is still missing.
  ASSERT_TRUE(idle(unit));

  EXPECT_EQ(1, request->processCalls());
  EXPECT_TRUE(onWorker.load());
  EXPECT_TRUE(sameResultQ.load());
  EXPECT_EQ(2, mPushes.count());
  EXPECT_EQ(2, mResultQ->GetSize());
  const std::string id = idText(receiver);
  const std::vector<std::string> expected = {
      line(id, "work", kAcquired), line(id, "work", kProcessing), line(id, "work", kFinished)};
  EXPECT_EQ(expected, poolLinesAbout(id));

  // The worker is free again and the pool goes on serving.
  CountDown again(1);
  unit->sendRequest(recorded("again", &again), {});
  ASSERT_TRUE(again.wait());
  // The results wait for the host: nothing was delivered on the worker.
  EXPECT_TRUE(delivered.entries().empty());
}

// The result queue a request is handed owns the engine's result queue: kept
// past process, it keeps that queue alive after the unit and every other
// owner let go, and releases it when dropped.
TEST_F(RequestProcessorUnitTest, ResultQueueKeptByARequestOwnsTheSharedQueue) {
  // A queue made for this test instead of the fixture's mResultQ, which the fixture would keep
  // alive to the end and so hide whether the requests' copies own anything. It has no push
  // callback.
  boost::shared_ptr<Kep_ResultQ> resultQ =
      boost::make_shared<Kep_ResultQ>(boost::shared_ptr<boost::function<void()> >(), mOutputMgr);
  const boost::weak_ptr<Kep_ResultQ> watch(resultQ);
  UnitSP unit = Kep_RequestProcessorUnit::createRPUSP(
      resultQ, boost::make_shared<Kep_RequestQPolicy>(kRequestQTypeFIFO, kThreadPriorityDefault, 2),
      mOutputMgr);
  ASSERT_TRUE(unit);
  std::mutex keptMutex;
  std::vector<boost::shared_ptr<Kep_ResultQ> > kept;
  CountDown done(2);
  for (int i = 0; i < 2; ++i) {
    unit->sendRequest(
        boost::make_shared<TestRequest>("keeper", boost::make_shared<Kep_ResultsCB>(),
                                        [&](TestRequest&, boost::shared_ptr<Kep_ResultQ> handed) {
                                          {
                                            // The two requests can run on the two workers at the
                                            // same time, and push_back on a shared vector needs
                                            // the lock. The test reads `kept` without it, which is
                                            // fine after shutdown has ended both workers.
                                            std::lock_guard<std::mutex> lock(keptMutex);
                                            kept.push_back(handed);
                                          }
                                          done.arrive();
                                        }),
        {});
  }
  ASSERT_TRUE(done.wait());
  unit->shutdown();
  unit.reset();
  // The bare address is kept just for comparing, after the test's own shared pointer has been let
  // go.
  const Kep_ResultQ* const object = resultQ.get();
  resultQ.reset();

  for (const boost::shared_ptr<Kep_ResultQ>& handed : kept) EXPECT_EQ(object, handed.get());
  EXPECT_FALSE(watch.expired());
  // Two owners are left at this point, one for each request. Dropping the first leaves one, so the
  // queue must live on; clearing the list drops the last, and the weak pointer must then have
  // expired.
  kept.pop_back();
  EXPECT_FALSE(watch.expired());
  kept.clear();
  EXPECT_TRUE(watch.expired());
}

TEST_F(RequestProcessorUnitTest, RequestCanceledWhileWaitingIsAnsweredInsteadOfRun) {
  Gate release;
  CountDown afterDone(1);
  const UnitSP unit = makeUnit(kRequestQTypeFIFO, 1);
  ASSERT_TRUE(holdWorker(unit, release));

  const ReceiverSP receiver = boost::make_shared<Kep_ResultsCB>();
  const TestRequestSP victim = recorded("victim", nullptr, receiver);
  unit->sendRequest(victim, {});
  unit->sendRequest(recorded("after", &afterDone), {});
  unit->cancelRequest(receiver->getRequestID());
  EXPECT_TRUE(victim->isCanceled());
  // Canceling by identifier marks a waiting request but leaves it in the queue, so both "victim"
  // and "after" are still counted. The worker acts on the mark when it takes the request, and
  // sends the canceled result then.
  EXPECT_EQ(2, unit->numQueuedRequests());

  release.open();
  ASSERT_TRUE(afterDone.wait());
  ASSERT_TRUE(idle(unit));

  // The marked request passed through the worker without its process being called. "after" sits
  // behind it in the same queue and did run, so the worker went on past the canceled request.
  EXPECT_EQ(0, victim->processCalls());
  EXPECT_EQ(1, victim->canceledResultsMade());
  EXPECT_EQ(std::vector<std::string>{"after"}, mProcessed.entries());
  // Exactly one result: the canceled result of the victim.
  EXPECT_EQ(1, mPushes.count());
  ASSERT_EQ(1, mResultQ->GetSize());
  const boost::shared_ptr<Kep_Result> answer = victim->lastCanceledResult();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(boost::dynamic_pointer_cast<Kep_CanceledResult>(answer));
  EXPECT_EQ(receiver, answer->resultsCB());

  const std::string id = idText(receiver);
  const std::vector<std::string> expected = {line(id, "victim", kAcquired),
                                             line(id, "victim", kCanceled)};
  EXPECT_EQ(expected, poolLinesAbout(id));
  // The pool posts nothing to the cancel list: the answer is delivered.
  EXPECT_EQ(0, linesContaining("cancel list"));
  // deliverNext answers whether more results remain, so false here goes together with a delivery:
  // the one canceled result is handed over and the queue is empty. The receiver being finished
  // afterwards shows that a canceled result counts as its final one.
  EXPECT_FALSE(mResultQ->deliverNext(Kep_RequestID(Kep_RequestID::Null)));
  EXPECT_TRUE(receiver->isFinished());
}

TEST_F(RequestProcessorUnitTest, CancelReachesOnlyTheWaitingRequestNearerTheHead) {
  Gate release;
  CountDown secondDone(1);
  const UnitSP unit = makeUnit(kRequestQTypeFIFO, 1);
  ASSERT_TRUE(holdWorker(unit, release));

  // Both requests are given one receiver and so carry the same identifier, the only way to see how
  // many matches a cancel marks. The queue is FIFO, so "first" is the one nearer the head.
  const ReceiverSP shared = boost::make_shared<Kep_ResultsCB>();
  const TestRequestSP first = recorded("first", nullptr, shared);
  const TestRequestSP second = recorded("second", &secondDone, shared);
  unit->sendRequest(first, {});
  unit->sendRequest(second, {});
  unit->cancelRequest(shared->getRequestID());
  EXPECT_TRUE(first->isCanceled());
  EXPECT_FALSE(second->isCanceled());

  // An identifier that no request carries changes nothing.
  unit->cancelRequest(idOf(987654));
  EXPECT_FALSE(second->isCanceled());

  release.open();
  ASSERT_TRUE(secondDone.wait());
  // No wait for an idle pool is needed: the one worker serves in order, so by the time "second"
  // has run, "first" has already been taken and answered.
  EXPECT_EQ(0, first->processCalls());
  EXPECT_EQ(1, first->canceledResultsMade());
  EXPECT_EQ(1, second->processCalls());
  EXPECT_EQ(0, second->canceledResultsMade());
}

TEST_F(RequestProcessorUnitTest, RunningRequestIsMarkedAndKeepsRunning) {
  CountDown started(1);
  Gate release;
  std::atomic<bool> sawMark(false);
  const ReceiverSP receiver = boost::make_shared<Kep_ResultsCB>();
  kep_test::DeliveryLog delivered;
  const UnitSP unit = makeUnit(kRequestQTypeFIFO, 1);
  const TestRequestSP running =
      held("running", started, release, receiver,
           [&](TestRequest& self, boost::shared_ptr<Kep_ResultQ> resultQ) {
             // Read after `release` has opened, and the test opens it only after canceling, so the
             // function must see the mark. A running process has to look at isCanceled() itself,
             // because the pool does not interrupt it.
             sawMark.store(self.isCanceled());
             resultQ->Push(boost::make_shared<kep_test::RecordingResult>(self.resultsCB(), true,
                                                                         "final", &delivered));
           });
  unit->sendRequest(running, {});
  ASSERT_TRUE(started.wait());

  unit->cancelRequest(receiver->getRequestID());
  EXPECT_TRUE(running->isCanceled());
  release.open();
  ASSERT_TRUE(idle(unit));

  EXPECT_TRUE(sawMark.load());
  EXPECT_EQ(1, running->processCalls());
  // The pool makes a canceled result only for a request it has not started. Once process has run,
  // the answer is whatever the request pushed, here one "final" result, so the receiver does not
  // get two final answers.
  EXPECT_EQ(0, running->canceledResultsMade());
  EXPECT_EQ(1, mPushes.count());
  const std::string id = idText(receiver);
  const std::vector<std::string> expected = {line(id, "running", kAcquired),
                                             line(id, "running", kProcessing),
                                             line(id, "running", kFinished)};
  EXPECT_EQ(expected, poolLinesAbout(id));
  EXPECT_EQ(0, linesContaining("cancel list"));
}

// Each worker lists what it runs apart from the others; of two running
// requests carrying one identifier, the cancel still marks the one that
// started first, whichever worker runs it. Each round makes the later one
// run on the worker that became free, so the workers' own order decides
// nothing.
TEST_F(RequestProcessorUnitTest, CancelReachesOnlyTheRunningRequestThatStartedFirst) {
  const UnitSP unit = makeUnit(kRequestQTypeFIFO, 2);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    Gate releaseFirstWorker;
    Gate releaseRest;
    CountDown placeholderStarted(1);
    CountDown earlierStarted(1);
    CountDown laterStarted(1);
    const ReceiverSP shared = boost::make_shared<Kep_ResultsCB>();
    unit->sendRequest(held("placeholder", placeholderStarted, releaseFirstWorker), {});
    // Waiting for the placeholder first means that one worker is taken, so "earlier" can only go
    // to the other. Then the placeholder is released while "earlier" stays held, and "later" can
    // only run on the worker that came free.
    ASSERT_TRUE(placeholderStarted.wait());
    const TestRequestSP earlier = held("earlier", earlierStarted, releaseRest, shared);
    unit->sendRequest(earlier, {});
    ASSERT_TRUE(earlierStarted.wait());
    releaseFirstWorker.open();
    const TestRequestSP later = held("later", laterStarted, releaseRest, shared);
    unit->sendRequest(later, {});
    ASSERT_TRUE(laterStarted.wait());

    unit->cancelRequest(shared->getRequestID());
    EXPECT_TRUE(earlier->isCanceled());
    EXPECT_FALSE(later->isCanceled());
    releaseRest.open();
    // The gates and counters belong to the round, while the unit lives on to the next one. The
    // requests must have returned before the round's locals go out of scope.
    ASSERT_TRUE(idle(unit));
  }
}

// A request that waits, on the worker's first use of its name (the
// "acquired" line, written once the worker has taken it), until the test has
// canceled it; its process then runs until it sees the cancel.
class PausedOnceTaken : public TestRequest {
 public:
  // The function given to the base refers to mSawCancel, which is constructed after the base. That
  // works because it is not run until the request is sent, when the object is complete. Its wait
  // is limited to 5 seconds, so a lost cancel shows up as a failed check and not as a pool that
  // never stops.
  PausedOnceTaken(ReceiverSP receiver, Gate& taken, Gate& resume)
      : TestRequest("paused", receiver,
                    [this](TestRequest& self, boost::shared_ptr<Kep_ResultQ>) {
                      mSawCancel =
                          waitUntil([&self] { return self.isCanceled(); }, std::chrono::seconds(5));
                    }),
        mTaken(taken),
        mResume(resume) {}

  // The exchange lets only the first caller stop here; later calls, for the other log lines, pass
  // straight through. It has to be the worker that calls first, so a test must not ask for the
  // name or the audit of such a request before `taken` has opened. mPaused is mutable because
  // name() is const.
  const std::string& name() const override {
    if (!mPaused.exchange(true)) {
      mTaken.open();
      if (!mResume.wait()) ADD_FAILURE() << "the test never resumed the worker";
    }
    return TestRequest::name();
  }

  bool sawCancel() const { return mSawCancel.load(); }

 private:
  Gate& mTaken;
  Gate& mResume;
  mutable std::atomic<bool> mPaused{false};
  std::atomic<bool> mSawCancel{false};
};

TEST_F(RequestProcessorUnitTest, CancelLandingRightAfterTheTakeReachesTheRequest) {
  struct Case {
    const char* what;
    std::function<void(Kep_RequestProcessorUnit&, Kep_RequestID)> cancel;
  };
  const Case cases[] = {
      {"cancelRequest",
       [](Kep_RequestProcessorUnit& unit, Kep_RequestID id) { unit.cancelRequest(id); }},
      {"cancelAllRequests",
       [](Kep_RequestProcessorUnit& unit, Kep_RequestID) { unit.cancelAllRequests(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Gate taken;
    Gate resume;
    const ReceiverSP receiver = boost::make_shared<Kep_ResultsCB>();
    const boost::shared_ptr<PausedOnceTaken> request =
        boost::make_shared<PausedOnceTaken>(receiver, taken, resume);
    const UnitSP unit = makeUnit(kRequestQTypeFIFO, 1);
    unit->sendRequest(request, {});
    ASSERT_TRUE(taken.wait());
    EXPECT_EQ(0, unit->numQueuedRequests());
    // The worker is stopped inside name() during this call. A cancel must therefore be able to go
    // through while a log line is being made: if that line were written under a lock that
    // canceling needs, the call would block until the worker's wait ran out.
    c.cancel(*unit, receiver->getRequestID());
    EXPECT_TRUE(request->isCanceled()) << "the cancel found the request in neither list";
    resume.open();
    // Running until canceled, the request would keep shutdown waiting.
    runBounded([&] { unit->shutdown(); }, "shutdown of a request canceled once taken");
    // Both outcomes are right, depending on when the worker looks at the mark. It may find it
    // before starting the process and answer with a canceled result, or it may start the process,
    // which then sees the cancel and returns.
    EXPECT_TRUE(request->sawCancel() || request->canceledResultsMade() == 1);
  }
}

TEST_F(RequestProcessorUnitTest, CancelAllDropsWaitingRequestsAndMarksRunningOnes) {
  CountDown firstStarted(1);
  CountDown secondStarted(1);
  Gate release;
  std::atomic<int> waitingRuns(0);
  kep_test::DeliveryLog delivered;
  const TestRequest::Work pushFinal = [&](TestRequest& self,
                                          boost::shared_ptr<Kep_ResultQ> resultQ) {
    resultQ->Push(boost::make_shared<kep_test::RecordingResult>(self.resultsCB(), true, self.name(),
                                                                &delivered));
  };
  const UnitSP unit = makeUnit(kRequestQTypeFIFO, 2);
  const ReceiverSP firstReceiver = boost::make_shared<Kep_ResultsCB>();
  const ReceiverSP secondReceiver = boost::make_shared<Kep_ResultsCB>();
  const TestRequestSP first = held("first", firstStarted, release, firstReceiver, pushFinal);
  const TestRequestSP second = held("second", secondStarted, release, secondReceiver, pushFinal);
  unit->sendRequest(first, {});
  // The first request must have started before the second is sent. This fixes the order in which
  // cancelAllRequests reaches them, and so the order of the two cancel-list lines compared below.
  ASSERT_TRUE(firstStarted.wait());
  unit->sendRequest(second, {});
  ASSERT_TRUE(secondStarted.wait());

  std::vector<boost::weak_ptr<Kep_Request> > waiting;
  for (const char* name : {"w1", "w2"}) {
    const RequestSP request = boost::make_shared<TestRequest>(
        name, boost::make_shared<Kep_ResultsCB>(),
        [&](TestRequest&, boost::shared_ptr<Kep_ResultQ>) { ++waitingRuns; });
    // Only a weak pointer is kept, and `request` goes at the end of each turn, so the queue is the
    // sole owner of the waiting requests. They can then expire only if cancelAllRequests really
    // lets them go.
    waiting.push_back(request);
    unit->sendRequest(request, {});
  }
  ASSERT_EQ(2, unit->numQueuedRequests());

  unit->cancelAllRequests();
  EXPECT_EQ(0, unit->numQueuedRequests());
  for (const boost::weak_ptr<Kep_Request>& request : waiting) {
    EXPECT_TRUE(request.expired()) << "a dropped request is still held";
  }
  EXPECT_TRUE(first->isCanceled());
  EXPECT_TRUE(second->isCanceled());
  // Unlike cancelRequest, cancelAllRequests also puts the running requests' identifiers on the
  // result queue's cancel list, so results they push later are discarded. The space at the end of
  // each text is part of the logged line. The dropped requests must have no such line.
  const std::vector<std::string> posted = {
      "KEP: RESULTQ: RequestID [ID: " + idText(firstReceiver) + "] inserted on cancel list ",
      "KEP: RESULTQ: RequestID [ID: " + idText(secondReceiver) + "] inserted on cancel list ",
  };
  std::vector<std::string> postLines;
  for (const std::string& message : logMessages()) {
    if (message.find("inserted on cancel list") != std::string::npos) postLines.push_back(message);
  }
  EXPECT_EQ(posted, postLines);

  release.open();
  ASSERT_TRUE(idle(unit));
  EXPECT_EQ(0, waitingRuns.load());
  // Only the running requests answered; being on the cancel list, their
  // results are dropped at delivery.
  EXPECT_EQ(2, mPushes.count());
  // Of the two results, the first call leaves one behind and answers true; the second empties the
  // queue and answers false. Both belong to identifiers on the cancel list, so the delivery record
  // stays empty.
  EXPECT_TRUE(mResultQ->deliverNext(Kep_RequestID(Kep_RequestID::Null)));
  EXPECT_FALSE(mResultQ->deliverNext(Kep_RequestID(Kep_RequestID::Null)));
  EXPECT_TRUE(delivered.entries().empty());

  // The workers woke for the dropped requests, found nothing and wait again.
  CountDown laterDone(2);
  unit->sendRequest(recorded("later1", &laterDone), {});
  unit->sendRequest(recorded("later2", &laterDone), {});
  ASSERT_TRUE(laterDone.wait());
  EXPECT_TRUE(idle(unit));
}

TEST_F(RequestProcessorUnitTest, ProcessThatThrowsEndsOnlyItsWorker) {
  struct Case {
    const char* what;
    std::function<void()> raise;
  };
  const Case cases[] = {
      {"std::runtime_error", [] { throw std::runtime_error("failed"); }},
      {"int", [] { throw 7; }},
      {"Threads::ExitException", [] { throw Threads::ExitException(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mProcessed.clear();
    Gate release;
    CountDown queuedDone(1);
    CountDown throwing(1);
    const UnitSP unit = makeUnit(kRequestQTypeFIFO, 2);
    const ReceiverSP receiver = boost::make_shared<Kep_ResultsCB>();
    const std::function<void()> raise = c.raise;
    const TestRequestSP thrower = boost::make_shared<TestRequest>(
        "thrower", receiver, [&, raise](TestRequest&, boost::shared_ptr<Kep_ResultQ>) {
          // The test is told before the exception is raised, since nothing after it in this
          // function would run.
          throwing.arrive();
          raise();
        });
    unit->sendRequest(thrower, {});
    ASSERT_TRUE(throwing.wait());
    // A worker that has ended must not count as busy, or the pool would never look idle again.
    // Idle here means that one worker waits and the other is gone.
    ASSERT_TRUE(idle(unit));

    // The request left the processing list without a "finished" line.
    EXPECT_EQ(
        "Pending Requests\n--------------------\n\nCurrently Processing\n--------------------\n",
        unit->audit());
    // The log has the "acquired" and "processing" lines but no "finished" line, because the
    // exception leaves process before the worker gets to write it.
    const std::string id = idText(receiver);
    const std::vector<std::string> expected = {line(id, "thrower", kAcquired),
                                               line(id, "thrower", kProcessing)};
    EXPECT_EQ(expected, poolLinesAbout(id));

    // One worker is left: with it busy, the next request waits.
    ASSERT_TRUE(holdWorker(unit, release));
    unit->sendRequest(recorded("queued", &queuedDone), {});
    EXPECT_EQ(1, unit->numQueuedRequests());
    release.open();
    ASSERT_TRUE(queuedDone.wait());
    EXPECT_EQ(std::vector<std::string>{"queued"}, mProcessed.entries());
    EXPECT_TRUE(idle(unit));
    runBounded([&] { unit->shutdown(); }, "shutdown after a worker ended");
  }
}

// A request that runs a function when it is let go, and whose canceled mark
// may throw, as a host's override of the mark may.
class ReleasedRequest : public TestRequest {
 public:
  ReleasedRequest(const std::string& name, Work work, std::function<void()> onRelease,
                  bool markThrows)
      : TestRequest(name, boost::make_shared<Kep_ResultsCB>(), std::move(work)),
        mOnRelease(std::move(onRelease)),
        mMarkThrows(markThrows) {}
  // Runs on whichever thread drops the last reference, which the tests arrange to be the worker.
  // The base parts still exist at this point. A destructor is noexcept by default, so a function
  // that throws here would end the whole process.
  ~ReleasedRequest() override {
    if (mOnRelease) mOnRelease();
  }

 protected:
  // Throws before reaching the base class, so the request stays unmarked, as well as ending the
  // worker that tried to mark it.
  void setCanceled(bool canceled) override {
    if (mMarkThrows) throw std::runtime_error("mark refused");
    TestRequest::setCanceled(canceled);
  }

 private:
  std::function<void()> mOnRelease;
  bool mMarkThrows;
};

// The worker takes the next request before it lets go of the one it
// finished, whose release here stops the pool: the worker then marks the
// request it took, and the mark throws. That ends the worker, and the request
// must leave the processing list before it is let go, or the audit (and any
// cancel) reaches a released request.
TEST_F(RequestProcessorUnitTest, RequestWhoseMarkThrowsLeavesTheProcessingListBeforeItGoes) {
  CountDown started(1);
  Gate release;
  CountDown markedGone(1);
  const UnitSP unit = makeUnit(kRequestQTypeFIFO, 1);
  Kep_RequestProcessorUnit* const pool = unit.get();
  // Letting this request go calls stopTakingWork on the worker, at the one moment the test needs:
  // after the worker has taken "marked" and before it starts it. The bare `pool` pointer avoids a
  // request that owns the unit it is queued in.
  boost::shared_ptr<ReleasedRequest> finished = boost::make_shared<ReleasedRequest>(
      "finished",
      [&](TestRequest& self, boost::shared_ptr<Kep_ResultQ>) {
        started.arrive();
        if (!release.wait()) ADD_FAILURE() << self.name() << " was never released";
      },
      [pool] { pool->stopTakingWork(); }, false);
  boost::shared_ptr<ReleasedRequest> marked = boost::make_shared<ReleasedRequest>(
      "marked", TestRequest::Work(), [&markedGone] { markedGone.arrive(); }, true);
  unit->sendRequest(finished, {});
  ASSERT_TRUE(started.wait());
  unit->sendRequest(marked, {});
  // The worker holds both from here on.
  finished.reset();
  // With the test's references gone, the worker holds the last ones, and both release functions
  // run on it. If the test kept `finished`, the pool would not be stopped, and "marked" would run
  // normally.
  marked.reset();

  release.open();
  // This is told from the destructor of "marked", so the audit below runs after the request has
  // gone. An entry still in the processing list would point at a destroyed request.
  ASSERT_TRUE(markedGone.wait());
  EXPECT_EQ(
      "Pending Requests\n--------------------\n\nCurrently Processing\n--------------------\n",
      unit->audit());
  runBounded([&] { unit->shutdown(); }, "shutdown after the worker ended");
}

// A request whose name, asked for its "finished" line, throws: that ends
// the worker, and the request must leave the processing list before it goes.
TEST_F(RequestProcessorUnitTest,
       RequestWhoseFinishedLineThrowsLeavesTheProcessingListBeforeItGoes) {
  class NameFailsOnceProcessed : public ReleasedRequest {
   public:
    explicit NameFailsOnceProcessed(std::function<void()> onRelease)
        : ReleasedRequest("fails", Work(), std::move(onRelease), false) {}
    const std::string& name() const override {
      // The lines written before process see a count of 0 and get the name. process() raises the
      // count to 1, so the next use, for the "finished" line, throws. An audit that still listed
      // the request would throw here as well.
      if (processCalls() != 0) throw std::runtime_error("name refused");
      return ReleasedRequest::name();
    }
  };
  CountDown gone(1);
  const UnitSP unit = makeUnit(kRequestQTypeFIFO, 1);
  unit->sendRequest(boost::make_shared<NameFailsOnceProcessed>([&gone] { gone.arrive(); }), {});

  ASSERT_TRUE(gone.wait());
  EXPECT_EQ(
      "Pending Requests\n--------------------\n\nCurrently Processing\n--------------------\n",
      unit->audit());
  EXPECT_EQ(0, linesContaining(kFinished));
  runBounded([&] { unit->shutdown(); }, "shutdown after the worker ended");
}

TEST_F(RequestProcessorUnitTest, PoolThatLostItsLastWorkerAnswersWhatWaitsAndTakesNoMore) {
  struct Case {
    int32_t type;
    unsigned long poolSize;
  };
  const Case cases[] = {{kRequestQTypeLIFO, 1}, {kRequestQTypeFIFO, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pool of " << c.poolSize);
    mProcessed.clear();
    // The push counter belongs to the fixture and goes on from case to case, so each case measures
    // from where the last one ended: the second starts at 2 and waits for 4.
    const int pushesBefore = mPushes.count();
    CountDown started(static_cast<int>(c.poolSize));
    Gate release;
    const UnitSP unit = makeUnit(c.type, c.poolSize);
    for (unsigned long i = 0; i < c.poolSize; ++i) {
      unit->sendRequest(held("thrower", started, release, boost::make_shared<Kep_ResultsCB>(),
                             [](TestRequest&, boost::shared_ptr<Kep_ResultQ>) {
                               throw std::runtime_error("failed");
                             }),
                        {});
    }
    // All the workers are held at this point, so the two requests sent next must wait. Each worker
    // throws once released and none goes back to the queue, so those two can only be answered by
    // the way the pool ends.
    ASSERT_TRUE(started.wait());
    const ReceiverSP receiverA = boost::make_shared<Kep_ResultsCB>();
    const ReceiverSP receiverB = boost::make_shared<Kep_ResultsCB>();
    const TestRequestSP waitingA = recorded("waitingA", nullptr, receiverA);
    const TestRequestSP waitingB = recorded("waitingB", nullptr, receiverB);
    EXPECT_EQ(receiverA->getRequestID(), unit->sendRequest(waitingA, {}));
    EXPECT_EQ(receiverB->getRequestID(), unit->sendRequest(waitingB, {}));
    release.open();

    // The last worker to end answers both waiting requests instead of
    // leaving them to wait for good.
    ASSERT_TRUE(waitUntil([&] { return mPushes.count() == pushesBefore + 2; }));
    EXPECT_TRUE(idle(unit));
    EXPECT_EQ(0, unit->numQueuedRequests());
    for (const TestRequestSP& waiting : {waitingA, waitingB}) {
      SCOPED_TRACE(waiting->name());
      EXPECT_EQ(0, waiting->processCalls());
      EXPECT_EQ(1, waiting->canceledResultsMade());
      EXPECT_TRUE(waiting->isCanceled());
      EXPECT_TRUE(boost::dynamic_pointer_cast<Kep_CanceledResult>(waiting->lastCanceledResult()));
    }
    const std::string id = idText(receiverA);
    const std::vector<std::string> expected = {line(id, "waitingA", kAcquired),
                                               line(id, "waitingA", kCanceled)};
    EXPECT_EQ(expected, poolLinesAbout(id));

    // From now on the queue takes nothing.
    const TestRequestSP late = recorded("late");
    // A queue that has stopped taking work answers Error, which differs from the Null answered for
    // a null request or for a unit without a queue. Nothing is queued, and no result is made for
    // the refused request.
    EXPECT_EQ(Kep_RequestID::Error, unit->sendRequest(late, {}).value());
    EXPECT_EQ(0, unit->numQueuedRequests());
    EXPECT_TRUE(unit->isIdle());
    runBounded([&] { unit->shutdown(); }, "shutdown without workers left");
    EXPECT_TRUE(mProcessed.entries().empty());
    // Delivers until nothing remains. Both canceled results reach their receivers, which are then
    // finished, and the result queue is empty for the next case.
    while (mResultQ->deliverNext(Kep_RequestID(Kep_RequestID::Null))) {
    }
    EXPECT_TRUE(receiverA->isFinished());
    EXPECT_TRUE(receiverB->isFinished());
  }
}

TEST_F(RequestProcessorUnitTest, SendsRacingTheLastWorkersEndAreAnsweredOrRefused) {
  // A sender that looked before the last worker ended queues its request
  // after the worker answered what waited: the send itself must answer it.
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    Gate release;
    CountDown started(1);
    const UnitSP unit = makeUnit(kRequestQTypeFIFO, 1);
    unit->sendRequest(held("thrower", started, release, boost::make_shared<Kep_ResultsCB>(),
                           [](TestRequest&, boost::shared_ptr<Kep_ResultQ>) {
                             throw std::runtime_error("failed");
                           }),
                      {});
    ASSERT_TRUE(started.wait());
    // These two lists are filled by the sending thread alone. The test reads them after
    // sender.finish(), when that thread is done, so they need no lock.
    std::vector<TestRequestSP> accepted;
    std::vector<TestRequestSP> refused;
    Gate sending;
    Background sender(
        [&] {
          sending.open();
          // Until the queue refuses: the sends span the worker's end.
          for (int i = 0; i < 100000 && refused.empty(); ++i) {
            const TestRequestSP request = recorded("late");
            // An accepted request answers its receiver's identifier, which is valid, and a refused
            // one answers Error, which is not. The first refusal ends the loop, so the sends run
            // from before the worker's end to after it; the limit of 100000 stops the loop if no
            // refusal ever comes.
            if (unit->sendRequest(request, {}).isValid()) {
              accepted.push_back(request);
            } else {
              refused.push_back(request);
            }
          }
        },
        "sends racing the last worker's end");
    ASSERT_TRUE(sending.wait());
    release.open();
    sender.finish();
    ASSERT_TRUE(idle(unit));
    EXPECT_EQ(0, unit->numQueuedRequests());
    for (const TestRequestSP& request : accepted) {
      // The sum must be exactly 1. A request left behind in the queue gives 0, and one answered
      // both by the ending worker and by the send itself gives 2.
      EXPECT_EQ(1, request->processCalls() + request->canceledResultsMade())
          << "an accepted request was neither run nor answered";
    }
    for (const TestRequestSP& request : refused) {
      EXPECT_EQ(0, request->processCalls() + request->canceledResultsMade());
      // The one reference is the `refused` list's own, as the loop variable is a reference and
      // adds none.
      EXPECT_EQ(1, request.use_count()) << "a refused request is still held";
    }
    runBounded([&] { unit->shutdown(); }, "shutdown");
    if (HasFailure()) break;
  }
}

TEST_F(RequestProcessorUnitTest, ShutdownReturnsAfterTheRunningRequestFinishes) {
  CountDown started(1);
  Gate release;
  kep_test::DeliveryLog delivered;
  const ReceiverSP receiver = boost::make_shared<Kep_ResultsCB>();
  const UnitSP unit = makeUnit(kRequestQTypeFIFO, 1);
  unit->sendRequest(held("running", started, release, receiver,
                         [&](TestRequest& self, boost::shared_ptr<Kep_ResultQ> resultQ) {
                           resultQ->Push(boost::make_shared<kep_test::RecordingResult>(
                               self.resultsCB(), true, "final", &delivered));
                         }),
                    {});
  ASSERT_TRUE(started.wait());
  const TestRequestSP waitingA = recorded("waitingA");
  const TestRequestSP waitingB = recorded("waitingB");
  unit->sendRequest(waitingA, {});
  unit->sendRequest(waitingB, {});

  {
    Background stopping([&] { unit->shutdown(); }, "shutdown");
    // Shutdown runs on another thread so that this one can watch it not return. The 50
    // milliseconds only bound how long the test looks: a correct shutdown can't fail here however
    // slow the machine is, since the running request is held until the next step.
    EXPECT_FALSE(stopping.returnedWithin(std::chrono::milliseconds(50)))
        << "shutdown returned while a request was running";
    release.open();
    stopping.finish();
  }
  const std::string id = idText(receiver);
  const std::vector<std::string> expected = {line(id, "running", kAcquired),
                                             line(id, "running", kProcessing),
                                             line(id, "running", kFinished)};
  EXPECT_EQ(expected, poolLinesAbout(id));
  EXPECT_EQ(1, mResultQ->GetSize());

  // The waiting requests stay queued and are never run.
  EXPECT_EQ(2, unit->numQueuedRequests());
  // A unit with requests in its queue is not idle, even when no worker is left to serve them.
  // Shutdown keeps them queued, in contrast to the loss of the last worker by an exception, which
  // answers them.
  EXPECT_FALSE(unit->isIdle());
  EXPECT_EQ(0, waitingA->processCalls());
  EXPECT_EQ(0, waitingB->processCalls());

  // A shut down unit has no worker left and takes nothing; a second
  // shutdown returns at once.
  const ReceiverSP lateReceiver = boost::make_shared<Kep_ResultsCB>();
  const TestRequestSP late = recorded("late", nullptr, lateReceiver);
  EXPECT_EQ(Kep_RequestID::Error, unit->sendRequest(late, {}).value());
  EXPECT_EQ(2, unit->numQueuedRequests());
  runBounded([&] { unit->shutdown(); }, "second shutdown");
  EXPECT_EQ(0, late->processCalls());
  EXPECT_TRUE(poolLinesAbout(idText(lateReceiver)).empty());
}

TEST_F(RequestProcessorUnitTest, PoolServesWithTheThreadsItCouldCreate) {
  struct Case {
    unsigned long poolSize;
    std::set<int> failingSlots;
    int workers;
  };
  // Failing slots are numbered from 0 in the order of creation. With {3, {1}, 2} the first and
  // third threads are created and the second fails, which leaves 2 workers. 4294967296 is 2 to the
  // power of 32, so cut to 32 bits it is 0, and no creation is tried.
  const Case cases[] = {
      {3, {1}, 2}, {2, {0}, 1},           {3, {0, 1, 2}, 0},
      {0, {}, 0},  {4294967296ul, {}, 0},  // wraps to a pool of 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "pool of " << c.poolSize << " with " << c.workers << " workers");
    mProcessed.clear();
    int slot = 0;
    const std::set<int> failing = c.failingSlots;
    // Called once for each thread about to be created, and true makes that creation fail. The
    // function counts its calls in the local `slot`, so it is taken away again right after the
    // pool is made, before `slot` goes out of scope.
    kep_testing::SetThreadCreateFailure([&slot, failing] { return failing.count(slot++) > 0; });
    UnitSP unit = makeUnit(kRequestQTypeFIFO, c.poolSize);
    kep_testing::SetThreadCreateFailure(nullptr);
    // The number of attempts equals the pool size cut to 32 bits, so a failed slot does not stop
    // the pool from trying the ones after it.
    EXPECT_EQ(static_cast<int>(static_cast<uint32_t>(c.poolSize)), slot);
    if (c.workers == 0) {
      EXPECT_FALSE(unit) << "a pool without a worker was made";
      continue;
    }
    EXPECT_TRUE(idle(unit)) << "failed slots keep the pool busy";

    CountDown started(c.workers);
    Gate release;
    CountDown extraDone(1);
    // The workers that exist run at once; one more request waits.
    for (int i = 0; i < c.workers; ++i) unit->sendRequest(held("held", started, release), {});
    ASSERT_TRUE(started.wait());
    unit->sendRequest(recorded("extra", &extraDone), {});
    // Shows that the pool has no more than the expected number of workers: with that many requests
    // held, an additional worker would already be able to take "extra".
    EXPECT_EQ(1, unit->numQueuedRequests());
    release.open();
    ASSERT_TRUE(extraDone.wait());
    EXPECT_TRUE(idle(unit));
    runBounded([&] { unit->shutdown(); }, "shutdown");
    EXPECT_EQ(std::vector<std::string>{"extra"}, mProcessed.entries());
    runBounded([&] { unit.reset(); }, "destruction");
  }
}

TEST_F(RequestProcessorUnitTest, UnitWithoutResultQueueEndsItsWorkersAtOnce) {
  UnitSP unit = Kep_RequestProcessorUnit::createRPUSP(
      boost::shared_ptr<Kep_ResultQ>(), boost::make_shared<Kep_RequestQPolicy>(), mOutputMgr);
  // The factory still returns a unit here: a worker thread was created, which is what it asks for,
  // even though that worker has no result queue and ends straight away.
  ASSERT_TRUE(unit);
  EXPECT_TRUE(idle(unit));
  // Its worker has ended: the queue takes nothing.
  const TestRequestSP request = recorded("never");
  EXPECT_EQ(Kep_RequestID::Error, unit->sendRequest(request, {}).value());
  EXPECT_EQ(0, unit->numQueuedRequests());
  runBounded([&] { unit->shutdown(); }, "shutdown");
  runBounded([&] { unit.reset(); }, "destruction");
  EXPECT_EQ(0, request->processCalls());
}

TEST_F(RequestProcessorUnitTest, UnitWithoutPolicyHasNoQueueAndNoWorker) {
  EXPECT_FALSE(Kep_RequestProcessorUnit::createRPUSP(
      mResultQ, boost::shared_ptr<Kep_RequestQPolicy>(), mOutputMgr));
  // The factory gives an empty pointer without a policy, so the unit is built directly to reach
  // the calls that must cope with having no queue. startup() answers false on it, as no worker can
  // be started.
  UnitSP unit(
      new Kep_RequestProcessorUnit(mResultQ, boost::shared_ptr<Kep_RequestQPolicy>(), mOutputMgr));
  EXPECT_FALSE(unit->getPolicy());
  EXPECT_FALSE(unit->startup());
  const TestRequestSP request = recorded("never");
  // Null and not Error: there is no queue that could refuse the request. The request is not kept
  // either, and the audit below leaves out the pending section altogether instead of showing an
  // empty one.
  EXPECT_TRUE(unit->sendRequest(request, {}).isNull());
  EXPECT_EQ(0, unit->numQueuedRequests());
  EXPECT_TRUE(unit->isIdle());
  EXPECT_EQ("Currently Processing\n--------------------\n", unit->audit());
  unit->cancelRequest(request->getRequestID());
  unit->cancelAllRequests();
  runBounded([&] { unit->shutdown(); }, "shutdown");
  runBounded([&] { unit.reset(); }, "destruction");
  EXPECT_EQ(0, request->processCalls());
}

TEST_F(RequestProcessorUnitTest, UnitDroppedWithoutShutdownStopsItsWaitingWorkers) {
  UnitSP unit = makeUnit(kRequestQTypeLIFO, 3);
  ASSERT_TRUE(idle(unit));
  const int withWorkers = threadCount();
  // The test's own thread and the three workers make at least 4. Without this check a pool that
  // started too few threads could go unnoticed, and the count after the destruction would prove
  // little.
  ASSERT_GE(withWorkers, 4);
  runBounded([&] { unit.reset(); }, "destruction");
  EXPECT_TRUE(threadsEnded(withWorkers, 3));
}

TEST_F(RequestProcessorUnitTest, UnitDroppedWithoutShutdownLetsRunningRequestsFinish) {
  CountDown started(2);
  Gate release;
  const ReceiverSP first = boost::make_shared<Kep_ResultsCB>();
  const ReceiverSP second = boost::make_shared<Kep_ResultsCB>();
  UnitSP unit = makeUnit(kRequestQTypeFIFO, 2);
  unit->sendRequest(held("first", started, release, first), {});
  unit->sendRequest(held("second", started, release, second), {});
  ASSERT_TRUE(started.wait());
  const int withWorkers = threadCount();
  const TestRequestSP waiting = recorded("waiting");
  unit->sendRequest(waiting, {});

  {
    // Resetting the pointer destroys the unit on the helper thread, whose destructor has to wait
    // for the two held requests. The test must not touch `unit` until finish() has returned.
    Background dropping([&] { unit.reset(); }, "destruction");
    EXPECT_FALSE(dropping.returnedWithin(std::chrono::milliseconds(50)))
        << "the unit went while its requests were running";
    release.open();
    dropping.finish();
  }
  for (const std::string& id : {idText(first), idText(second)}) {
    const std::vector<std::string> lines = poolLinesAbout(id);
    ASSERT_EQ(3u, lines.size()) << id;
    // The third line of each request is its "finished" line, so the destructor let the running
    // requests go through to their end and did not cut them off.
    EXPECT_NE(std::string::npos, lines[2].find(kFinished)) << lines[2];
  }
  EXPECT_EQ(0, waiting->processCalls());
  EXPECT_TRUE(threadsEnded(withWorkers, 2));
}

TEST_F(RequestProcessorUnitTest, UnitReleasedByItsOwnRequestEndsCleanly) {
  CountDown done(1);
  UnitSP unit = makeUnit(kRequestQTypeFIFO, 2);
  ASSERT_TRUE(idle(unit));
  const int withWorkers = threadCount();
  // The request holds the last reference and drops it on its worker: the unit
  // is destroyed there and must not wait for the thread it runs on.
  // It waits until the call that sent it has returned: a unit must not be
  // destroyed while a call on it is still running.
  auto last = std::make_shared<UnitSP>(unit);
  // The holder `last` now has the only reference to the unit, and the request shares that holder
  // by value. Resetting the pointer inside it is therefore what destroys the unit, on the worker
  // that runs the request.
  unit.reset();
  Gate sent;
  Kep_RequestProcessorUnit* const sender = last->get();
  sender->sendRequest(boost::make_shared<TestRequest>(
                          "last", boost::make_shared<Kep_ResultsCB>(),
                          [last, &done, &sent](TestRequest&, boost::shared_ptr<Kep_ResultQ>) {
                            if (sent.wait()) last->reset();
                            done.arrive();
                          }),
                      {});
  sent.open();
  ASSERT_TRUE(done.wait());
  // Both workers must go: the one that was waiting, and the one that ran the destructor, which can
  // end only after its own request has returned.
  EXPECT_TRUE(threadsEnded(withWorkers, 2));
}

TEST_F(RequestProcessorUnitTest, SendRequestAnswersTheIdentifierItQueues) {
  // With its one worker held, every queued request stays in view.
  const UnitSP unit = makeUnit(kRequestQTypeFIFO, 1);
  Gate release;
  ASSERT_TRUE(holdWorker(unit, release));

  EXPECT_TRUE(unit->sendRequest(RequestSP(), {}).isNull());
  EXPECT_EQ(0, unit->numQueuedRequests());

  const ReceiverSP twelve = boost::make_shared<Kep_ResultsCB>(idOf(12));
  EXPECT_EQ(12, unit->sendRequest(recorded("twelve", nullptr, twelve), {}).value());
  EXPECT_EQ(1, unit->numQueuedRequests());

  // A request without a receiver is queued and answers Null.
  EXPECT_TRUE(unit->sendRequest(recorded("orphan", nullptr, ReceiverSP()), {}).isNull());
  EXPECT_EQ(2, unit->numQueuedRequests());

  const ReceiverSP waiter = boost::make_shared<BlockingReceiver>();
  // The last argument is a policy handle with the value 9 where the other calls pass an empty one.
  // The answer is the receiver's identifier all the same, and the request goes to the head of the
  // same queue.
  EXPECT_EQ(waiter->getRequestID(),
            unit->sendRequest(recorded("blocked", nullptr, waiter), Kep_RequestQPolicyHandle(9)));
  EXPECT_EQ(3, unit->numQueuedRequests());
  EXPECT_FALSE(unit->isIdle());
  // The expected text puts "blocked" first although it was sent last, as a blocking receiver's
  // request goes to the head. The request without a receiver is shown with identifier 0. The
  // comparison stops at the first "id: " after "Currently Processing", because that entry is the
  // "busy" request, whose identifier the test does not know.
  const std::string audit = unit->audit();
  EXPECT_EQ(
      "Pending Requests\n--------------------\n"
      "id: " +
          idText(waiter) +
          " name: blocked\n"
          "id: 12 name: twelve\n"
          "id: 0 name: orphan\n"
          "\n"
          "Currently Processing\n--------------------\n",
      audit.substr(0, audit.find("id: ", audit.find("Currently Processing"))));

  unit->cancelAllRequests();
  EXPECT_EQ(0, unit->numQueuedRequests());
  release.open();
  EXPECT_TRUE(idle(unit));
}

TEST_F(RequestProcessorUnitTest, AuditListsWaitingAndRunningRequests) {
  CountDown firstStarted(1);
  CountDown secondStarted(1);
  Gate release;
  const UnitSP unit = makeUnit(kRequestQTypeFIFO, 2);
  ASSERT_TRUE(idle(unit));
  EXPECT_EQ(
      "Pending Requests\n--------------------\n\nCurrently Processing\n--------------------\n",
      unit->audit());

  unit->sendRequest(
      held("first", firstStarted, release, boost::make_shared<Kep_ResultsCB>(idOf(21))), {});
  // Starting the two one after the other fixes the order in the audit: the processing section
  // lists them by start, 21 before 22, whichever worker took which.
  ASSERT_TRUE(firstStarted.wait());
  unit->sendRequest(
      held("second", secondStarted, release, boost::make_shared<Kep_ResultsCB>(idOf(22))), {});
  ASSERT_TRUE(secondStarted.wait());
  unit->sendRequest(recorded("third", nullptr, boost::make_shared<Kep_ResultsCB>(idOf(23))), {});
  unit->sendRequest(recorded("fourth", nullptr, boost::make_shared<Kep_ResultsCB>(idOf(24))), {});
  EXPECT_EQ(
      "Pending Requests\n--------------------\n"
      "id: 23 name: third\n"
      "id: 24 name: fourth\n"
      "\n"
      "Currently Processing\n--------------------\n"
      "id: 21 name: first\n"
      "id: 22 name: second\n",
      unit->audit());
  release.open();
  // Idle also means that the queue is empty, so "third" and "fourth" have been run by now, and
  // both sections of the audit are bare again.
  ASSERT_TRUE(idle(unit));
  EXPECT_EQ(
      "Pending Requests\n--------------------\n\nCurrently Processing\n--------------------\n",
      unit->audit());
}

TEST_F(RequestProcessorUnitTest, LogLinesOfLongNamesAreCutButTheAuditKeepsThem) {
  CountDown started(1);
  Gate release;
  const ReceiverSP receiver = boost::make_shared<Kep_ResultsCB>();
  const std::string id = idText(receiver);
  const std::string longName(300, 'n');
  const UnitSP unit = makeUnit(kRequestQTypeFIFO, 1);
  unit->sendRequest(held(longName, started, release, receiver), {});
  ASSERT_TRUE(started.wait());
  EXPECT_NE(std::string::npos, unit->audit().find("id: " + id + " name: " + longName + "\n"));
  release.open();
  ASSERT_TRUE(idle(unit));

  // Acquired, processing and finished: each cut to the 255 characters that
  // fit the line buffer.
  const std::string cut = line(id, longName, kAcquired).substr(0, 255);
  EXPECT_EQ(std::vector<std::string>(3, cut), poolLinesAbout(id));

  // A line that just fits is kept whole; one character more is cut.
  CountDown done(2);
  const ReceiverSP fitsReceiver = boost::make_shared<Kep_ResultsCB>();
  const ReceiverSP overReceiver = boost::make_shared<Kep_ResultsCB>();
  // Sized for the "finished" line. With a one-digit identifier that line is 52 characters long
  // without a name, so 203 letters make exactly 255 and the 204 of `over` make 256. The "acquired"
  // line has a longer ending and is cut for both names, so only the third line is compared.
  const std::string fits(255 - line(idText(fitsReceiver), "", kFinished).size(), 'f');
  const std::string over(256 - line(idText(overReceiver), "", kFinished).size(), 'o');
  unit->sendRequest(recorded(fits, &done, fitsReceiver), {});
  unit->sendRequest(recorded(over, &done, overReceiver), {});
  ASSERT_TRUE(done.wait());
  ASSERT_TRUE(idle(unit));
  const std::vector<std::string> fitsLines = poolLinesAbout(idText(fitsReceiver));
  ASSERT_EQ(3u, fitsLines.size());
  EXPECT_EQ(line(idText(fitsReceiver), fits, kFinished), fitsLines[2]);
  const std::vector<std::string> overLines = poolLinesAbout(idText(overReceiver));
  ASSERT_EQ(3u, overLines.size());
  EXPECT_EQ(line(idText(overReceiver), over, kFinished).substr(0, 255), overLines[2]);
}

TEST_F(RequestProcessorUnitTest, WorkersRunNamedAtThePolicysPriority) {
  // On Linux the nice value belongs to the single thread, and a new thread starts with its
  // creator's. The value read here on the test's thread is therefore what a worker has when the
  // policy asks for nothing or its request is refused.
  const int inherited = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  struct Case {
    int32_t priority;
    int nice;  // the nice value the level asks for
  };
  const Case cases[] = {
      {kThreadPriorityDefault, inherited},
      {kThreadPriorityLevel1, 10},
      {kThreadPriorityLevel2, 5},
      {kThreadPriorityLevel3, 0},
      {kThreadPriorityLevel4, -5},
      {kThreadPriorityLevel5, -10},
      {9, inherited},  // unknown levels keep the default
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "priority " << c.priority);
    // 1000 is outside the range of nice values, so a probe that never stored its reading can't
    // pass for a result. `name` is a plain string; the worker writes it before done.arrive(), and
    // the test reads it after done.wait().
    std::atomic<int> nice(1000);
    std::string name;
    CountDown done(1);
    const UnitSP unit = makeUnit(kRequestQTypeFIFO, 1, c.priority);
    EXPECT_EQ(c.priority, unit->getPolicy()->getPriority());
    unit->sendRequest(
        boost::make_shared<TestRequest>(
            "probe", boost::make_shared<Kep_ResultsCB>(),
            [&](TestRequest&, boost::shared_ptr<Kep_ResultQ>) {
              nice.store(getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))));
              char threadName[32] = {0};
              pthread_getname_np(pthread_self(), threadName, sizeof threadName);
              name = threadName;
              done.arrive();
            }),
        {});
    ASSERT_TRUE(done.wait());
    // The name is 15 characters long, the most that Linux keeps for a thread besides the ending
    // null.
    EXPECT_EQ("Kep_RequestProc", name);
    // With an inherited value of 0, level 1 must give exactly 10, while level 4 may give -5 or
    // stay at 0, depending on the privileges of the process.
    if (c.nice >= inherited) {
      // Lowering a thread's priority is always allowed.
      EXPECT_EQ(c.nice, nice.load());
    } else {
      // Raising it needs privilege; refused, the worker keeps the inherited one.
      EXPECT_TRUE(nice.load() == c.nice || nice.load() == inherited) << nice.load();
    }
    unit->shutdown();
  }
}

TEST_F(RequestProcessorUnitTest, RequestsSentFromManyThreadsAreEachProcessedOnce) {
  constexpr int kSenders = 4;
  constexpr int kPerSender = 250;
  constexpr int kTotal = kSenders * kPerSender;
  const UnitSP unit = makeUnit(kRequestQTypeFIFO, 4);
  std::vector<std::atomic<int> > runs(kTotal);
  // Set by hand because, before C++20, a default-constructed atomic has no defined value.
  for (std::atomic<int>& count : runs) count.store(0);
  CountDown done(kTotal);
  kep_test::DeliveryLog delivered;
  std::vector<std::vector<std::pair<long, long> > > answers(kSenders);

  // Counts the four senders and the observer, so that all five threads exist and stand at the gate
  // before it opens, and the sends really overlap.
  CountDown ready(kSenders + 1);
  Gate go;
  std::atomic<bool> sending(true);
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      ready.arrive();
      go.wait();
      for (int i = 0; i < kPerSender; ++i) {
        // Gives each request a number of its own: sender 2 with i = 10 gets 2 * 250 + 10 = 510.
        // Each sender also writes only to its own entry of `answers`, so no lock is needed there.
        const int index = s * kPerSender + i;
        const ReceiverSP receiver = boost::make_shared<Kep_ResultsCB>();
        const RequestSP request = boost::make_shared<TestRequest>(
            "r" + std::to_string(index), receiver,
            [&runs, &done, &delivered, index](TestRequest& self,
                                              boost::shared_ptr<Kep_ResultQ> resultQ) {
              ++runs[index];
              resultQ->Push(boost::make_shared<kep_test::RecordingResult>(self.resultsCB(), true,
                                                                          "r", &delivered));
              done.arrive();
            });
        answers[s].emplace_back(receiver->getRequestID().value(),
                                unit->sendRequest(request, {}).value());
      }
    });
  }
  // An observer reads the unit's state while it is busy.
  std::thread observer([&] {
    ready.arrive();
    go.wait();
    while (sending.load()) {
      unit->isIdle();
      unit->numQueuedRequests();
      unit->audit();
      // No request carries this identifier, so the call searches the waiting and running requests
      // while they change but marks none. A request marked by mistake would not be run, and its
      // count below would stay at 0.
      unit->cancelRequest(idOf(-77));
      std::this_thread::yield();
    }
  });
  ASSERT_TRUE(ready.wait());
  go.open();
  for (std::thread& sender : senders) sender.join();
  // The answer is kept, and checked only after the observer has been stopped and joined. A failed
  // ASSERT returns from the test, and destroying a std::thread that has not been joined ends the
  // process.
  const bool allDone = done.wait();
  sending.store(false);
  observer.join();
  ASSERT_TRUE(allDone);
  ASSERT_TRUE(idle(unit));

  for (int index = 0; index < kTotal; ++index) EXPECT_EQ(1, runs[index].load()) << index;
  for (const std::vector<std::pair<long, long> >& sent : answers) {
    for (const std::pair<long, long>& answer : sent) EXPECT_EQ(answer.first, answer.second);
  }
  // One push, one waiting result and one "finished" line for each of the 1000 requests. Together
  // with the run counts this shows that no request was lost, run twice or answered by a canceled
  // result.
  EXPECT_EQ(kTotal, mPushes.count());
  EXPECT_EQ(kTotal, mResultQ->GetSize());
  EXPECT_EQ(kTotal, linesContaining("] finished processing"));
}

}  // namespace
