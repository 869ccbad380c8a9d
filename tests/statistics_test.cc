// Live queue statistics: counts and timings against requests that wait and
// run for known times, consistency at idle after a mixed load, reset, the
// switch flipped while work runs, and the answers without an engine.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kep/kep.h"
#include "processing/latency_histogram.h"
#include "processing/stats_switch.h"
#include "test_support.h"

namespace {

using kep_test::FunctionRequest;
using kep_test::Gate;
using kep_test::occupyWorker;
using kep_test::waitUntil;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// The statistics report times in nanoseconds, so 30 * kMillisecond stands for 30,000,000 of them.
constexpr uint64_t kMillisecond = 1000000;

// The steady clock does not run backwards, so the difference is not negative and the cast to an
// unsigned type keeps its value.
uint64_t nanosecondsSince(std::chrono::steady_clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<nanoseconds>(std::chrono::steady_clock::now() - start).count());
}

// A request that pushes one final result, after `work` when there is one.
boost::shared_ptr<Kep_Request> answeringRequest(std::function<void()> work = nullptr) {
  return boost::make_shared<FunctionRequest>(
      "answer", boost::make_shared<Kep_ResultsCB>(),
      [work](FunctionRequest& self, boost::shared_ptr<Kep_ResultQ> resultQ) {
        // Calling an empty std::function throws, which would turn a plain answering request into a
        // failed one.
        if (work) work();
        resultQ->Push(boost::make_shared<kep_test::RecordingResult>(self.resultsCB(), true,
                                                                    "answer", nullptr));
      });
}

// Pushes no result before it throws. The statistics count such a request as failed, and it costs
// its queue one worker, so tests that use it must plan for a shrinking pool.
boost::shared_ptr<Kep_Request> throwingRequest() {
  return boost::make_shared<FunctionRequest>(
      "throws", boost::make_shared<Kep_ResultsCB>(),
      [](FunctionRequest&, boost::shared_ptr<Kep_ResultQ>) { throw std::runtime_error("boom"); });
}

// Delivers on this thread until the engine is idle; false when it is not
// within the tests' wait limit.
bool deliverUntilIdle() {
  // A request may push a result after the inner loop found none and before the checks run. The
  // condition is then false, and the next round of waitUntil drains again, so true means that both
  // the work and its results are gone.
  return waitUntil([] {
    while (Kep::deliverNext(Kep_RequestID())) {
    }
    return Kep::isIdle() && !Kep::resultsAvailable();
  });
}

// The pointer leads into the caller's figures and is valid only as long as they live, so pass a
// named snapshot and not a temporary. A handle that is not listed gives null.
const Kep_QueueStatistics* queueOf(const Kep_Statistics& figures,
                                   const Kep_RequestQPolicyHandle& handle) {
  for (const Kep_QueueStatistics& queue : figures.queues) {
    if (queue.handle == handle) return &queue;
  }
  return nullptr;
}

// With nothing recorded, figures that are all zero satisfy these checks too, so queues that did no
// work can be passed in.
void expectOrdered(const Kep_TimingStatistics& timing, const char* what) {
  SCOPED_TRACE(what);
  EXPECT_LE(timing.p50Nanoseconds, timing.p99Nanoseconds);
  EXPECT_LE(timing.p99Nanoseconds, timing.maxNanoseconds);
  EXPECT_LE(timing.meanNanoseconds, timing.maxNanoseconds);
}

// Call this only once the engine is idle and for requests counted from their sending on. With 3
// processed, 2 canceled, 1 failed and 4 discarded, sent must be 10, the queue timing must hold 6
// entries and the process timing 4: a canceled request has waited but not run, and a discarded one
// enters neither timing.
void expectAtRest(const Kep_QueueStatistics& queue) {
  SCOPED_TRACE("queue " + std::to_string(queue.handle.toUInt32()));
  EXPECT_EQ(0u, queue.waiting);
  EXPECT_EQ(0u, queue.running);
  EXPECT_EQ(queue.sent, queue.processed + queue.canceled + queue.failed + queue.discarded);
  EXPECT_EQ(queue.timeInQueue.count, queue.processed + queue.canceled + queue.failed);
  EXPECT_EQ(queue.timeInProcess.count, queue.processed + queue.failed);
  expectOrdered(queue.timeInQueue, "time in queue");
  expectOrdered(queue.timeInProcess, "time in process");
}

class StatisticsTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves the test body early, so the shutdown stands here; otherwise the engine
  // would still be running when the next test starts its own.
  void TearDown() override { Kep::shutdown(); }

  Kep_RequestQPolicyHandle addQueue(RequestQType order, unsigned long workers,
                                    RequestQThreadPriority priority = kThreadPriorityDefault) {
    Kep_RequestQPolicyHandle handle;
    // ASSERT would not compile in a function that returns a value, so a failure is recorded here
    // and the test goes on with the default handle.
    EXPECT_TRUE(
        Kep::addQueue(boost::make_shared<Kep_RequestQPolicy>(order, priority, workers), handle));
    return handle;
  }
};

TEST_F(StatisticsTest, WithoutEngineTheAnswerIsEmptyAndTheSwitchDoesNothing) {
  Kep::enableStatistics(true);
  Kep::resetStatistics();
  const Kep_Statistics figures = Kep::statistics();
  EXPECT_FALSE(figures.enabled);
  EXPECT_TRUE(figures.queues.empty());
  EXPECT_EQ(0u, figures.periodNanoseconds);
  // The counts are unsigned, so none can offset another and a sum of 0 covers all three.
  EXPECT_EQ(0u, figures.results.waiting + figures.results.delivered + figures.results.dropped);

  // The switch thrown without an engine does not reach the next one, which
  // starts with collection off; nor does one thrown in a former engine.
  ASSERT_TRUE(Kep::startup(boost::shared_ptr<boost::function<void()> >(), nullptr));
  EXPECT_FALSE(Kep::statistics().enabled);
  // This time the switch does take effect, and the engine is then shut down with collection on, so
  // the last check shows that the setting ends with its engine.
  Kep::enableStatistics(true);
  EXPECT_TRUE(Kep::statistics().enabled);
  Kep::shutdown();
  EXPECT_TRUE(Kep::statistics().queues.empty());
  ASSERT_TRUE(Kep::startup(boost::shared_ptr<boost::function<void()> >(), nullptr));
  EXPECT_FALSE(Kep::statistics().enabled);
}

TEST_F(StatisticsTest, OffByDefaultLiveFiguresOnlyAndEveryQueueListedWithItsPolicy) {
  ASSERT_TRUE(Kep::startup(boost::shared_ptr<boost::function<void()> >(), nullptr));
  const Kep_RequestQPolicyHandle lifo = addQueue(kRequestQTypeLIFO, 3, kThreadPriorityLevel2);
  const Kep_RequestQPolicyHandle fifo = addQueue(kRequestQTypeFIFO, 2);
  // The request to handle 0 matters for the count of three queues below. Tests that send nothing
  // there find only the queues they added.
  ASSERT_TRUE(Kep::sendRequest(answeringRequest(), 0).isValid());
  ASSERT_TRUE(Kep::sendRequest(answeringRequest(), fifo).isValid());
  ASSERT_TRUE(deliverUntilIdle());

  const Kep_Statistics figures = Kep::statistics();
  EXPECT_FALSE(figures.enabled);
  ASSERT_EQ(3u, figures.queues.size());
  // Ascending handle order, the default queue first.
  EXPECT_EQ(0ul, figures.queues[0].handle.toUInt32());
  EXPECT_TRUE(figures.queues[1].handle < figures.queues[2].handle);
  struct Expected {
    Kep_RequestQPolicyHandle handle;
    RequestQType order;
    RequestQThreadPriority priority;
    uint32_t poolSize;
  };
  const Expected expected[] = {
      {Kep_RequestQPolicyHandle(0ul), kRequestQTypeLIFO, kThreadPriorityDefault, 1},
      {lifo, kRequestQTypeLIFO, kThreadPriorityLevel2, 3},
      {fifo, kRequestQTypeFIFO, kThreadPriorityDefault, 2}};
  for (const Expected& queue : expected) {
    const Kep_QueueStatistics* found = queueOf(figures, queue.handle);
    ASSERT_NE(nullptr, found);
    EXPECT_EQ(queue.order, found->order);
    EXPECT_EQ(queue.priority, found->priority);
    EXPECT_EQ(queue.poolSize, found->poolSize);
    // No request here throws, so the full pool must still be alive.
    EXPECT_EQ(queue.poolSize, found->workersAlive);
    // Nothing was collected: the requests were sent while it was off.
    EXPECT_EQ(0u, found->sent + found->processed + found->timeInQueue.count);
  }
  // Two results were delivered above, but with collection off they leave no count either.
  EXPECT_EQ(0u, figures.results.delivered);
}

