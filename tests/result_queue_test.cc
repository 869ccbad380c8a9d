// Kep_ResultQ: push order, delivery of the oldest or of a named request,
// multi-step results, the cancel list and its log lines, disposal, empty
// elements, the results-available callback, faults raised by host code, and
// concurrent producers against one delivering thread.
#include "kep/result_queue.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "kep/output_mgr.h"
#include "kep/result.h"
#include "results/thread_safe_result_queue.h"
#include "test_support.h"

namespace {

using kep_test::idOf;

typedef boost::shared_ptr<Kep_ResultsCB> ReceiverSP;
typedef boost::shared_ptr<Kep_Result> ResultSP;
typedef boost::shared_ptr<boost::function<void()> > CallbackSP;
typedef boost::shared_ptr<Kep_ResultQ> ResultQSP;

static_assert(!std::is_copy_constructible<Kep_ResultQ>::value, "a result queue is not copyable");
static_assert(!std::is_copy_assignable<Kep_ResultQ>::value, "a result queue is not assignable");

const Kep_RequestID kNull(Kep_RequestID::Null);

ReceiverSP receiver() { return boost::make_shared<Kep_ResultsCB>(); }
ReceiverSP receiverWith(const Kep_RequestID& id) { return boost::make_shared<Kep_ResultsCB>(id); }

// A result whose delivery step runs a function; no function means done at once.
class FunctionResult : public Kep_Result {
 public:
  FunctionResult(ReceiverSP receiver, bool finalResult, std::function<bool()> step)
      : Kep_Result(receiver, finalResult), mStep(std::move(step)) {}
  bool deliverNext() override { return mStep ? mStep() : false; }

 private:
  std::function<bool()> mStep;
};

// A result whose identifier and final flag raise while armed.
class FaultyResult : public kep_test::RecordingResult {
 public:
  FaultyResult(ReceiverSP receiver, bool finalResult, std::string tag, kep_test::DeliveryLog* log)
      : RecordingResult(receiver, finalResult, std::move(tag), log) {}

  Kep_RequestID getRequestID() const override {
    if (mIdRaises) throw std::runtime_error("identifier unavailable");
    return RecordingResult::getRequestID();
  }
  bool isFinalResult() const override {
    if (mFinalFlagRaises) throw std::runtime_error("final flag unavailable");
    return RecordingResult::isFinalResult();
  }

  std::atomic<bool> mIdRaises{false};
  std::atomic<bool> mFinalFlagRaises{false};
};

// Runs `work` on another thread and answers whether it finished within the
// limit. A thread that is stuck on a lock left held is left behind detached;
// `work` must therefore own what it uses (capture shared pointers by value).
bool finishesOnOtherThread(std::function<void()> work,
                           std::chrono::milliseconds limit = kep_test::kWaitLimit) {
  const std::shared_ptr<kep_test::Gate> done = std::make_shared<kep_test::Gate>();
  std::thread other([work, done] {
    work();
    done->open();
  });
  if (!done->wait(limit)) {
    other.detach();
    return false;
  }
  other.join();
  return true;
}

std::string finishedLine(const ReceiverSP& r, bool finalResult) {
  return "KEP: RESULTQ: Result [ID: " + std::to_string(r->getRequestID().value()) + "(" +
         (finalResult ? "final" : "not-final") + ")] finished processing";
}
std::string subresultLine(const ReceiverSP& r, bool finalResult) {
  return "KEP: RESULTQ: Result [ID: " + std::to_string(r->getRequestID().value()) + "(" +
         (finalResult ? "final" : "not-final") + ")] processed subresult";
}
std::string droppedLine(const ReceiverSP& r, bool finalResult) {
  return "KEP: RESULTQ: Result [ID: " + std::to_string(r->getRequestID().value()) + "(" +
         (finalResult ? "final" : "partial") + ")] dropped, found on cancel list";
}
std::string removedLine(const ReceiverSP& r, long remaining) {
  return "KEP: RESULTQ: RequestID [ID: " + std::to_string(r->getRequestID().value()) +
         "] removed from cancel list(size: " + std::to_string(remaining) + ")";
}
std::string insertedLine(long id) {
  return "KEP: RESULTQ: RequestID [ID: " + std::to_string(id) + "] inserted on cancel list ";
}

typedef std::vector<std::string> Texts;

// A queue with a log file, and results that record their delivery steps.
class ResultQueueTest : public ::testing::Test {
 protected:
  ResultQueueTest()
      : mLogPath("result_queue"),
        mOutputMgr(new kep_test::TestOutputMgr(mLogPath.c_str())),
        mQueue(boost::make_shared<Kep_ResultQ>(CallbackSP(), mOutputMgr)) {}

  // The result queue's own lines, in the order written.
  Texts messages() const {
    Texts found;
    for (const std::string& line : kep_test::readLines(mLogPath.path())) {
      const std::string message = kep_test::messageOf(line);
      if (message.compare(0, 14, "KEP: RESULTQ: ") == 0) found.push_back(message);
    }
    return found;
  }

  ResultSP result(const ReceiverSP& r, bool finalResult, const std::string& tag,
                  int extraSteps = 0) {
    return boost::make_shared<kep_test::RecordingResult>(r, finalResult, tag, &mDelivered,
                                                         extraSteps);
  }

  Texts delivered() { return mDelivered.entries(); }

