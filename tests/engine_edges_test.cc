// The engine at its edges: host code that ends the engine while the engine
// walks its queues, delivery called from several threads at once, and
// idleness while requests send to other queues, fresh queue handles once
// their counter wraps, sends to queues whose handles lie far apart, the
// default worker priority, and cancels of finished requests once identifiers
// wrap.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "kep/kep.h"
#include "processing/queue_policy_test_seam.h"
#include "requests/request_id_test_seam.h"
#include "test_support.h"

namespace {

using kep_test::Background;
using kep_test::fifoPolicy;
using kep_test::FunctionRequest;
using kep_test::Gate;
using kep_test::kWaitLimit;
using kep_test::waitUntil;

typedef boost::shared_ptr<Kep_RequestQPolicy> PolicySP;

const Kep_RequestQPolicyHandle kDefaultQueue(0ul);

// Keeps one worker of `queue` busy until the request is canceled; `started`
// opens once it runs.
void occupyUntilCanceled(const Kep_RequestQPolicyHandle& queue, std::shared_ptr<Gate> started) {
  ASSERT_TRUE(
      Kep::sendRequest(boost::make_shared<FunctionRequest>(
                           "busy", boost::make_shared<Kep_ResultsCB>(),
                           [started](FunctionRequest& self, boost::shared_ptr<Kep_ResultQ>) {
                             started->open();
                             waitUntil([&self] { return self.isCanceled(); });
                           }),
                       queue)
          .isValid());
  ASSERT_TRUE(started->wait());
}

// Sends to `queue` a request that runs until shutdown cancels it and then
// sends what `late` makes to `target`, keeping that send's answer in
// `answer`; returns once the request runs.
void sendThenSendOnCancel(const Kep_RequestQPolicyHandle& queue,
                          const Kep_RequestQPolicyHandle& target,
                          std::function<boost::shared_ptr<Kep_Request>()> late,
                          std::atomic<long>& answer) {
  const std::shared_ptr<Gate> started = std::make_shared<Gate>();
  ASSERT_TRUE(Kep::sendRequest(boost::make_shared<FunctionRequest>(
                                   "busy", boost::make_shared<Kep_ResultsCB>(),
                                   [started, target, late, &answer](
                                       FunctionRequest& self, boost::shared_ptr<Kep_ResultQ>) {
                                     started->open();
                                     waitUntil([&self] { return self.isCanceled(); });
                                     answer = Kep::sendRequest(late(), target).value();
                                   }),
                               queue)
                  .isValid());
  ASSERT_TRUE(started->wait());
}

// A request whose destructor shuts the engine down.
class EngineEndingRequest : public Kep_Request {
 public:
  explicit EngineEndingRequest(std::atomic<int>* destroyed)
      : Kep_Request("ender", boost::make_shared<Kep_ResultsCB>()), mDestroyed(destroyed) {}
  ~EngineEndingRequest() override {
    Kep::shutdown();
    ++*mDestroyed;
  }
  void process(boost::shared_ptr<Kep_ResultQ>) override {}