TEST_F(StatisticsTest, CountsAndTimingsFollowRequestsThatWaitAndRunForKnownTimes) {
  ASSERT_TRUE(Kep::startup(boost::shared_ptr<boost::function<void()> >(), nullptr));
  const Kep_RequestQPolicyHandle queue = addQueue(kRequestQTypeFIFO, 1);
  Kep::enableStatistics(true);
  // The order of the clock readings carries the upper bounds. Collection starts before this point,
  // and the final figures are taken after the elapsed time is read, so the reported period cannot
  // be shorter than elapsed, and no single wait or run can be longer.
  const auto start = std::chrono::steady_clock::now();

  // The first request holds the only worker until the second one is queued,
  // then runs 30 ms more: the second waits at least that long, then runs 10.
  const std::shared_ptr<Gate> firstRuns = std::make_shared<Gate>();
  const std::shared_ptr<Gate> secondQueued = std::make_shared<Gate>();
  ASSERT_TRUE(Kep::sendRequest(answeringRequest([firstRuns, secondQueued] {
                                 firstRuns->open();
                                 secondQueued->wait();
                                 std::this_thread::sleep_for(milliseconds(30));
                               }),
                               queue)
                  .isValid());
  // Without this wait the snapshot below could find the first request still queued, with nothing
  // running and two waiting.
  ASSERT_TRUE(firstRuns->wait());
  ASSERT_TRUE(Kep::sendRequest(
                  answeringRequest([] { std::this_thread::sleep_for(milliseconds(10)); }), queue)
                  .isValid());

  // The first request has left the queue but not finished, so its waiting time is already recorded
  // and its run time is not. The second one counts as sent and has no timing yet.
  Kep_Statistics figures = Kep::statistics();
  ASSERT_EQ(1u, figures.queues.size());
  EXPECT_EQ(1u, figures.queues[0].running);
  EXPECT_EQ(1u, figures.queues[0].waiting);
  EXPECT_EQ(2u, figures.queues[0].sent);
  EXPECT_EQ(0u, figures.queues[0].processed);
  EXPECT_EQ(1u, figures.queues[0].timeInQueue.count);
  EXPECT_EQ(0u, figures.queues[0].timeInProcess.count);

  secondQueued->open();
  ASSERT_TRUE(deliverUntilIdle());
  const uint64_t elapsed = nanosecondsSince(start);
  figures = Kep::statistics();
  const Kep_QueueStatistics& stats = figures.queues[0];
  expectAtRest(stats);
  EXPECT_EQ(2u, stats.processed);
  EXPECT_EQ(0u, stats.canceled + stats.failed + stats.discarded);
  EXPECT_EQ(2u, figures.results.delivered);
  EXPECT_EQ(0u, figures.results.dropped + figures.results.waiting);

  // Lower bounds from the known waits, upper bounds from the test's own clock.
  EXPECT_EQ(2u, stats.timeInQueue.count);
  // The second request waits at least the 30 ms that the first one still sleeps after the gate
  // opens. With two samples, the 99th percentile has to answer the longer wait.
  EXPECT_GE(stats.timeInQueue.maxNanoseconds, 30 * kMillisecond);
  EXPECT_GE(stats.timeInQueue.p99Nanoseconds, 30 * kMillisecond);
  EXPECT_LE(stats.timeInQueue.maxNanoseconds, elapsed);
  EXPECT_EQ(2u, stats.timeInProcess.count);
  // Both runs last 10 ms or more, so this holds whichever of the two the median picks.
  EXPECT_GE(stats.timeInProcess.p50Nanoseconds, 10 * kMillisecond);
  EXPECT_GE(stats.timeInProcess.maxNanoseconds, 30 * kMillisecond);
  // The runs take at least 30 and 10 ms, which makes a mean of at least 20.
  EXPECT_GE(stats.timeInProcess.meanNanoseconds, 20 * kMillisecond);
  EXPECT_LE(stats.timeInProcess.maxNanoseconds, elapsed);
  EXPECT_GE(figures.periodNanoseconds, elapsed);
}