  const kep_test::TempPath mLogPath;
  const boost::shared_ptr<Kep_OutputMgr> mOutputMgr;
  kep_test::DeliveryLog mDelivered;
  ResultQSP mQueue;
};

TEST_F(ResultQueueTest, EmptyQueueDeliversNothingAndLogsNothing) {
  EXPECT_EQ(0, mQueue->GetSize());
  EXPECT_FALSE(mQueue->deliverNext(kNull));
  EXPECT_FALSE(mQueue->deliverNext(idOf(5)));
  EXPECT_EQ(0, mQueue->GetSize());
  EXPECT_TRUE(messages().empty());
}

TEST_F(ResultQueueTest, DeliversOldestResultFirstAndFinishesReceivers) {
  const ReceiverSP a = receiver(), b = receiver();
  mQueue->Push(result(a, false, "a1"));
  mQueue->Push(result(b, true, "b1"));
  mQueue->Push(result(a, true, "a2"));
  EXPECT_EQ(3, mQueue->GetSize());
  EXPECT_TRUE(messages().empty()) << "pushing logs nothing";

  EXPECT_TRUE(mQueue->deliverNext(kNull));
  EXPECT_TRUE(a->isFinished()) << "disposing of a partial result finishes its receiver";
  EXPECT_FALSE(b->isFinished());
  EXPECT_TRUE(mQueue->deliverNext(kNull));
  EXPECT_FALSE(mQueue->deliverNext(kNull));
  EXPECT_TRUE(b->isFinished());
  EXPECT_EQ(0, mQueue->GetSize());
  EXPECT_FALSE(mQueue->deliverNext(kNull));

  EXPECT_EQ((Texts{"a1", "b1", "a2"}), delivered());
  EXPECT_EQ((Texts{finishedLine(a, false), finishedLine(b, true), finishedLine(a, true)}),
            messages());
}

TEST_F(ResultQueueTest, NamedRequestGetsItsOldestResultPastOthers) {
  const ReceiverSP a = receiver(), b = receiver();
  mQueue->Push(result(a, false, "a1"));
  mQueue->Push(result(b, false, "b1"));
  mQueue->Push(result(a, true, "a2"));
  mQueue->Push(result(b, true, "b2"));

  EXPECT_TRUE(mQueue->deliverNext(b->getRequestID()));
  EXPECT_TRUE(mQueue->deliverNext(b->getRequestID()));
  EXPECT_EQ((Texts{"b1", "b2"}), delivered());
  EXPECT_FALSE(a->isFinished());

  // Only other requests' results are left: nothing is delivered, the answer
  // covers the whole queue.
  EXPECT_TRUE(mQueue->deliverNext(b->getRequestID()));
  EXPECT_TRUE(mQueue->deliverNext(idOf(12345)));
  EXPECT_EQ(2, mQueue->GetSize());
  EXPECT_EQ((Texts{"b1", "b2"}), delivered());
  EXPECT_FALSE(a->isFinished());

  EXPECT_TRUE(mQueue->deliverNext(kNull));
  EXPECT_FALSE(mQueue->deliverNext(a->getRequestID()));
  EXPECT_EQ((Texts{"b1", "b2", "a1", "a2"}), delivered());
  EXPECT_EQ((Texts{finishedLine(b, false), finishedLine(b, true), finishedLine(a, false),
                   finishedLine(a, true)}),
            messages());
}

TEST_F(ResultQueueTest, IdentifiersThatAreNotValidDeliverTheOldestResult) {
  Kep_RequestID newMarker;
  newMarker.setNew();
  const std::vector<Kep_RequestID> notValid = {kNull, Kep_RequestID(Kep_RequestID::Error),
                                               newMarker,
                                               Kep_RequestID(Kep_RequestID::Unsupported)};
  const ReceiverSP a = receiver(), b = receiver();
  for (const Kep_RequestID& id : notValid) {
    SCOPED_TRACE(id.value());
    ASSERT_FALSE(id.isValid());
    kep_test::DeliveryLog log;
    mQueue->Push(boost::make_shared<kep_test::RecordingResult>(a, false, "a", &log));
    mQueue->Push(boost::make_shared<kep_test::RecordingResult>(b, false, "b", &log));
    EXPECT_TRUE(mQueue->deliverNext(id));
    EXPECT_EQ((Texts{"a"}), log.entries());
    EXPECT_FALSE(mQueue->deliverNext(b->getRequestID()));
    EXPECT_EQ((Texts{"a", "b"}), log.entries());
  }
}

TEST_F(ResultQueueTest, MultiStepResultStaysAtItsPlaceAndBlocksTheHead) {
  const ReceiverSP a = receiver(), b = receiver();
  mQueue->Push(result(a, false, "a", 2));
  mQueue->Push(result(b, true, "b"));

  EXPECT_TRUE(mQueue->deliverNext(kNull));
  EXPECT_TRUE(mQueue->deliverNext(kNull));
  EXPECT_EQ(2, mQueue->GetSize());
  EXPECT_FALSE(a->isFinished()) << "a step that reports more to come disposes of nothing";

  // A call naming the other request passes the blocking result.
  EXPECT_TRUE(mQueue->deliverNext(b->getRequestID()));
  EXPECT_FALSE(mQueue->deliverNext(kNull));
  EXPECT_TRUE(a->isFinished());

  EXPECT_EQ((Texts{"a", "a", "b", "a"}), delivered());
  EXPECT_EQ((Texts{subresultLine(a, false), subresultLine(a, false), finishedLine(b, true),
                   finishedLine(a, false)}),
            messages());

  // The label of a final result's step.
  mQueue->Push(result(b, true, "b2", 1));
  EXPECT_TRUE(mQueue->deliverNext(kNull));
  EXPECT_FALSE(mQueue->deliverNext(kNull));
  EXPECT_EQ(subresultLine(b, true), messages().at(4));
  EXPECT_EQ(finishedLine(b, true), messages().at(5));
}

TEST_F(ResultQueueTest, CanceledRequestsResultsAreDroppedUntilItsFinalResult) {
  const ReceiverSP a = receiver(), b = receiver(), c = receiver();
  EXPECT_TRUE(mQueue->postCancel(a->getRequestID()));
  EXPECT_TRUE(mQueue->postCancel(c->getRequestID()));
  mQueue->Push(result(a, false, "a1", 5));
  mQueue->Push(result(b, true, "b"));
  mQueue->Push(result(a, true, "a2"));

  EXPECT_TRUE(mQueue->deliverNext(kNull));
  EXPECT_TRUE(a->isFinished()) << "a dropped result finishes its receiver";
  EXPECT_TRUE(mQueue->deliverNext(kNull));
  EXPECT_FALSE(mQueue->deliverNext(kNull));
  EXPECT_EQ((Texts{"b"}), delivered()) << "a canceled request's results are never delivered";

  // The final result took the identifier off the list: a later result of the
  // request is delivered again, while c stays listed.
  mQueue->Push(result(a, true, "a3"));
  EXPECT_FALSE(mQueue->deliverNext(a->getRequestID()));
  mQueue->Push(result(c, true, "c"));
  EXPECT_FALSE(mQueue->deliverNext(c->getRequestID()));
  EXPECT_EQ((Texts{"b", "a3"}), delivered());
  EXPECT_TRUE(c->isFinished());

  EXPECT_EQ(
      (Texts{insertedLine(a->getRequestID().value()), insertedLine(c->getRequestID().value()),
             droppedLine(a, false), finishedLine(b, true), droppedLine(a, true), removedLine(a, 1),
             finishedLine(a, true), droppedLine(c, true), removedLine(c, 0)}),
      messages());
}

TEST_F(ResultQueueTest, PostingAnIdentifierAgainLogsAgainAndListsItOnce) {
  const ReceiverSP a = receiver(), b = receiver();
  EXPECT_TRUE(mQueue->postCancel(a->getRequestID()));
  EXPECT_TRUE(mQueue->postCancel(a->getRequestID()));
  EXPECT_TRUE(mQueue->postCancel(b->getRequestID()));
  // Any value is accepted, reserved ones too.
  EXPECT_TRUE(mQueue->postCancel(kNull));
  EXPECT_EQ(0, mQueue->GetSize()) << "posting a cancel queues nothing";

  mQueue->Push(result(a, true, "a1"));
  EXPECT_FALSE(mQueue->deliverNext(kNull));
  // One final result was enough to take a off the list.
  mQueue->Push(result(a, true, "a2"));
  EXPECT_FALSE(mQueue->deliverNext(kNull));
  EXPECT_EQ((Texts{"a2"}), delivered());

  const long aId = a->getRequestID().value();
  EXPECT_EQ(
      (Texts{insertedLine(aId), insertedLine(aId), insertedLine(b->getRequestID().value()),
             insertedLine(0), droppedLine(a, true), removedLine(a, 2), finishedLine(a, true)}),
      messages());
}

TEST_F(ResultQueueTest, IdentifierPostedAfterItsFinalResultStaysListed) {
  const ReceiverSP a = receiver();
  mQueue->Push(result(a, true, "a1"));
  EXPECT_FALSE(mQueue->deliverNext(kNull));
  EXPECT_TRUE(mQueue->postCancel(a->getRequestID()));

  mQueue->Push(result(a, false, "late partial"));
  mQueue->Push(result(a, false, "late partial again"));
  EXPECT_TRUE(mQueue->deliverNext(kNull));
  EXPECT_FALSE(mQueue->deliverNext(a->getRequestID()));
  EXPECT_EQ((Texts{"a1"}), delivered());
  EXPECT_EQ((Texts{finishedLine(a, true), insertedLine(a->getRequestID().value()),
                   droppedLine(a, false), droppedLine(a, false)}),
            messages());
}

TEST_F(ResultQueueTest, ResultsWithoutValidIdentifierAreDiscardedSilently) {
  const ReceiverSP errorId = receiverWith(Kep_RequestID(Kep_RequestID::Error));
  const ReceiverSP unsupported = receiverWith(Kep_RequestID(Kep_RequestID::Unsupported));
  const ReceiverSP good = receiver();
  // Even listed on the cancel list, such results are not "dropped".
  mQueue->postCancel(Kep_RequestID(Kep_RequestID::Error));
  const size_t before = messages().size();

  mQueue->Push(result(errorId, true, "error id"));
  mQueue->Push(result(ReceiverSP(), true, "no receiver"));
  mQueue->Push(result(unsupported, false, "unsupported id"));
  mQueue->Push(result(good, true, "good"));
  EXPECT_TRUE(mQueue->deliverNext(kNull));
  EXPECT_TRUE(mQueue->deliverNext(kNull));
  EXPECT_TRUE(mQueue->deliverNext(kNull));
  EXPECT_EQ(1, mQueue->GetSize());
  EXPECT_TRUE(delivered().empty());
  EXPECT_TRUE(errorId->isFinished());
  EXPECT_TRUE(unsupported->isFinished());
  EXPECT_EQ(before, messages().size());

  EXPECT_FALSE(mQueue->deliverNext(kNull));
  EXPECT_EQ((Texts{"good"}), delivered());
}

TEST_F(ResultQueueTest, EmptyElementsAreNeverDeliveredAndAllGoTogether) {
  const ReceiverSP a = receiver(), b = receiver();
  mQueue->Push(ResultSP());
  mQueue->Push(result(a, true, "a"));
  mQueue->Push(ResultSP());
  mQueue->Push(result(b, true, "b"));
  mQueue->Push(ResultSP());

  // An empty head: every empty element goes, nothing is delivered.
  EXPECT_TRUE(mQueue->deliverNext(kNull));
  EXPECT_EQ(2, mQueue->GetSize());
  EXPECT_TRUE(delivered().empty());
  EXPECT_FALSE(a->isFinished());
  EXPECT_TRUE(mQueue->deliverNext(kNull));
  EXPECT_EQ((Texts{"a"}), delivered());

  // A found result leaves the empty elements; a call that finds nothing
  // removes them.
  mQueue->Push(ResultSP());
  mQueue->Push(ResultSP());
  EXPECT_TRUE(mQueue->deliverNext(b->getRequestID()));
  EXPECT_EQ(2, mQueue->GetSize());
  EXPECT_FALSE(mQueue->deliverNext(b->getRequestID()));
  EXPECT_EQ(0, mQueue->GetSize());
  EXPECT_EQ((Texts{"a", "b"}), delivered());
  EXPECT_EQ((Texts{finishedLine(a, true), finishedLine(b, true)}), messages());
}

// The same result object queued at several places: one disposal takes it from
// all of them, and it is delivered only as long as it stays queued.
struct RepeatCase {
  const char* name;
  const char* pushes;  // 'r' the repeated result, 'x' another request's result
  const char* calls;   // per call: '-' no identifier, 'r' r's identifier
  bool cancelR;
  int rExtraSteps;
  const char* expectedDelivered;
  int expectedSize;
};

TEST_F(ResultQueueTest, ResultQueuedTwiceVanishesFromEveryPlace) {
  const RepeatCase cases[] = {
      {"adjacent at the head", "rr", "-", false, 0, "r", 0},
      {"apart", "rxr", "-", false, 0, "r", 1},
      {"three places", "rrxr", "-", false, 0, "r", 1},
      {"behind another, by identifier", "xrr", "r", false, 0, "r", 1},
      {"head and tail, by identifier", "rxxr", "r", false, 0, "r", 2},
      {"dropped for its canceled request", "rxr", "-", true, 0, "", 1},
      {"after a step that kept it", "rrx", "--", false, 1, "rr", 1},
  };
  for (const RepeatCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ResultQSP queue = boost::make_shared<Kep_ResultQ>(CallbackSP(), mOutputMgr);
    kep_test::DeliveryLog log;
    const ReceiverSP rReceiver = receiver(), xReceiver = receiver();
    const ResultSP r =
        boost::make_shared<kep_test::RecordingResult>(rReceiver, true, "r", &log, c.rExtraSteps);
    for (const char* p = c.pushes; *p; ++p) {
      queue->Push(*p == 'r'
                      ? r
                      : boost::make_shared<kep_test::RecordingResult>(xReceiver, false, "x", &log));
    }
    if (c.cancelR) queue->postCancel(rReceiver->getRequestID());
    for (const char* call = c.calls; *call; ++call) {
      queue->deliverNext(*call == 'r' ? rReceiver->getRequestID() : kNull);
    }
    EXPECT_EQ(c.expectedSize, queue->GetSize());
    EXPECT_TRUE(rReceiver->isFinished());
    std::string steps;
    for (const std::string& tag : log.entries()) steps += tag;
    EXPECT_EQ(c.expectedDelivered, steps);

    // Nothing of r is left to deliver.
    queue->deliverNext(rReceiver->getRequestID());
    EXPECT_EQ(c.expectedSize, queue->GetSize());
    while (queue->deliverNext(kNull)) {
    }
    steps.clear();
    for (const std::string& tag : log.entries()) steps += tag;
    EXPECT_EQ(std::string(c.expectedDelivered) + std::string(c.expectedSize, 'x'), steps);
    EXPECT_EQ(1, r.use_count()) << "the queue still holds r";
  }
}

TEST_F(ResultQueueTest, ResultQueuedOnlyByTheQueueVanishesFromEveryPlaceAtOnce) {
  const ReceiverSP a = receiver(), b = receiver();
  ResultSP r = result(a, true, "r");
  const boost::weak_ptr<Kep_Result> watched(r);
  mQueue->Push(r);
  mQueue->Push(result(b, true, "b"));
  mQueue->Push(r);
  // The queue's two places are all that hold r now.
  r.reset();

  EXPECT_TRUE(mQueue->deliverNext(kNull));
  EXPECT_TRUE(watched.expired()) << "a place of r outlived its disposal";
  EXPECT_EQ(1, mQueue->GetSize());
  EXPECT_FALSE(mQueue->deliverNext(kNull));
  EXPECT_EQ((Texts{"r", "b"}), delivered());
}

// Host code in the step of the oldest result calls back into the queue: it
// queues the same result again behind another, asks for deliveries (which
// deliver nothing while the step runs, on this thread or another) and cancels
// its own request. The step's result stays what it was and its disposal takes
// every place of it, the one queued during the step too.
TEST_F(ResultQueueTest, StepThatCallsBackIntoTheQueueKeepsItsResult) {
  const ReceiverSP a = receiver(), b = receiver();
  const ResultQSP queue = mQueue;
  const ResultSP later = result(b, true, "b");
  boost::shared_ptr<FunctionResult> r;
  bool nestedAnswers[2] = {true, true};
  const std::shared_ptr<std::atomic<bool> > otherThreadAnswer =
      std::make_shared<std::atomic<bool> >(true);
  bool otherThreadFinished = false;
  int steps = 0;
  r = boost::make_shared<FunctionResult>(a, true, [&]() -> bool {
    ++steps;
    queue->Push(later);
    queue->Push(r);
    nestedAnswers[0] = queue->deliverNext(kNull);
    nestedAnswers[1] = queue->deliverNext(a->getRequestID());
    otherThreadFinished = finishesOnOtherThread(
        [queue, otherThreadAnswer] { *otherThreadAnswer = queue->deliverNext(kNull); });
    queue->postCancel(a->getRequestID());
    return false;
  });
  mQueue->Push(r);

  EXPECT_TRUE(mQueue->deliverNext(kNull));
  EXPECT_EQ(1, steps);
  EXPECT_FALSE(nestedAnswers[0]);
  EXPECT_FALSE(nestedAnswers[1]);
  EXPECT_TRUE(otherThreadFinished);
  EXPECT_FALSE(*otherThreadAnswer);
  EXPECT_TRUE(a->isFinished());
  EXPECT_EQ(1, mQueue->GetSize()) << "the place r took during its step stayed";
  EXPECT_FALSE(mQueue->deliverNext(kNull));
  EXPECT_EQ(1, steps);
  EXPECT_EQ((Texts{"b"}), delivered());
  EXPECT_EQ(1, r.use_count()) << "the queue still holds r";
  EXPECT_EQ((Texts{insertedLine(a->getRequestID().value()), finishedLine(a, true),
                   finishedLine(b, true)}),
            messages());
}

// One thread queues the same result again and again while the delivering
// thread disposes of it: every disposal takes the places there are at that
// moment, and the count of places stays right, so that queuing it twice
// afterwards still leaves nothing behind after one delivery.
TEST_F(ResultQueueTest, QueuingAResultWhileItIsDisposedOfKeepsItsPlacesCounted) {
  constexpr int kPushes = 2000;
  const ReceiverSP a = receiver();
  const ResultSP r = result(a, true, "r");
  const ResultQSP queue = mQueue;
  kep_test::Gate pusherDone;
  std::thread pusher([queue, r, &pusherDone] {
    for (int i = 0; i < kPushes; ++i) queue->Push(r);
    pusherDone.open();
  });
  const std::chrono::steady_clock::time_point deadline =
      std::chrono::steady_clock::now() + kep_test::kWaitLimit;
  bool drained = false;
  while (!drained && std::chrono::steady_clock::now() < deadline) {
    const bool pushed = pusherDone.isOpen();
    mQueue->deliverNext(kNull);
    drained = pushed && mQueue->GetSize() == 0;
  }
  pusher.join();
  ASSERT_TRUE(drained) << "the queue did not drain";
  EXPECT_FALSE(mQueue->deliverNext(kNull));

  mQueue->Push(r);
  mQueue->Push(r);
  EXPECT_FALSE(mQueue->deliverNext(kNull));
  EXPECT_EQ(0, mQueue->GetSize());
  EXPECT_EQ(1, r.use_count()) << "the queue still holds r";
}

TEST_F(ResultQueueTest, CopiesAssignmentsAndOtherQueuesKeepTheirOwnPlaces) {
  const ReceiverSP a = receiver(), b = receiver();
  const boost::shared_ptr<kep_test::RecordingResult> r =
      boost::make_shared<kep_test::RecordingResult>(a, true, "r", &mDelivered);

  // A copy is another object: disposing of r leaves it queued.
  mQueue->Push(r);
  mQueue->Push(boost::make_shared<kep_test::RecordingResult>(*r));
  EXPECT_TRUE(mQueue->deliverNext(kNull));
  EXPECT_EQ(1, mQueue->GetSize());
  EXPECT_FALSE(mQueue->deliverNext(kNull));

  // The same object in two queues: each queue disposes of its own places.
  const ResultQSP second = boost::make_shared<Kep_ResultQ>(CallbackSP(), mOutputMgr);
  mQueue->Push(r);
  second->Push(r);
  second->Push(r);
  EXPECT_FALSE(mQueue->deliverNext(kNull));
  EXPECT_EQ(2, second->GetSize());
  EXPECT_FALSE(second->deliverNext(kNull));
  mQueue->Push(r);
  second->Push(r);
  EXPECT_FALSE(second->deliverNext(kNull));
  EXPECT_EQ(1, mQueue->GetSize());
  EXPECT_FALSE(mQueue->deliverNext(kNull));

  // Assigning onto a queued result keeps its places.
  const boost::shared_ptr<kep_test::RecordingResult> other =
      boost::make_shared<kep_test::RecordingResult>(b, true, "other", &mDelivered);
  mQueue->Push(r);
  mQueue->Push(r);
  mQueue->Push(other);
  static_cast<Kep_Result&>(*r) = *other;
  EXPECT_TRUE(mQueue->deliverNext(kNull));
  EXPECT_EQ(1, mQueue->GetSize());
  EXPECT_FALSE(mQueue->deliverNext(kNull));

  EXPECT_EQ((Texts{"r", "r", "r", "r", "r", "r", "r", "other"}), delivered());
}

TEST_F(ResultQueueTest, DestroyingTheQueueReleasesWaitingResultsUndelivered) {
  const ReceiverSP a = receiver(), b = receiver();
  std::vector<boost::weak_ptr<Kep_Result> > watched;
  for (const ResultSP& r :
       {result(a, false, "a1", 3), result(b, true, "b1"), result(a, true, "a2")}) {
    watched.push_back(r);
    mQueue->Push(r);
  }
  mQueue->postCancel(b->getRequestID());
  EXPECT_TRUE(mQueue->deliverNext(kNull));  // a1 takes one step and stays
  mQueue.reset();

  for (const boost::weak_ptr<Kep_Result>& r : watched) EXPECT_TRUE(r.expired());
  EXPECT_FALSE(a->isFinished());
  EXPECT_FALSE(b->isFinished());
  EXPECT_EQ((Texts{"a1"}), delivered());
  EXPECT_EQ(1, a.use_count()) << "the queue let the receivers go";
  EXPECT_EQ(1, b.use_count());
}

// A final result whose release delivers once more through `queue` and records
// that call's answer: releasing a disposed result runs host code.
class DeliveringOnRelease : public Kep_Result {
 public:
  DeliveringOnRelease(ReceiverSP receiver, Kep_ResultQ* queue, std::vector<bool>* answers)
      : Kep_Result(receiver, true), mQueue(queue), mAnswers(answers) {}
  ~DeliveringOnRelease() override { mAnswers->push_back(mQueue->deliverNext(kNull)); }
  bool deliverNext() override { return false; }