 private:
  std::atomic<int>* mDestroyed;
};

struct DroppingCall {
  const char* name;
  std::function<void()> call;
};

class WaitingRequestEndsEngineTest : public ::testing::TestWithParam<DroppingCall> {
 protected:
  void TearDown() override { Kep::shutdown(); }
};

// Every queue, the default one included, holds a waiting request that ends
// the engine when the call drops it; the walk over the queues must survive the
// registry being emptied under it.
TEST_P(WaitingRequestEndsEngineTest, WalkSurvivesTheEngineEndingUnderIt) {
  ASSERT_TRUE(Kep::startup(boost::shared_ptr<boost::function<void()> >(), nullptr));
  Kep_RequestQPolicyHandle first(0ul);
  Kep_RequestQPolicyHandle second(0ul);
  ASSERT_TRUE(Kep::addQueue(fifoPolicy(), first));
  ASSERT_TRUE(Kep::addQueue(fifoPolicy(), second));
  std::atomic<int> destroyed(0);
  int sent = 0;
  for (const Kep_RequestQPolicyHandle& queue : {kDefaultQueue, first, second}) {
    occupyUntilCanceled(queue, std::make_shared<Gate>());
    for (int i = 0; i < 2; ++i, ++sent) {
      ASSERT_TRUE(
          Kep::sendRequest(boost::make_shared<EngineEndingRequest>(&destroyed), queue).isValid());
    }
  }
  GetParam().call();
  EXPECT_FALSE(Kep::isInitialized());
  EXPECT_EQ(sent, destroyed.load());
}

INSTANTIATE_TEST_SUITE_P(Calls, WaitingRequestEndsEngineTest,
                         ::testing::Values(DroppingCall{"cancelAllRequests",
                                                        [] { Kep::cancelAllRequests(); }},
                                           DroppingCall{"shutdown", [] { Kep::shutdown(); }}),
                         [](const ::testing::TestParamInfo<DroppingCall>& info) {
                           return std::string(info.param.name);
                         });

// A request whose destructor sends a request to `target` and records the
// answer.
class SendingWhenDroppedRequest : public Kep_Request {
 public:
  SendingWhenDroppedRequest(const Kep_RequestQPolicyHandle& target, std::atomic<long>* answer)
      : Kep_Request("sender", boost::make_shared<Kep_ResultsCB>()),
        mTarget(target),
        mAnswer(answer) {}
  ~SendingWhenDroppedRequest() override {
    *mAnswer =
        Kep::sendRequest(boost::make_shared<FunctionRequest>(
                             "late", boost::make_shared<Kep_ResultsCB>(), FunctionRequest::Work()),
                         mTarget)
            .value();
  }
  void process(boost::shared_ptr<Kep_ResultQ>) override {}

 private:
  Kep_RequestQPolicyHandle mTarget;
  std::atomic<long>* mAnswer;
};

struct LateTarget {
  const char* name;
  bool defaultQueueMade;
  // The queue the dropped request's destructor sends to: the default one,
  // or the queue it waited in.
  bool toDefaultQueue;
};

class SendWhileShutdownReleasesTest : public ::testing::TestWithParam<LateTarget> {
 protected:
  void TearDown() override { Kep::shutdown(); }
};

// A request still waiting when shutdown lets its stopped queue go is released
// with the queue; its destructor's send must find no queue and answer Error,
// whichever queue it names.
TEST_P(SendWhileShutdownReleasesTest, SendFromReleasedRequestAnswersError) {
  ASSERT_TRUE(Kep::startup(boost::shared_ptr<boost::function<void()> >(), nullptr));
  Kep_RequestQPolicyHandle queue(0ul);
  ASSERT_TRUE(Kep::addQueue(fifoPolicy(), queue));
  if (GetParam().defaultQueueMade) {
    ASSERT_TRUE(
        Kep::sendRequest(boost::make_shared<FunctionRequest>(
                             "first", boost::make_shared<Kep_ResultsCB>(), FunctionRequest::Work()),
                         kDefaultQueue)
            .isValid());
  }
  const Kep_RequestQPolicyHandle target = GetParam().toDefaultQueue ? kDefaultQueue : queue;
  std::atomic<long> queuedAnswer(0);
  std::atomic<long> lateAnswer(0);
  // The busy request queues the sending one behind itself: its worker ends
  // without taking it, so it waits until the queue goes.
  sendThenSendOnCancel(
      queue, queue,
      [target, &lateAnswer] {
        return boost::make_shared<SendingWhenDroppedRequest>(target, &lateAnswer);
      },
      queuedAnswer);
  Kep::shutdown();
  EXPECT_GT(queuedAnswer.load(), 0);
  EXPECT_EQ(Kep_RequestID::Error, lateAnswer.load());
  EXPECT_FALSE(Kep::isInitialized());
}

INSTANTIATE_TEST_SUITE_P(Targets, SendWhileShutdownReleasesTest,
                         ::testing::Values(LateTarget{"DefaultQueueMade", true, true},
                                           LateTarget{"DefaultQueueNeverMade", false, true},
                                           LateTarget{"OwnQueue", false, false}),
                         [](const ::testing::TestParamInfo<LateTarget>& info) {
                           return std::string(info.param.name);
                         });

// A request left waiting in a stopped queue is released with it, and its
// destructor ends the engine again: shutdown's release of the registry must
// survive the registry being emptied under it. A later queue keeps the walk
// going past the queue whose release ends the engine.
TEST(ShutdownReleasesTest, RequestReleasedWithItsQueueMayEndTheEngineAgain) {
  ASSERT_TRUE(Kep::startup(boost::shared_ptr<boost::function<void()> >(), nullptr));
  Kep_RequestQPolicyHandle queue(0ul);
  Kep_RequestQPolicyHandle later(0ul);
  ASSERT_TRUE(Kep::addQueue(fifoPolicy(), queue));
  ASSERT_TRUE(Kep::addQueue(fifoPolicy(), later));
  std::atomic<int> destroyed(0);
  std::atomic<long> queuedAnswer(0);
  // The busy request queues the ending one behind itself: its worker ends
  // without taking it, so it waits until the queue goes.
  sendThenSendOnCancel(
      queue, queue, [&destroyed] { return boost::make_shared<EngineEndingRequest>(&destroyed); },
      queuedAnswer);
  Kep::shutdown();
  EXPECT_GT(queuedAnswer.load(), 0);
  EXPECT_EQ(1, destroyed.load());
  EXPECT_FALSE(Kep::isInitialized());
}

// --- Delivery from several threads -------------------------------------------

// A final result that counts its delivery steps, its own and all results'.
class CountingResult : public Kep_Result {
 public:
  CountingResult(boost::shared_ptr<Kep_ResultsCB> receiver, std::atomic<int>* steps,
                 std::atomic<int>* allSteps)
      : Kep_Result(receiver, true), mSteps(steps), mAllSteps(allSteps) {}
  bool deliverNext() override {
    ++*mSteps;
    ++*mAllSteps;
    return false;
  }