TEST_F(StatisticsTest, AtIdleEverySentRequestIsAccountedForAfterAMixWithCancelsAndExceptions) {
  ASSERT_TRUE(Kep::startup(boost::shared_ptr<boost::function<void()> >(), nullptr));
  // Throwing requests end workers, and the check on throwers below caps their total per queue at
  // round + 1. That is 4 after the last round, so at least 2 of the 6 workers stay alive to finish
  // the work.
  constexpr unsigned long kWorkers = 6;
  const Kep_RequestQPolicyHandle queues[] = {addQueue(kRequestQTypeFIFO, kWorkers),
                                             addQueue(kRequestQTypeLIFO, kWorkers)};
  Kep::enableStatistics(true);
  // The fixed seed repeats the same choices on each run with the same library; only the timing of
  // the threads differs.
  std::mt19937 random(20261231);
  std::map<unsigned long, uint64_t> sent;
  std::map<unsigned long, int> throwers;
  // Occupiers count as sent and processed but push no result, so the balance of results at the end
  // has to leave them out.
  uint64_t occupiers = 0;

  for (int round = 0; round < 4; ++round) {
    // Every live worker is held while the round's requests queue up behind
    // them, so that cancels meet waiting requests.
    const std::shared_ptr<Gate> release = std::make_shared<Gate>();
    std::vector<std::shared_ptr<Gate> > started;
    // Taken anew in each round, because exceptions in earlier rounds have lowered the number of
    // live workers. One occupier too many would wait for a worker that does not exist, and its
    // gate would stay closed; one too few would let requests run before the cancels.
    const Kep_Statistics before = Kep::statistics();
    for (const Kep_RequestQPolicyHandle& queue : queues) {
      ASSERT_NE(nullptr, queueOf(before, queue));
      for (uint32_t worker = 0; worker < queueOf(before, queue)->workersAlive; ++worker) {
        started.push_back(std::make_shared<Gate>());
        ASSERT_TRUE(occupyWorker(queue, started.back(), release).isValid());
        ++sent[queue.toUInt32()];
        ++occupiers;
      }
    }
    // Once these gates are open, each live worker is held, so the requests sent next can only
    // wait.
    for (const std::shared_ptr<Gate>& gate : started) ASSERT_TRUE(gate->wait());
    std::vector<Kep_RequestID> ids;
    for (int request = 0; request < 60; ++request) {
      const Kep_RequestQPolicyHandle& queue = queues[random() % 2];
      // At most one exception per queue and round: each ends a worker.
      const bool throws = random() % 20 == 0 && throwers[queue.toUInt32()] <= round;
      // Counted when sent, although the request may be canceled before it runs. The tally is
      // therefore an upper bound for the failures.
      if (throws) ++throwers[queue.toUInt32()];
      const Kep_RequestID id = Kep::sendRequest(
          throws ? throwingRequest() : answeringRequest([] { std::this_thread::yield(); }), queue);
      ASSERT_TRUE(id.isValid());
      ++sent[queue.toUInt32()];
      ids.push_back(id);
    }
    for (const Kep_RequestID& id : ids) {
      if (random() % 4 == 0) Kep::cancelRequest(id);
    }
    // Called before the release, while requests still wait. This is what makes the discarded count
    // rise, and it comes last so that the earlier rounds can show single cancels on their own.
    if (round == 3) Kep::cancelAllRequests();
    release->open();
    // Reaching idle here lets the next round read a settled number of live workers.
    ASSERT_TRUE(deliverUntilIdle());
  }

  const Kep_Statistics figures = Kep::statistics();
  uint64_t processed = 0, canceled = 0, failed = 0, discarded = 0;
  for (const Kep_RequestQPolicyHandle& handle : queues) {
    const Kep_QueueStatistics* queue = queueOf(figures, handle);
    ASSERT_NE(nullptr, queue);
    expectAtRest(*queue);
    EXPECT_EQ(sent[handle.toUInt32()], queue->sent);
    // A thrower that was canceled before it ran did not throw.
    EXPECT_LE(queue->failed, static_cast<uint64_t>(throwers[handle.toUInt32()]));
    EXPECT_EQ(kWorkers - queue->failed, queue->workersAlive);
    processed += queue->processed;
    canceled += queue->canceled;
    failed += queue->failed;
    discarded += queue->discarded;
  }
  // These three guard the test itself: without a cancel, a discard and an exception in the mix,
  // the balances above would prove little.
  EXPECT_GT(canceled, 0u);
  EXPECT_GT(discarded, 0u);
  EXPECT_GT(failed, 0u);
  // Each processed request but the occupiers pushed one result, each
  // canceled one its canceled answer; all were delivered or dropped.
  EXPECT_EQ(0u, figures.results.waiting);
  // If 200 requests were processed, 40 of them occupiers, and 30 were canceled, 190 results must
  // have been delivered or dropped.
  EXPECT_EQ(processed - occupiers + canceled, figures.results.delivered + figures.results.dropped);
  // The host canceled these requests itself, so their canceled answers are dropped and not
  // delivered.
  EXPECT_GE(figures.results.dropped, canceled);
}