 private:
  Kep_ResultQ* const mQueue;
  std::vector<bool>* const mAnswers;
};

TEST_F(ResultQueueTest, DisposedResultIsReleasedOnlyOnceTheTurnIsGivenBack) {
  // However the step disposes of the result its queue alone held, its
  // release comes after the turn is free again: a delivery made from it
  // delivers, where one made while the turn is held would be turned away.
  enum class Disposal { kDelivered, kDroppedAsCanceled, kDiscardedWithoutIdentifier };
  for (const Disposal disposal : {Disposal::kDelivered, Disposal::kDroppedAsCanceled,
                                  Disposal::kDiscardedWithoutIdentifier}) {
    SCOPED_TRACE(static_cast<int>(disposal));
    const ReceiverSP first =
        disposal == Disposal::kDiscardedWithoutIdentifier ? ReceiverSP() : receiver();
    if (disposal == Disposal::kDroppedAsCanceled) mQueue->postCancel(first->getRequestID());
    std::vector<bool> answers;
    mQueue->Push(boost::make_shared<DeliveringOnRelease>(first, mQueue.get(), &answers));
    const ReceiverSP second = receiver();
    mQueue->Push(result(second, true, "second"));

    EXPECT_TRUE(mQueue->deliverNext(kNull)) << "the second result waited as the turn ended";
    EXPECT_EQ(std::vector<bool>{false}, answers) << "the release emptied the queue";
    EXPECT_TRUE(second->isFinished());
    EXPECT_EQ(0, mQueue->GetSize());
  }
  EXPECT_EQ((Texts{"second", "second", "second"}), delivered());
}

// Records every call of the results-available callback.
struct CallbackProbe {
  boost::weak_ptr<Kep_ResultQ> queue;
  std::mutex mutex;
  std::vector<std::thread::id> threads;
  std::vector<int> sizesSeen;
  std::vector<bool> unlocked;
  int pushesFromCallback = 0;