 private:
  std::atomic<int>* mSteps;
  std::atomic<int>* mAllSteps;
};

constexpr int kPushingRequests = 200;
constexpr int kResultsPerRequest = 5;
constexpr int kResults = kPushingRequests * kResultsPerRequest;

struct DeliveringHosts {
  const char* name;
  // Delivery from inside the results-available callback, on the pushing
  // workers; otherwise from host threads of their own.
  bool fromCallback;
};

class OverlappingDeliveryTest : public ::testing::TestWithParam<DeliveringHosts> {
 protected:
  void TearDown() override { Kep::shutdown(); }

  // Sends requests to a pool of four, each pushing its results at once.
  void sendPushingRequests() {
    Kep_RequestQPolicyHandle queue(0ul);
    ASSERT_TRUE(Kep::addQueue(fifoPolicy(4), queue));
    for (int request = 0; request < kPushingRequests; ++request) {
      std::atomic<int>* steps = &mSteps[request * kResultsPerRequest];
      std::atomic<int>* allSteps = &mAllSteps;
      ASSERT_TRUE(Kep::sendRequest(boost::make_shared<FunctionRequest>(
                                       "pusher", boost::make_shared<Kep_ResultsCB>(),
                                       [steps, allSteps](FunctionRequest& self,
                                                         boost::shared_ptr<Kep_ResultQ> resultQ) {
                                         for (int i = 0; i < kResultsPerRequest; ++i) {
                                           resultQ->Push(boost::make_shared<CountingResult>(
                                               self.resultsCB(), &steps[i], allSteps));
                                         }
                                       }),
                                   queue)
                      .isValid());
    }
  }

  std::vector<std::atomic<int> > mSteps = std::vector<std::atomic<int> >(kResults);
  std::atomic<int> mAllSteps{0};
};

// Every result is delivered exactly once, and none is left waiting: a call
// that met another's delivery leaves its push to that call's answer.
TEST_P(OverlappingDeliveryTest, EveryResultIsDeliveredOnceAndNoneIsLeftWaiting) {
  const bool fromCallback = GetParam().fromCallback;
  ASSERT_TRUE(Kep::startup(fromCallback ? boost::make_shared<boost::function<void()> >([] {
                             while (Kep::deliverNext(Kep_RequestID())) {
                             }
                           })
                                        : boost::shared_ptr<boost::function<void()> >(),
                           nullptr));
  std::vector<std::unique_ptr<Background> > hosts;
  if (!fromCallback) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    for (int i = 0; i < 2; ++i) {
      hosts.emplace_back(new Background(
          [this, deadline] {
            while (mAllSteps.load() < kResults && std::chrono::steady_clock::now() < deadline) {
              Kep::deliverNext(Kep_RequestID());
            }
          },
          "a delivering host thread"));
    }
  }
  sendPushingRequests();
  ASSERT_TRUE(waitUntil([this] { return mAllSteps.load() >= kResults && Kep::isIdle(); }))
      << mAllSteps.load() << " of " << kResults << " delivered";
  hosts.clear();
  EXPECT_FALSE(Kep::resultsAvailable());
  for (int i = 0; i < kResults; ++i) EXPECT_EQ(1, mSteps[i].load()) << "result " << i;
}