TEST_F(StatisticsTest, RequestsAnsweredWhenThePoolLosesItsLastWorkerCountAsCanceled) {
  ASSERT_TRUE(Kep::startup(boost::shared_ptr<boost::function<void()> >(), nullptr));
  const Kep_RequestQPolicyHandle queue = addQueue(kRequestQTypeFIFO, 1);
  Kep::enableStatistics(true);
  const std::shared_ptr<Gate> started = std::make_shared<Gate>();
  const std::shared_ptr<Gate> release = std::make_shared<Gate>();
  // The only worker stays inside this request until three more are queued. Its exception then
  // leaves the pool empty, and the engine has to answer the three without a worker to run them.
  ASSERT_TRUE(
      Kep::sendRequest(boost::make_shared<FunctionRequest>(
                           "throws later", boost::make_shared<Kep_ResultsCB>(),
                           [started, release](FunctionRequest&, boost::shared_ptr<Kep_ResultQ>) {
                             started->open();
                             release->wait();
                             throw std::runtime_error("boom");
                           }),
                       queue)
          .isValid());
  ASSERT_TRUE(started->wait());
  for (int request = 0; request < 3; ++request) {
    ASSERT_TRUE(Kep::sendRequest(answeringRequest(), queue).isValid());
  }
  release->open();
  // Idle must be reached even with no worker left; requests that stayed in the queue would make
  // this time out.
  ASSERT_TRUE(deliverUntilIdle());

  const Kep_Statistics figures = Kep::statistics();
  ASSERT_EQ(1u, figures.queues.size());
  const Kep_QueueStatistics& stats = figures.queues[0];
  EXPECT_EQ(0u, stats.workersAlive);
  EXPECT_EQ(4u, stats.sent);
  EXPECT_EQ(1u, stats.failed);
  EXPECT_EQ(3u, stats.canceled);
  EXPECT_EQ(0u, stats.waiting + stats.running);
  // With the numbers above this is 4 = 0 + 3 + 1 + 0.
  EXPECT_EQ(stats.sent, stats.processed + stats.canceled + stats.failed + stats.discarded);
  // Nobody canceled them: their canceled answers reach the host.
  EXPECT_EQ(3u, figures.results.delivered);
}