  void called() {
    const ResultQSP q = queue.lock();
    ASSERT_TRUE(q);
    const int size = q->GetSize();
    // Another thread can use the queue only if none of its locks is held.
    const bool free = finishesOnOtherThread([q] {
      q->GetSize();
      q->postCancel(idOf(999));
    });
    bool pushAgain = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      threads.push_back(std::this_thread::get_id());
      sizesSeen.push_back(size);
      unlocked.push_back(free);
      if (pushesFromCallback > 0) {
        --pushesFromCallback;
        pushAgain = true;
      }
    }
    if (pushAgain) q->Push(ResultSP());
  }
};

TEST_F(ResultQueueTest, CallbackRunsOncePerPushOnThePushingThreadWithTheQueueFree) {
  const std::shared_ptr<CallbackProbe> probe = std::make_shared<CallbackProbe>();
  const CallbackSP callback(new boost::function<void()>([probe] { probe->called(); }));
  mQueue = boost::make_shared<Kep_ResultQ>(callback, mOutputMgr);
  probe->queue = mQueue;

  const ReceiverSP a = receiver();
  std::thread::id pusher;
  std::thread worker([&] {
    pusher = std::this_thread::get_id();
    mQueue->Push(result(a, false, "a1"));
    mQueue->Push(ResultSP());
    mQueue->Push(result(a, true, "a2"));
  });
  worker.join();

  std::lock_guard<std::mutex> lock(probe->mutex);
  EXPECT_EQ((std::vector<std::thread::id>(3, pusher)), probe->threads);
  EXPECT_EQ((std::vector<int>{1, 2, 3}), probe->sizesSeen)
      << "the result is queued before the call";
  EXPECT_EQ((std::vector<bool>(3, true)), probe->unlocked);
}