INSTANTIATE_TEST_SUITE_P(Hosts, OverlappingDeliveryTest,
                         ::testing::Values(DeliveringHosts{"TwoHostThreads", false},
                                           DeliveringHosts{"CallbackOnFourWorkers", true}),
                         [](const ::testing::TestParamInfo<DeliveringHosts>& info) {
                           return std::string(info.param.name);
                         });

// A result whose delivery step calls Kep::deliverNext itself, once.
class NestingResult : public Kep_Result {
 public:
  NestingResult(boost::shared_ptr<Kep_ResultsCB> receiver, std::atomic<int>* steps)
      : Kep_Result(receiver, true), mSteps(steps) {}
  bool deliverNext() override {
    if (++*mSteps == 1) mNestedAnswer = Kep::deliverNext(Kep_RequestID());
    return false;
  }
  bool nestedAnswer() const { return mNestedAnswer; }

 private:
  std::atomic<int>* mSteps;
  bool mNestedAnswer = true;
};

TEST(NestedDeliveryTest, DeliveryCalledFromADeliveryStepDeliversNothingAndAnswersFalse) {
  ASSERT_TRUE(Kep::startup(boost::shared_ptr<boost::function<void()> >(), nullptr));
  std::atomic<int> nestingSteps(0);
  std::atomic<int> nextSteps(0);
  std::atomic<int> allSteps(0);
  boost::shared_ptr<NestingResult> nesting;
  ASSERT_TRUE(Kep::sendRequest(boost::make_shared<FunctionRequest>(
                                   "nester", boost::make_shared<Kep_ResultsCB>(),
                                   [&](FunctionRequest& self, boost::shared_ptr<Kep_ResultQ> q) {
                                     nesting = boost::make_shared<NestingResult>(self.resultsCB(),
                                                                                 &nestingSteps);
                                     q->Push(nesting);
                                     q->Push(boost::make_shared<CountingResult>(
                                         self.resultsCB(), &nextSteps, &allSteps));
                                   }),
                               kDefaultQueue)
                  .isValid());
  ASSERT_TRUE(
      waitUntil([] { return Kep::audit().find("Waiting for Delivery: 2") != std::string::npos; }));
  EXPECT_TRUE(Kep::deliverNext(Kep_RequestID()));
  EXPECT_EQ(1, nestingSteps.load());
  EXPECT_FALSE(nesting->nestedAnswer());
  EXPECT_EQ(0, nextSteps.load());
  EXPECT_FALSE(Kep::deliverNext(Kep_RequestID()));
  EXPECT_EQ(1, nextSteps.load());
  Kep::shutdown();
}

// --- Idleness across queues ---------------------------------------------------

// A request on the queue with the highest handle sends one to the lowest and
// finishes; in between lie idle queues that the walk must pass. From the send
// of the first until the second has started, work always remains, so isIdle
// must answer false throughout.
TEST(IdleAcrossQueuesTest, RequestSendingToAnEarlierQueueAndFinishingNeverLooksIdle) {
  ASSERT_TRUE(Kep::startup(boost::shared_ptr<boost::function<void()> >(), nullptr));
  constexpr int kQueuesBetween = 100;
  constexpr int kRounds = 2000;
  Kep_RequestQPolicyHandle earlier(0ul);
  ASSERT_TRUE(Kep::addQueue(fifoPolicy(), earlier));
  for (int i = 0; i < kQueuesBetween; ++i) {
    Kep_RequestQPolicyHandle between(0ul);
    ASSERT_TRUE(Kep::addQueue(fifoPolicy(), between));
  }
  Kep_RequestQPolicyHandle later(0ul);
  ASSERT_TRUE(Kep::addQueue(fifoPolicy(), later));
  ASSERT_LT(earlier, later);
  int idleAnswers = 0;
  for (int round = 0; round < kRounds && idleAnswers == 0; ++round) {
    auto secondStarted = std::make_shared<std::atomic<bool> >(false);
    auto release = std::make_shared<Gate>();
    ASSERT_TRUE(
        Kep::sendRequest(boost::make_shared<FunctionRequest>(
                             "first", boost::make_shared<Kep_ResultsCB>(),
                             [earlier, secondStarted, release](FunctionRequest&,
                                                               boost::shared_ptr<Kep_ResultQ>) {
                               Kep::sendRequest(
                                   boost::make_shared<FunctionRequest>(
                                       "second", boost::make_shared<Kep_ResultsCB>(),
                                       [secondStarted, release](FunctionRequest&,
                                                                boost::shared_ptr<Kep_ResultQ>) {
                                         secondStarted->store(true);
                                         release->wait();
                                       }),
                                   earlier);
                             }),
                         later)
            .isValid());
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (!secondStarted->load() && std::chrono::steady_clock::now() < deadline) {
      if (Kep::isIdle()) ++idleAnswers;
    }
    ASSERT_TRUE(secondStarted->load());
    release->open();
    ASSERT_TRUE(waitUntil([] { return Kep::isIdle(); }));
  }
  EXPECT_EQ(0, idleAnswers);
  Kep::shutdown();
}