TEST_F(StatisticsTest, ResetZeroesCountsAndTimingsAndLeavesRequestsUnderWayUncounted) {
  ASSERT_TRUE(Kep::startup(boost::shared_ptr<boost::function<void()> >(), nullptr));
  const Kep_RequestQPolicyHandle queue = addQueue(kRequestQTypeFIFO, 2);
  Kep::enableStatistics(true);
  for (int request = 0; request < 5; ++request) {
    ASSERT_TRUE(Kep::sendRequest(answeringRequest(), queue).isValid());
  }
  ASSERT_TRUE(deliverUntilIdle());
  ASSERT_EQ(5u, Kep::statistics().queues[0].processed);

  // One request runs and one waits behind it across the reset.
  const std::shared_ptr<Gate> started = std::make_shared<Gate>();
  const std::shared_ptr<Gate> release = std::make_shared<Gate>();
  const std::shared_ptr<Gate> started2 = std::make_shared<Gate>();
  // The two occupiers take both workers, so the request sent after them is certain to be waiting
  // when the reset comes.
  ASSERT_TRUE(occupyWorker(queue, started, release).isValid());
  ASSERT_TRUE(occupyWorker(queue, started2, release).isValid());
  ASSERT_TRUE(started->wait());
  ASSERT_TRUE(started2->wait());
  ASSERT_TRUE(Kep::sendRequest(answeringRequest(), queue).isValid());
  Kep::resetStatistics();

  Kep_Statistics figures = Kep::statistics();
  // A reset clears the figures but leaves collection switched on.
  EXPECT_TRUE(figures.enabled);
  const Kep_QueueStatistics& afterReset = figures.queues[0];
  EXPECT_EQ(0u, afterReset.sent + afterReset.processed + afterReset.canceled);
  EXPECT_EQ(0u, afterReset.timeInQueue.count + afterReset.timeInProcess.count);
  EXPECT_EQ(0u, afterReset.timeInQueue.maxNanoseconds);
  EXPECT_EQ(0u, figures.results.delivered);
  // The live figures are not counts: they stay.
  EXPECT_EQ(2u, afterReset.running);
  EXPECT_EQ(1u, afterReset.waiting);
  EXPECT_EQ(2u, afterReset.workersAlive);

  release->open();
  // Sent after the reset, so it is the one request that sent and processed may count, although the
  // three older ones finish as well.
  ASSERT_TRUE(Kep::sendRequest(answeringRequest(), queue).isValid());
  ASSERT_TRUE(deliverUntilIdle());
  figures = Kep::statistics();
  // The older requests must stay out of the timings too, or the number of entries would exceed the
  // processed count.
  expectAtRest(figures.queues[0]);
  EXPECT_EQ(1u, figures.queues[0].sent);
  EXPECT_EQ(1u, figures.queues[0].processed);
  // Results count when they are delivered: the waiting request's too.
  EXPECT_EQ(2u, figures.results.delivered);
}