TEST_F(ResultQueueTest, PushTakesOverAnExpiringPointer) {
  const ReceiverSP a = receiver(), b = receiver();
  ResultSP taken = result(a, true, "taken");
  const ResultSP kept = result(b, true, "kept");
  const boost::weak_ptr<Kep_Result> watched(taken);
  mQueue->Push(std::move(taken));
  mQueue->Push(kept);
  EXPECT_FALSE(taken) << "the pusher's pointer was copied, not taken over";
  EXPECT_EQ(1, watched.use_count()) << "the queue's place must be the only holder";
  EXPECT_EQ(2, kept.use_count());

  EXPECT_TRUE(mQueue->deliverNext(kNull));
  EXPECT_TRUE(watched.expired());
  EXPECT_FALSE(mQueue->deliverNext(kNull));
  EXPECT_EQ(1, kept.use_count());
  EXPECT_EQ((Texts{"taken", "kept"}), delivered());
}

TEST_F(ResultQueueTest, CallbackMayPushAgain) {
  const std::shared_ptr<CallbackProbe> probe = std::make_shared<CallbackProbe>();
  probe->pushesFromCallback = 2;
  const CallbackSP callback(new boost::function<void()>([probe] { probe->called(); }));
  mQueue = boost::make_shared<Kep_ResultQ>(callback, mOutputMgr);
  probe->queue = mQueue;

  const ReceiverSP a = receiver();
  const bool finished = finishesOnOtherThread([this, a] { mQueue->Push(result(a, true, "a")); });
  ASSERT_TRUE(finished);
  EXPECT_EQ(3, mQueue->GetSize());
  std::lock_guard<std::mutex> lock(probe->mutex);
  EXPECT_EQ((std::vector<int>{1, 2, 3}), probe->sizesSeen);
}