// --- Queue handles after the counter wraps -------------------------------------

// A live queue has `liveHandle`; the handle counter then stands at
// `counter`, so that the next fresh number is that handle.
struct HandleCounterPlacement {
  const char* name;
  uint32_t liveHandle;
  uint32_t counter;
};

class HandleReuseTest : public ::testing::TestWithParam<HandleCounterPlacement> {
 protected:
  void TearDown() override { Kep::shutdown(); }
};

TEST_P(HandleReuseTest, AddQueuePassesHandlesInUseAndLeavesTheLiveQueueInPlace) {
  ASSERT_TRUE(Kep::startup(boost::shared_ptr<boost::function<void()> >(), nullptr));
  kep_testing::SetLastHandleValue(GetParam().liveHandle - 1);
  const PolicySP livePolicy = fifoPolicy();
  Kep_RequestQPolicyHandle live(0ul);
  ASSERT_TRUE(Kep::addQueue(livePolicy, live));
  ASSERT_EQ(GetParam().liveHandle, live.toUInt32());
  kep_testing::SetLastHandleValue(GetParam().counter);
  const PolicySP addedPolicy = fifoPolicy();
  Kep_RequestQPolicyHandle added(0ul);
  ASSERT_TRUE(Kep::addQueue(addedPolicy, added));
  EXPECT_NE(live, added);
  EXPECT_NE(0u, added.toUInt32());
  EXPECT_EQ(livePolicy, Kep::getQueuePolicy(live));
  EXPECT_EQ(addedPolicy, Kep::getQueuePolicy(added));
}

INSTANTIATE_TEST_SUITE_P(Placements, HandleReuseTest,
                         ::testing::Values(HandleCounterPlacement{"InTheMiddle", 7u, 6u},
                                           HandleCounterPlacement{"AcrossTheWrap", 1u,
                                                                  4294967295u}),
                         [](const ::testing::TestParamInfo<HandleCounterPlacement>& info) {
                           return std::string(info.param.name);
                         });

// --- Routing among many queues ------------------------------------------------

// Two queues whose handles are `first` and `second`, far apart or not, and
// across the handles' wrap or not; `removed` names the one taken away again
// before the sends (0 for neither).
struct RouteCase {
  const char* name;
  uint32_t first;
  uint32_t second;
  int removed;
};

class RouteTest : public ::testing::TestWithParam<RouteCase> {
 protected:
  void TearDown() override { Kep::shutdown(); }

  static Kep_RequestQPolicyHandle addQueueWithHandle(uint32_t number) {
    kep_testing::SetLastHandleValue(number - 1);
    Kep_RequestQPolicyHandle handle(0ul);
    EXPECT_TRUE(Kep::addQueue(fifoPolicy(), handle));
    EXPECT_EQ(number, handle.toUInt32());
    return handle;
  }

  // Sends `count` requests to `queue`; answers how many were taken. A queue
  // that is gone answers each with Error.
  static uint64_t send(const Kep_RequestQPolicyHandle& queue, int count) {
    uint64_t taken = 0;
    for (int i = 0; i < count; ++i) {
      const Kep_RequestID id =
          Kep::sendRequest(boost::make_shared<FunctionRequest>(
                               "routed", boost::make_shared<Kep_ResultsCB>(), nullptr),
                           queue);
      if (id.isValid()) {
        ++taken;
      } else {
        EXPECT_TRUE(id.isError()) << id.value();
      }
    }
    return taken;
  }