TEST_F(StatisticsTest, SwitchingOnAndOffWhileWorkRunsKeepsTheFiguresConsistent) {
  ASSERT_TRUE(Kep::startup(boost::shared_ptr<boost::function<void()> >(), nullptr));
  const Kep_RequestQPolicyHandle queues[] = {addQueue(kRequestQTypeFIFO, 3),
                                             addQueue(kRequestQTypeLIFO, 2)};
  constexpr int kSenders = 3;
  constexpr int kPerSender = 400;
  std::atomic<bool> sending(true);
  std::atomic<int> sendersDone(0);
  std::vector<std::thread> threads;
  for (int sender = 0; sender < kSenders; ++sender) {
    // The sender number is captured by value because the loop variable changes, and ends, while
    // the thread runs. The rest is captured by reference and lives until the threads are joined.
    threads.emplace_back([&, sender] {
      for (int request = 0; request < kPerSender; ++request) {
        const Kep_RequestID id =
            Kep::sendRequest(answeringRequest(), queues[(sender + request) % 2]);
        // Requests 0, 7, 14 and so on up to 399 are canceled, 58 for each sender. By then a
        // request may be waiting, running or done.
        if (request % 7 == 0) Kep::cancelRequest(id);
      }
      ++sendersDone;
    });
  }
  threads.emplace_back([&] {
    // Even flips switch collection on and odd ones off. Every fifth flip also resets, so resets
    // fall into both states: flip 0 comes with collection on, flip 5 with it off.
    for (int flip = 0; sending.load(); ++flip) {
      Kep::enableStatistics(flip % 2 == 0);
      if (flip % 5 == 0) Kep::resetStatistics();
      std::this_thread::yield();
    }
  });
  threads.emplace_back([&] {
    while (sending.load()) {
      const Kep_Statistics figures = Kep::statistics();
      for (const Kep_QueueStatistics& queue : figures.queues) {
        // While work runs only this order is asked of a snapshot; the sums between counts are
        // checked at rest.
        EXPECT_LE(queue.timeInQueue.p50Nanoseconds, queue.timeInQueue.maxNanoseconds);
      }
    }
  });
  // This thread delivers while the senders are busy, so results keep flowing during the flips.
  const bool delivered = waitUntil([&] {
    while (Kep::deliverNext(Kep_RequestID())) {
    }
    return sendersDone.load() == kSenders;
  });
  // The flag is cleared and the threads are joined before the result is asserted. If the ASSERT
  // returned first, the vector would destroy joinable threads, which ends the program.
  sending.store(false);
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(delivered);
  // The last flip may have left collection on or off, so it is set here for the checks that
  // follow.
  Kep::enableStatistics(false);
  ASSERT_TRUE(deliverUntilIdle());

  const Kep_Statistics figures = Kep::statistics();
  uint64_t sent = 0;
  for (const Kep_QueueStatistics& queue : figures.queues) {
    expectAtRest(queue);
    sent += queue.sent;
  }
  // Requests sent while collection was off or before the last reset are missing, so 1200 is a
  // limit and not the expected number.
  EXPECT_LE(sent, static_cast<uint64_t>(kSenders * kPerSender));

  // Collection off: requests sent now are not counted.
  ASSERT_TRUE(Kep::sendRequest(answeringRequest(), queues[0]).isValid());
  ASSERT_TRUE(deliverUntilIdle());
  EXPECT_EQ(figures.queues[0].sent, Kep::statistics().queues[0].sent);
  EXPECT_EQ(figures.queues[0].processed, Kep::statistics().queues[0].processed);
}

TEST(LatencyHistogramTest, BucketsHoldTheirValuesWithinOneSixteenthAndStayInOrder) {
  // The values ascend and sit on both sides of powers of two, where a bucket index is most easily
  // off by one. Keep them sorted, since the loop compares each bucket with the one before.
  const uint64_t values[] = {
      0,          1,          15,        16,   17,        31,       32,
      33,         1000,       1023,      1024, 123456789, 1u << 30, (1ull << 44) - 1,
      1ull << 44, 1ull << 50, UINT64_MAX};
  int previous = -1;
  for (uint64_t value : values) {
    SCOPED_TRACE(value);
    const int bucket = Kep_LatencyHistogram::BucketOf(value);
    // Neighbouring values may share a bucket, so equal is allowed and only a step back fails.
    ASSERT_GE(bucket, previous);
    ASSERT_LT(bucket, Kep_LatencyHistogram::kBuckets);
    previous = bucket;
    const uint64_t edge = Kep_LatencyHistogram::UpperEdgeOf(bucket);
    // For UINT64_MAX this leaves one possible answer: the edge of its bucket must be UINT64_MAX
    // itself.
    EXPECT_GE(edge, value);
    if (value < (1ull << 44)) {
      // The division is integral. Below 16 it gives 0, so those values need exact buckets, while
      // 33 may have an edge of at most 35.
      EXPECT_LE(edge - value, value / 16);
      if (bucket > 0) {
        // Together with the check of its own edge, this shows that the value lies in this bucket
        // and in no lower one.
        EXPECT_LT(Kep_LatencyHistogram::UpperEdgeOf(bucket - 1), value);
      }
    }
  }
}