TEST_F(ResultQueueTest, CallbackHoldingNoFunctionRaisesToThePusherAndKeepsTheResult) {
  mQueue = boost::make_shared<Kep_ResultQ>(CallbackSP(new boost::function<void()>()), mOutputMgr);
  const ReceiverSP a = receiver();
  try {
    mQueue->Push(result(a, true, "a"));
    ADD_FAILURE() << "Push did not raise";
  } catch (const boost::bad_function_call& error) {
    EXPECT_STREQ("call to empty boost::function", error.what());
  }
  EXPECT_EQ(1, mQueue->GetSize());
  const ResultQSP queue = mQueue;
  EXPECT_TRUE(finishesOnOtherThread([queue] { queue->GetSize(); }));
  EXPECT_FALSE(mQueue->deliverNext(kNull));
  EXPECT_EQ((Texts{"a"}), delivered());
}

TEST_F(ResultQueueTest, DeliveryStepThatRaisesLeavesTheResultAtItsPlace) {
  const ReceiverSP a = receiver(), b = receiver(), c = receiver();
  int failuresLeft = 2;
  mQueue->Push(boost::make_shared<FunctionResult>(a, true, [&]() -> bool {
    mDelivered.add("a");
    if (failuresLeft-- > 0) throw std::runtime_error("delivery failed");
    return false;
  }));
  mQueue->Push(result(b, true, "b"));

  EXPECT_THROW(mQueue->deliverNext(kNull), std::runtime_error);
  EXPECT_THROW(mQueue->deliverNext(a->getRequestID()), std::runtime_error);
  EXPECT_EQ(2, mQueue->GetSize());
  EXPECT_FALSE(a->isFinished());
  EXPECT_TRUE(messages().empty());

  // No lock was left held: another thread pushes and posts a cancel.
  const ResultQSP queue = mQueue;
  const ResultSP late = result(c, true, "c");
  EXPECT_TRUE(finishesOnOtherThread([queue, late] {
    queue->Push(late);
    queue->postCancel(idOf(999));
  }));

  EXPECT_TRUE(mQueue->deliverNext(kNull));
  EXPECT_TRUE(mQueue->deliverNext(kNull));
  EXPECT_FALSE(mQueue->deliverNext(kNull));
  EXPECT_TRUE(a->isFinished());
  EXPECT_EQ((Texts{"a", "a", "a", "b", "c"}), delivered());
}