  static uint64_t sentTo(const Kep_Statistics& figures, const Kep_RequestQPolicyHandle& queue) {
    for (const Kep_QueueStatistics& figure : figures.queues) {
      if (figure.handle == queue) return figure.sent;
    }
    return 0;
  }
};

TEST_P(RouteTest, EachRequestReachesTheQueueItsHandleNames) {
  const RouteCase& route = GetParam();
  ASSERT_TRUE(Kep::startup(boost::shared_ptr<boost::function<void()> >(), nullptr));
  Kep::enableStatistics(true);
  const Kep_RequestQPolicyHandle first = addQueueWithHandle(route.first);
  const Kep_RequestQPolicyHandle second = addQueueWithHandle(route.second);
  if (route.removed != 0) {
    ASSERT_TRUE(Kep::removeQueue(route.removed == 1 ? first : second));
  }

  // Unequal counts, so that a request sent to the wrong queue shows.
  const uint64_t toFirst = route.removed == 1 ? 0 : 1;
  const uint64_t toSecond = route.removed == 2 ? 0 : 2;
  EXPECT_EQ(toFirst, send(first, 1));
  EXPECT_EQ(toSecond, send(second, 2));
  const Kep_Statistics figures = Kep::statistics();
  EXPECT_EQ(toFirst, sentTo(figures, first));
  EXPECT_EQ(toSecond, sentTo(figures, second));
  EXPECT_EQ(route.removed == 0 ? 2u : 1u, figures.queues.size());
}

INSTANTIATE_TEST_SUITE_P(
    Handles, RouteTest,
    ::testing::Values(RouteCase{"Neighbours", 5u, 6u, 0}, RouteCase{"FarApart", 5u, 69u, 0},
                      RouteCase{"FarApartLaterRemoved", 5u, 69u, 2},
                      RouteCase{"FarApartEarlierRemoved", 5u, 69u, 1},
                      RouteCase{"AcrossTheWrap", 4294967295u, 63u, 0},
                      RouteCase{"AcrossTheWrapLaterRemoved", 4294967295u, 63u, 2}),
    [](const ::testing::TestParamInfo<RouteCase>& info) { return std::string(info.param.name); });

// --- The default priority ----------------------------------------------------

int niceOfThisThread() {
  errno = 0;
  return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
}

bool setNiceOfThisThread(int nice) {
  return setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice) == 0;
}

// Whether a thread may lower its nice value again, which the engine needs to
// give a worker made by a low-priority thread the engine's priority.
bool mayLowerNiceValue() {
  bool may = false;
  std::thread probe([&may] {
    const int start = niceOfThisThread();
    may = setNiceOfThisThread(start + 5) && setNiceOfThisThread(start);
  });
  probe.join();
  return may;
}

// Sends to `queue` a request that reports its worker's nice value.
int niceOfWorker(const Kep_RequestQPolicyHandle& queue) {
  auto nice = std::make_shared<std::atomic<int> >(1000);
  auto reported = std::make_shared<Gate>();
  const Kep_RequestID sent =
      Kep::sendRequest(boost::make_shared<FunctionRequest>(
                           "nice", boost::make_shared<Kep_ResultsCB>(),
                           [nice, reported](FunctionRequest&, boost::shared_ptr<Kep_ResultQ>) {
                             nice->store(niceOfThisThread());
                             reported->open();
                           }),
                       queue);
  return sent.isValid() && reported->wait() ? nice->load() : 1000;
}

struct DefaultQueueMaker {
  const char* name;
  // Makes a queue with the default priority from a thread running at nice
  // +10 and answers its handle.
  std::function<Kep_RequestQPolicyHandle()> make;
};

class DefaultPriorityTest : public ::testing::TestWithParam<DefaultQueueMaker> {
 protected:
  void TearDown() override { Kep::shutdown(); }
};

TEST_P(DefaultPriorityTest, DefaultPriorityIsThatOfTheThreadThatStartedTheEngine) {
  if (!mayLowerNiceValue()) GTEST_SKIP() << "this process may not lower a nice value";
  const int engineNice = niceOfThisThread();
  ASSERT_TRUE(Kep::startup(boost::shared_ptr<boost::function<void()> >(), nullptr));
  const Kep_RequestQPolicyHandle made = GetParam().make();
  EXPECT_EQ(engineNice, niceOfWorker(made));
}