TEST(LatencyHistogramTest, SummaryOfSeveralWritersGivesExactCountMeanAndMax) {
  Kep_LatencyHistogram odd;
  Kep_LatencyHistogram even;
  // Odd and even multiples go to separate histograms, so neither half alone could give the right
  // count, mean or maximum.
  for (uint64_t value = 1; value <= 10000; ++value) (value % 2 ? odd : even).Record(value * 1000);
  Kep_HistogramSum sum;
  sum.Add(odd);
  sum.Add(even);
  const Kep_TimingStatistics summary = sum.Summary();
  EXPECT_EQ(10000u, summary.count);
  // The average of 1 to 10000 is 5000.5, times 1000. An exact match needs the sum of the recorded
  // values, since bucket edges would only come close.
  EXPECT_EQ(5000500u, summary.meanNanoseconds);
  EXPECT_EQ(10000000u, summary.maxNanoseconds);
  EXPECT_GE(summary.p50Nanoseconds, 5000000u);
  // The median is 5,000,000, and a bucket edge may lie up to a sixteenth, or 312,500, above it.
  EXPECT_LE(summary.p50Nanoseconds, 5000000u + 5000000u / 16);
  EXPECT_GE(summary.p99Nanoseconds, 9900000u);
  // A sixteenth above 9,900,000 would be 10,518,750, so the bucket's width alone does not keep to
  // this limit: the percentile may not exceed the largest recorded value.
  EXPECT_LE(summary.p99Nanoseconds, 10000000u);

  odd.Clear();
  // A new sum is needed, because the old one already took in the values from before the clearing.
  Kep_HistogramSum cleared;
  cleared.Add(odd);
  EXPECT_EQ(0u, cleared.Summary().count);
  EXPECT_EQ(0u, cleared.Summary().p99Nanoseconds);
}

TEST(SendStampTest, KeepsTheEpochAndMeasuresAcrossTheClocksLowBitsWrapping) {
  // The first clock value that no longer fits the stamp's time bits; from here on the stored time
  // starts again at 0.
  const int64_t kWrap = int64_t(1) << Kep_SendStamp::kTimeBits;
  // In the third row the request is sent 10 before the wrap and measured 20 after it, which must
  // give 30 and not a huge number. The fourth starts after five full wraps, so the lost high bits
  // must not matter. Elapsed times in the table stay below one wrap, as a longer one could not be
  // told from a shorter.
  const struct {
    uint32_t epoch;
    int64_t sentAt;
    int64_t now;
    uint64_t elapsed;
  } cases[] = {
      {1, 0, 0, 0},
      {7, 1000, 251000, 250000},
      {0xFFFF, kWrap - 10, kWrap + 20, 30},
      {3, 5 * kWrap + 123, 5 * kWrap + 123 + 4000000000, 4000000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentAt);
    const uint64_t stamp = Kep_SendStamp::Make(c.epoch, c.sentAt);
    // This holds even for time 0 in the first row, where the epoch of 1 is what sets a bit.
    EXPECT_NE(0u, stamp);
    // With an epoch of 0xFFFF and a time just below the wrap, bits running from one part into the
    // other would show up here.
    EXPECT_EQ(c.epoch, Kep_SendStamp::EpochOf(stamp));
    EXPECT_EQ(c.elapsed, Kep_SendStamp::Since(stamp, c.now));
  }
}

}  // namespace