TEST_F(ResultQueueTest, DeliveryStepRunsWithTheQueueFree) {
  const ReceiverSP a = receiver(), b = receiver(), c = receiver();
  const ResultQSP queue = mQueue;
  bool otherThreadFinished = false;
  ResultSP follow = result(b, true, "b");
  const ResultSP fromOtherThread = result(c, true, "c");
  mQueue->Push(boost::make_shared<FunctionResult>(a, true, [&]() -> bool {
    mDelivered.add("a");
    queue->Push(follow);
    otherThreadFinished = finishesOnOtherThread([queue, fromOtherThread] {
      queue->GetSize();
      queue->Push(fromOtherThread);
      queue->postCancel(idOf(999));
    });
    return false;
  }));
  EXPECT_TRUE(mQueue->deliverNext(kNull));
  EXPECT_TRUE(otherThreadFinished);
  EXPECT_EQ(2, mQueue->GetSize());
  EXPECT_TRUE(mQueue->deliverNext(kNull));
  EXPECT_FALSE(mQueue->deliverNext(kNull));
  EXPECT_EQ((Texts{"a", "b", "c"}), delivered());
}

// Host code that raises while the queue looks a result up: where the fault
// strikes, and whether the result is on the cancel list.
struct LookupFaultCase {
  const char* name;
  bool raiseIdentifier;  // else the final flag raises
  bool deliverByOtherId;
  bool faultyCanceled;
};

TEST_F(ResultQueueTest, ResultThatRaisesDuringLookupLeavesTheQueueIntact) {
  const LookupFaultCase cases[] = {
      {"identifier, at the head", true, false, false},
      {"identifier, in a walk for another request", true, true, false},
      {"final flag, while dropping", false, false, true},
  };
  for (const LookupFaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ResultQSP queue = boost::make_shared<Kep_ResultQ>(CallbackSP(), mOutputMgr);
    kep_test::DeliveryLog log;
    const ReceiverSP f = receiver(), b = receiver(), x = receiver();
    const boost::shared_ptr<FaultyResult> faulty =
        boost::make_shared<FaultyResult>(f, true, "f", &log);
    queue->Push(faulty);
    queue->Push(boost::make_shared<kep_test::RecordingResult>(b, true, "b", &log));
    if (c.faultyCanceled) queue->postCancel(f->getRequestID());
    faulty->mIdRaises = c.raiseIdentifier;
    faulty->mFinalFlagRaises = !c.raiseIdentifier;

    EXPECT_THROW(queue->deliverNext(c.deliverByOtherId ? b->getRequestID() : kNull),
                 std::runtime_error);
    EXPECT_EQ(2, queue->GetSize());
    EXPECT_FALSE(f->isFinished());
    EXPECT_TRUE(log.entries().empty());

    // Neither the list's mutex nor the cancel list's is left held.
    const ResultSP late = boost::make_shared<kep_test::RecordingResult>(x, true, "x", &log);
    EXPECT_TRUE(finishesOnOtherThread([queue, late] {
      queue->Push(late);
      queue->postCancel(idOf(999));
      queue->GetSize();
    }));

    faulty->mIdRaises = false;
    faulty->mFinalFlagRaises = false;
    while (queue->deliverNext(kNull)) {
    }
    EXPECT_EQ(0, queue->GetSize());
    EXPECT_TRUE(f->isFinished());
    EXPECT_EQ(c.faultyCanceled ? (Texts{"b", "x"}) : (Texts{"f", "b", "x"}), log.entries());
  }
}

// A final result whose identifier look-up runs its hook once, when armed.
class LookupHookResult : public kep_test::RecordingResult {
 public:
  LookupHookResult(ReceiverSP receiver, std::string tag, kep_test::DeliveryLog* log)
      : RecordingResult(receiver, true, std::move(tag), log) {}
  Kep_RequestID getRequestID() const override {
    std::function<void()> hook;
    hook.swap(mHook);
    if (hook) hook();
    return RecordingResult::getRequestID();
  }

  mutable std::function<void()> mHook;
};

TEST_F(ResultQueueTest, LookupByIdentifierRunsResultCodeWithTheQueueFree) {
  const ReceiverSP a = receiver(), b = receiver(), c = receiver(), d = receiver();
  const ResultQSP queue = mQueue;
  const boost::shared_ptr<LookupHookResult> asked =
      boost::make_shared<LookupHookResult>(a, "a", &mDelivered);
  mQueue->Push(asked);
  mQueue->Push(result(b, true, "b"));
  const ResultSP fromSameThread = result(c, true, "c");
  const ResultSP fromOtherThread = result(d, true, "d");
  bool otherThreadFinished = false;
  // The other thread's push goes first and is bounded: with the walk under
  // the lock, this thread's own push would wait for good.
  asked->mHook = [&] {
    otherThreadFinished =
        finishesOnOtherThread([queue, fromOtherThread] { queue->Push(fromOtherThread); });
    if (otherThreadFinished) queue->Push(fromSameThread);
  };

  // The walk for b asks a for its identifier on its way.
  EXPECT_TRUE(mQueue->deliverNext(b->getRequestID()));
  EXPECT_TRUE(otherThreadFinished) << "a push waited for the walk";
  EXPECT_EQ(3, mQueue->GetSize());
  while (mQueue->deliverNext(kNull)) {
  }
  EXPECT_EQ((Texts{"b", "a", "d", "c"}), delivered());
}