// A host thread at nice +10 adds a queue of the default priority.
Kep_RequestQPolicyHandle addedByLowPriorityHost() {
  Kep_RequestQPolicyHandle handle(0ul);
  std::thread host([&handle] {
    if (setNiceOfThisThread(10)) Kep::addQueue(fifoPolicy(), handle);
  });
  host.join();
  return handle;
}

// A worker at nice +10 sends the first request to the default queue.
Kep_RequestQPolicyHandle defaultQueueMadeByLowPriorityWorker() {
  Kep_RequestQPolicyHandle low(0ul);
  if (!Kep::addQueue(
          boost::make_shared<Kep_RequestQPolicy>(kRequestQTypeFIFO, kThreadPriorityLevel1, 1),
          low)) {
    return low;
  }
  auto sent = std::make_shared<Gate>();
  Kep::sendRequest(boost::make_shared<FunctionRequest>(
                       "maker", boost::make_shared<Kep_ResultsCB>(),
                       [sent](FunctionRequest&, boost::shared_ptr<Kep_ResultQ>) {
                         Kep::sendRequest(boost::make_shared<FunctionRequest>(
                                              "first", boost::make_shared<Kep_ResultsCB>(),
                                              FunctionRequest::Work()),
                                          kDefaultQueue);
                         sent->open();
                       }),
                   low);
  sent->wait();
  return kDefaultQueue;
}

INSTANTIATE_TEST_SUITE_P(Makers, DefaultPriorityTest,
                         ::testing::Values(DefaultQueueMaker{"AddedByALowPriorityHost",
                                                             addedByLowPriorityHost},
                                           DefaultQueueMaker{"DefaultQueueMadeByALowPriorityWorker",
                                                             defaultQueueMadeByLowPriorityWorker}),
                         [](const ::testing::TestParamInfo<DefaultQueueMaker>& info) {
                           return std::string(info.param.name);
                         });

// --- Stale cancels and the identifier wrap ------------------------------------

struct StaleCancelCase {
  const char* name;
  // The later request's identifier is handed out afresh after the stale
  // cancel (the counter has come round), not made from the same value.
  bool issuedAfresh;
  // The later request is canceled too.
  bool canceledAgain;
  bool delivered;
};

class StaleCancelTest : public ::testing::TestWithParam<StaleCancelCase> {
 protected:
  void TearDown() override { Kep::shutdown(); }
};

// Sends a request that pushes one final result counting its delivery into
// `steps`, and waits until the result is queued.
void sendFinalResult(boost::shared_ptr<Kep_ResultsCB> receiver, std::atomic<int>* steps,
                     std::atomic<int>* allSteps) {
  ASSERT_FALSE(Kep::resultsAvailable());
  auto pushed = std::make_shared<Gate>();
  ASSERT_TRUE(
      Kep::sendRequest(
          boost::make_shared<FunctionRequest>(
              "finisher", receiver,
              [steps, allSteps, pushed](FunctionRequest& self, boost::shared_ptr<Kep_ResultQ> q) {
                q->Push(boost::make_shared<CountingResult>(self.resultsCB(), steps, allSteps));
                pushed->open();
              }),
          kDefaultQueue)
          .isValid());
  ASSERT_TRUE(pushed->wait());
}