// Threads that each push a result and then deliver until the queue answers
// false, round after round. A call that meets another thread's turn answers
// false at once, so the holder's answer has to count the pushes made before
// it, or a result would stay queued with every thread done: after each round
// the queue must be empty.
TEST_F(ResultQueueTest, PushesThatMeetAHeldTurnAreCountedInTheHoldersAnswer) {
  constexpr int kThreads = 3;
  constexpr int kRounds = 2000;
  const ResultQSP queue =
      boost::make_shared<Kep_ResultQ>(CallbackSP(), boost::shared_ptr<Kep_OutputMgr>());
  const ReceiverSP r = receiver();
  std::atomic<int> steps(0);
  std::vector<std::unique_ptr<kep_test::CountDown> > drained, checked;
  for (int round = 0; round < kRounds; ++round) {
    drained.emplace_back(new kep_test::CountDown(kThreads));
    checked.emplace_back(new kep_test::CountDown(kThreads));
  }
  std::vector<int> leftAfterRound(kRounds, -1);
  std::atomic<bool> stuck(false);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds && !stuck; ++round) {
        queue->Push(boost::make_shared<FunctionResult>(r, false, [&steps] {
          ++steps;
          return false;
        }));
        while (queue->deliverNext(kNull)) {
        }
        drained[round]->arrive();
        if (!drained[round]->wait()) stuck = true;
        if (t == 0) leftAfterRound[round] = queue->GetSize();
        checked[round]->arrive();
        if (!checked[round]->wait()) stuck = true;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_FALSE(stuck) << "a thread did not reach the end of a round";
  EXPECT_EQ(std::vector<int>(kRounds, 0), leftAfterRound);
  EXPECT_EQ(kThreads * kRounds, steps.load());
}

// A result that records its producer and sequence number when delivered; only
// the delivering thread touches the record.
class SequencedResult : public Kep_Result {
 public:
  SequencedResult(ReceiverSP receiver, bool finalResult, int producer, int sequence,
                  std::vector<std::pair<int, int> >* record)
      : Kep_Result(receiver, finalResult),
        mProducer(producer),
        mSequence(sequence),
        mRecord(record) {}
  bool deliverNext() override {
    mRecord->push_back(std::make_pair(mProducer, mSequence));
    return false;
  }

 private:
  int mProducer;
  int mSequence;
  std::vector<std::pair<int, int> >* mRecord;
};

TEST_F(ResultQueueTest, ConcurrentProducersLoseNothingAndKeepTheirOrder) {
  constexpr int kProducers = 3;
  constexpr int kPerProducer = 400;
  constexpr int kCanceledResults = 50;
  const std::shared_ptr<kep_test::PushCounter> counter = std::make_shared<kep_test::PushCounter>();
  mQueue = boost::make_shared<Kep_ResultQ>(
      CallbackSP(new boost::function<void()>([counter] { counter->pushed(); })), mOutputMgr);

  std::vector<ReceiverSP> receivers;
  for (int p = 0; p < kProducers; ++p) receivers.push_back(receiver());
  const ReceiverSP canceled = receiver();
  std::vector<std::pair<int, int> > record;

  kep_test::Gate start;
  kep_test::Gate cancelPosted;
  kep_test::CountDown threadsDone(kProducers + 2);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      start.wait();
      for (int i = 0; i < kPerProducer; ++i) {
        mQueue->Push(boost::make_shared<SequencedResult>(receivers[p], i == kPerProducer - 1, p, i,
                                                         &record));
      }
      threadsDone.arrive();
    });
  }
  // A request canceled while the others produce: everything it pushes after
  // the cancel is dropped.
  threads.emplace_back([&] {
    start.wait();
    mQueue->postCancel(canceled->getRequestID());
    cancelPosted.open();
    threadsDone.arrive();
  });
  threads.emplace_back([&] {
    start.wait();
    cancelPosted.wait();
    for (int i = 0; i < kCanceledResults; ++i) {
      mQueue->Push(boost::make_shared<SequencedResult>(canceled, i == kCanceledResults - 1,
                                                       kProducers, i, &record));
    }
    threadsDone.arrive();
  });

  start.open();
  const int total = kProducers * kPerProducer + kCanceledResults;
  int taken = 0;
  for (; taken < total && counter->waitFor(taken + 1); ++taken) mQueue->deliverNext(kNull);
  EXPECT_EQ(total, taken) << "results went missing";
  if (!threadsDone.wait()) {
    // A producer is stuck on the queue; joining would hang the run.
    std::fprintf(stderr, "a producer did not finish pushing\n");
    std::abort();
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_FALSE(mQueue->deliverNext(kNull));
  EXPECT_EQ(0, mQueue->GetSize());
  ASSERT_EQ(static_cast<size_t>(kProducers * kPerProducer), record.size());
  std::vector<int> next(kProducers, 0);
  for (const std::pair<int, int>& step : record) {
    ASSERT_LT(step.first, kProducers) << "a canceled result was delivered";
    EXPECT_EQ(next[step.first], step.second) << "producer " << step.first;
    next[step.first] = step.second + 1;
  }
  for (const ReceiverSP& r : receivers) EXPECT_TRUE(r->isFinished());
  EXPECT_TRUE(canceled->isFinished());

  const Texts lines = messages();
  EXPECT_EQ(kCanceledResults - 1,
            std::count(lines.begin(), lines.end(), droppedLine(canceled, false)));
  EXPECT_EQ(1, std::count(lines.begin(), lines.end(), droppedLine(canceled, true)));
  EXPECT_EQ(1, std::count(lines.begin(), lines.end(), removedLine(canceled, 0)));
}

}  // namespace