TEST_P(StaleCancelTest, StaleEntryDropsOnlyResultsOfIdentifiersHandedOutBeforeIt) {
  const StaleCancelCase& c = GetParam();
  ASSERT_TRUE(Kep::startup(boost::shared_ptr<boost::function<void()> >(), nullptr));
  std::atomic<int> firstSteps(0);
  std::atomic<int> laterSteps(0);
  std::atomic<int> allSteps(0);
  const boost::shared_ptr<Kep_ResultsCB> first = boost::make_shared<Kep_ResultsCB>();
  const Kep_RequestID id = first->getRequestID();
  sendFinalResult(first, &firstSteps, &allSteps);
  EXPECT_FALSE(Kep::deliverNext(Kep_RequestID()));
  ASSERT_EQ(1, firstSteps.load());
  // Canceled after it finished: the entry stays listed.
  ASSERT_TRUE(Kep::cancelRequest(id));
  boost::shared_ptr<Kep_ResultsCB> later;
  if (c.issuedAfresh) {
    kep_testing::SetLastRequestIDValue(static_cast<int32_t>(id.value()) - 1);
    later = boost::make_shared<Kep_ResultsCB>();
  } else {
    later = boost::make_shared<Kep_ResultsCB>(id);
  }
  ASSERT_EQ(id, later->getRequestID());
  if (c.canceledAgain) {
    ASSERT_TRUE(Kep::cancelRequest(id));
  }
  sendFinalResult(later, &laterSteps, &allSteps);
  EXPECT_FALSE(Kep::deliverNext(Kep_RequestID()));
  EXPECT_EQ(c.delivered ? 1 : 0, laterSteps.load());
  EXPECT_FALSE(Kep::resultsAvailable());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StaleCancelTest,
    ::testing::Values(StaleCancelCase{"IssuedAfreshAfterTheWrap", true, false, true},
                      StaleCancelCase{"SameValueMadeByTheHost", false, false, false},
                      StaleCancelCase{"IssuedAfreshAndCanceledAgain", true, true, false}),
    [](const ::testing::TestParamInfo<StaleCancelCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace

// --- Requests sent while the engine shuts down --------------------------------

namespace {

// A request that runs until it is canceled, as long as the limit allows;
// `stuck` counts those the limit ended.
boost::shared_ptr<Kep_Request> untilCanceled(std::shared_ptr<std::atomic<int> > stuck) {
  return boost::make_shared<FunctionRequest>(
      "until canceled", boost::make_shared<Kep_ResultsCB>(),
      [stuck](FunctionRequest& self, boost::shared_ptr<Kep_ResultQ>) {
        if (!waitUntil([&self] { return self.isCanceled(); }, std::chrono::seconds(2))) ++*stuck;
      });
}

}  // namespace

// While shutdown walks the queues, a request of a later queue sends to the
// default queue, never made: the walk has passed it, so none is made behind
// it, to run unstopped, and the send answers Error as the release's sends do.
TEST(ShutdownWhileSendingTest, SendToTheUnmadeDefaultQueueDuringShutdownAnswersError) {
  ASSERT_TRUE(Kep::startup(boost::shared_ptr<boost::function<void()> >(), nullptr));
  Kep_RequestQPolicyHandle queue(0ul);
  ASSERT_TRUE(Kep::addQueue(fifoPolicy(), queue));
  std::atomic<long> lateAnswer(0);
  std::atomic<bool> lateRan(false);
  sendThenSendOnCancel(
      queue, kDefaultQueue,
      [&lateRan] {
        return boost::make_shared<FunctionRequest>(
            "late", boost::make_shared<Kep_ResultsCB>(),
            [&lateRan](FunctionRequest&, boost::shared_ptr<Kep_ResultQ>) { lateRan = true; });
      },
      lateAnswer);
  Kep::shutdown();
  EXPECT_EQ(Kep_RequestID::Error, lateAnswer.load());
  EXPECT_FALSE(lateRan.load());
  EXPECT_FALSE(Kep::isInitialized());
}

// A running request keeps sending requests that run until they are canceled
// to its own queue while the host shuts the engine down. A worker may take
// one of them after shutdown's cancel has passed: it must still see it
// canceled, or shutdown waits for it for good.
TEST(ShutdownWhileSendingTest, RequestTakenDuringShutdownIsCanceled) {
  constexpr int kRounds = 200;
  auto stuck = std::make_shared<std::atomic<int> >(0);
  for (int round = 0; round < kRounds && stuck->load() == 0; ++round) {
    ASSERT_TRUE(Kep::startup(boost::shared_ptr<boost::function<void()> >(), nullptr));
    Kep_RequestQPolicyHandle queue(0ul);
    ASSERT_TRUE(Kep::addQueue(fifoPolicy(2), queue));
    auto started = std::make_shared<Gate>();
    ASSERT_TRUE(Kep::sendRequest(boost::make_shared<FunctionRequest>(
                                     "sender", boost::make_shared<Kep_ResultsCB>(),
                                     [queue, started, stuck](FunctionRequest& self,
                                                             boost::shared_ptr<Kep_ResultQ>) {
                                       started->open();
                                       while (!self.isCanceled()) {
                                         Kep::sendRequest(untilCanceled(stuck), queue);
                                       }
                                     }),
                                 queue)
                    .isValid());
    ASSERT_TRUE(started->wait());
    Kep::shutdown();
  }
  EXPECT_EQ(0, stuck->load());
}
