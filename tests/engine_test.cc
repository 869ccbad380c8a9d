// The engine driven through its static facade: answers without an engine,
// start-up and shut-down, the log of a request's road, the default queue and
// the registry, cancellation, idleness and the audit text.
#include "kep/engine.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "kep/kep.h"
#include "processing/queue_policy_test_seam.h"
#include "test_support.h"

namespace {

using kep_test::Blocker;
using kep_test::countContaining;
using kep_test::DeliveryLog;
using kep_test::FunctionRequest;
using kep_test::Gate;
using kep_test::idOf;
using kep_test::kWaitLimit;
using kep_test::messagesOf;
using kep_test::PushCounter;
using kep_test::readLines;
using kep_test::RecordingResult;
using kep_test::TempPath;
using kep_test::threadCount;
using kep_test::waitUntil;

typedef boost::shared_ptr<Kep_ResultsCB> ReceiverSP;
typedef boost::shared_ptr<Kep_RequestQPolicy> PolicySP;
typedef boost::shared_ptr<Kep_Request> RequestSP;
typedef boost::shared_ptr<boost::function<void()> > CallbackSP;

// Handle 0 names the default queue. It is not there at start-up: the first request sent to it
// creates it, which is why several tests first check that getQueuePolicy finds nothing under it.
const Kep_RequestQPolicyHandle kDefaultQueue(0ul);

// The four reserved values. Constructing from New takes a fresh identifier,
// so the New marker is set afterwards.
std::vector<Kep_RequestID> reservedIds() {
  Kep_RequestID newMarker(Kep_RequestID::Null);
  newMarker.setNew();
  return {Kep_RequestID(Kep_RequestID::Null), Kep_RequestID(Kep_RequestID::Error), newMarker,
          Kep_RequestID(Kep_RequestID::Unsupported)};
}

// A request's identifier comes from its receiver, so receiver->getRequestID() is known before
// sending and is what sendRequest answers when it accepts the request.
ReceiverSP newReceiver() { return boost::make_shared<Kep_ResultsCB>(); }

// The pool size is the number of worker threads. Tests that depend on order keep the default of 1,
// since two workers could run neighbouring requests side by side.
PolicySP policyOf(RequestQType type, unsigned long poolSize = 1) {
  return boost::make_shared<Kep_RequestQPolicy>(type, kThreadPriorityDefault, poolSize);
}

// Handing the request back as a shared pointer lets a test keep its own reference and read
// use_count to learn whether the engine still holds the request.
RequestSP requestOf(const std::string& name, ReceiverSP receiver, FunctionRequest::Work work) {
  return boost::make_shared<FunctionRequest>(name, receiver, work);
}

// Work that pushes one final result recording `tag` when it is delivered.
FunctionRequest::Work pushesFinal(DeliveryLog* log, const std::string& tag) {
  return kep_test::pushesResult(true, tag, log);
}

// Delivers until nothing waits; answers the number of steps taken.
int deliverAll() {
  // Counts delivery steps, not results: a result that asks for a second step adds two. The cap of
  // 100000 ends the loop, and so the test, if some result never stops asking. The null identifier
  // picks no particular request, so whatever waits is delivered.
  int steps = 0;
  while (Kep::resultsAvailable() && steps < 100000) {
    Kep::deliverNext(Kep_RequestID(Kep_RequestID::Null));
    ++steps;
  }
  return steps;
}

// "[Www Mmm dd hh:mm:ss yyyy] message": the asctime stamp without its line
// end, the day right-aligned in two places.
bool isStamped(const std::string& line) {
  static const std::string kDays = "SunMonTueWedThuFriSat";
  static const std::string kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // 28 is the shortest stamped line: one bracket, 24 characters of stamp, "] " and at least one
  // character of message. The length is tested first because compare(25, ...) throws on a line
  // shorter than that.
  if (line.size() < 28 || line[0] != '[' || line.compare(25, 2, "] ") != 0) return false;
  // In "Sun Jan  5 09:07:03 2025" the weekday starts at 0, the month at 4, the day at 8, the hour
  // at 11, the minute at 14, the second at 17 and the year at 20. The indexes below count from
  // there.
  const std::string stamp = line.substr(1, 24);
  const auto isDigit = [&](size_t at) { return stamp[at] >= '0' && stamp[at] <= '9'; };
  const auto twoDigits = [&](size_t at) { return (stamp[at] - '0') * 10 + (stamp[at + 1] - '0'); };
  // The names are packed three letters apiece, so a real name is found at a multiple of 3. "Mon"
  // is found at 3 and passes, while "unM" is found at 1 and is refused below.
  const size_t day = kDays.find(stamp.substr(0, 3));
  const size_t month = kMonths.find(stamp.substr(4, 3));
  if (day == std::string::npos || day % 3 != 0 || month == std::string::npos || month % 3 != 0) {
    return false;
  }
  for (size_t at : {3u, 7u, 10u, 19u}) {
    if (stamp[at] != ' ') return false;
  }
  if (stamp[13] != ':' || stamp[16] != ':') return false;
  // Position 8 is left out because it holds a blank for days 1 to 9. It is judged with the day of
  // the month.
  for (size_t at : {9u, 11u, 12u, 14u, 15u, 17u, 18u, 20u, 21u, 22u, 23u}) {
    if (!isDigit(at)) return false;
  }
  // A blank in front means one digit, so " 5" gives 5 and "17" gives 17. Any other character gives
  // -1, which the range check below refuses.
  const int dayOfMonth = stamp[8] == ' ' ? stamp[9] - '0' : (isDigit(8) ? twoDigits(8) : -1);
  // Seconds may reach 60 because the C library's broken-down time leaves room for a leap second.
  // Whether the weekday fits the date, or the month has that many days, is not checked.
  return dayOfMonth >= 1 && dayOfMonth <= 31 && twoDigits(11) <= 23 && twoDigits(14) <= 59 &&
         twoDigits(17) <= 60;
}

// Index of the first message equal to `message`, or -1.
int indexOf(const std::vector<std::string>& messages, const std::string& message) {
  // Compares whole messages, not parts of them, so a caller must spell out even a trailing blank,
  // as in "processing ". Callers compare the answers to prove order, and a missing message shows
  // up as -1.
  const auto found = std::find(messages.begin(), messages.end(), message);
  return found == messages.end() ? -1 : static_cast<int>(found - messages.begin());
}

// Rebuilds the exact text the engine logs for a request, so that indexOf can look for it. `what`
// is appended untouched, trailing blank included.
std::string rpuLine(const Kep_RequestID& id, const std::string& name, const std::string& what) {
  return "KEP: RPU: Request [ID: " + std::to_string(id.value()) + " name: " + name + "] " + what;
}

// The engine sits behind static functions and is thus shared by all tests of the process. Shutting
// it down after each test gives the next one a clean start, and does so while mPushes and
// mDeliveries still exist for a worker that is finishing. Tests that shut down themselves rely on
// a second shutdown being harmless.
class EngineTest : public ::testing::Test {
 protected:
  void TearDown() override { Kep::shutdown(); }

  // Starts the engine with this fixture's push counter, logging to `logPath`
  // (none when null), and adds a first-in first-out queue of `poolSize`
  // workers under `handle`; answers whether both succeeded.
  bool startWithFifoQueue(Kep_RequestQPolicyHandle& handle, unsigned long poolSize = 1,
                          const char* logPath = nullptr) {
    // The queue is added only if the engine started. On success addQueue overwrites `handle`, so
    // the value the caller put in does not matter.
    return Kep::startup(mPushes.callback(), logPath) &&
           Kep::addQueue(policyOf(kRequestQTypeFIFO, poolSize), handle);
  }

  // Counts the engine's push notifications. Waiting on it tells a test that a worker has pushed
  // its results, without delivering them.
  PushCounter mPushes;
  // Collects the tags of delivered results in order of delivery. A result that was pushed but
  // dropped or released leaves no entry.
  DeliveryLog mDeliveries;
};

// --- Without an engine ------------------------------------------------------

// Every operation answers its fixed default when no engine runs, and nothing
// reaches a request or a receiver.
void expectAnswersWithoutEngine(const char* when) {
  SCOPED_TRACE(when);
  // Stays 0 unless some engine runs the request, which would mean that sendRequest did more than
  // answer.
  std::atomic<int> processed(0);
  const ReceiverSP receiver = newReceiver();
  const RequestSP request =
      requestOf("never", receiver,
                [&processed](FunctionRequest&, boost::shared_ptr<Kep_ResultQ>) { ++processed; });
  // Static so that the progress callback below can count without capturing anything. The value
  // outlives the call, hence the reset on the next line for the second round after shutdown.
  static std::atomic<int> progressCalls;
  progressCalls = 0;

  // An arbitrary number that a refused addQueue has to leave in place.
  Kep_RequestQPolicyHandle handle(77ul);
  Kep_RequestIDList ids;
  // The list holds a valid identifier, so a refusal comes from the missing engine and not from a
  // reserved value. The empty list tells the same story: a running engine answers true for it.
  ids += receiver->getRequestID();

  struct Answer {
    const char* operation;
    std::function<bool()> isDefault;
  };
  // The checks run in this order. The last entry calls shutdown, so it has to stay behind the ones
  // that expect merely that no engine was started.
  const std::vector<Answer> answers = {
      {"isInitialized", [] { return !Kep::isInitialized(); }},
      {"isReady", [] { return !Kep::isReady(); }},
      {"isIdle", [] { return Kep::isIdle(); }},
      {"resultsAvailable", [] { return !Kep::resultsAvailable(); }},
      {"addQueue",
       [&] {
         // Both halves matter: the call is refused, and the caller's handle still reads 77.
         return !Kep::addQueue(policyOf(kRequestQTypeFIFO), handle) && handle.toUInt32() == 77;
       }},
      {"removeQueue", [] { return !Kep::removeQueue(kDefaultQueue); }},
      {"getQueuePolicy", [] { return !Kep::getQueuePolicy(kDefaultQueue); }},
      {"sendRequest", [&] { return Kep::sendRequest(request, kDefaultQueue).value() == -1; }},
      {"cancelRequest", [&] { return !Kep::cancelRequest(receiver->getRequestID()); }},
      {"cancelRequests", [&] { return !Kep::cancelRequests(ids); }},
      {"cancelRequests of an empty list", [] { return !Kep::cancelRequests(Kep_RequestIDList()); }},
      {"receiver's cancelRequest", [&] { return !receiver->cancelRequest(); }},
      {"deliverNext", [] { return !Kep::deliverNext(Kep_RequestID(Kep_RequestID::Null)); }},
      {"audit", [] { return Kep::audit().empty(); }},
      {"waitUntilIdle",
       [] {
         // Without an engine there is nothing to wait for, so the call must return at once and
         // make no progress call.
         Kep::waitUntilIdle([] { ++progressCalls; });
         return progressCalls == 0;
       }},
      {"cancelAllRequests, log, enableLogging, shutdown",
       [] {
         // These operations return nothing to compare. The check is that they come back at all,
         // accept a null text, and that enabling the log does not bring an engine into being.
         Kep::cancelAllRequests();
         Kep::log("nobody writes this");
         Kep::log(nullptr);
         Kep::enableLogging(true);
         Kep::enableLogging(false);
         Kep::shutdown();
         return !Kep::isInitialized();
       }},
  };
  // EXPECT rather than ASSERT lets the remaining operations run after one fails, and the streamed
  // name tells which one it was.
  for (const Answer& answer : answers) EXPECT_TRUE(answer.isDefault()) << answer.operation;
  EXPECT_EQ(0, processed.load());
  EXPECT_FALSE(receiver->isFinished());
}

TEST_F(EngineTest, OperationsAnswerTheirDefaultsBeforeStartupAndAfterShutdown) {
  expectAnswersWithoutEngine("before the first startup");

  ASSERT_TRUE(Kep::startup(mPushes.callback(), nullptr));
  EXPECT_TRUE(Kep::isInitialized());
  EXPECT_TRUE(Kep::isReady());
  // The result is deliberately left undelivered, so that shutdown finds one waiting.
  Kep::sendRequest(requestOf("ran", newReceiver(), pushesFinal(&mDeliveries, "ran")),
                   kDefaultQueue);
  // Waits for the push before shutting down. Otherwise shutdown could overtake the request, and
  // there would be no waiting result to release.
  ASSERT_TRUE(mPushes.waitFor(1));
  Kep::shutdown();

  expectAnswersWithoutEngine("after shutdown");
  // The result that waited at shutdown was released, not delivered.
  EXPECT_TRUE(mDeliveries.entries().empty());
}

// --- Start-up and shut-down --------------------------------------------------

TEST_F(EngineTest, SecondStartupIsRefusedWithoutOpeningItsLogOrUsingItsCallback) {
  TempPath firstLog("first");
  TempPath secondLog("second");
  PushCounter secondPushes;
  ASSERT_TRUE(Kep::startup(mPushes.callback(), firstLog.c_str()));

  // Gets its own callback and its own log name, so that any trace of either shows that the refused
  // call went further than it should.
  EXPECT_FALSE(Kep::startup(secondPushes.callback(), secondLog.c_str()));
  EXPECT_TRUE(Kep::isReady());

  // Sent after the refusal, so its push shows which of the two callbacks the running engine uses.
  Kep::sendRequest(requestOf("after", newReceiver(), pushesFinal(&mDeliveries, "after")),
                   kDefaultQueue);
  ASSERT_TRUE(mPushes.waitFor(1));
  deliverAll();
  // Shutdown comes before the log is read, because it writes the closing line that is expected
  // last.
  Kep::shutdown();

  EXPECT_EQ(std::vector<std::string>{"after"}, mDeliveries.entries());
  EXPECT_EQ(0, secondPushes.count());
  struct stat status;
  // stat succeeds only for a path that exists, so a nonzero answer means that no second log was
  // made.
  EXPECT_NE(0, stat(secondLog.c_str(), &status)) << "the refused startup created its log file";
  // The running engine kept its own log.
  const std::vector<std::string> messages = messagesOf(firstLog.path());
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ("KEP log ENDED", messages.back());
  // One start line also shows that the refused call did not announce itself in the running
  // engine's log.
  EXPECT_EQ(1, countContaining(messages, "KEP log STARTED in file: "));
}

TEST_F(EngineTest, ShutdownThenStartupGivesAFreshEngineWhoseOldHandlesNameNothing) {
  Kep_RequestQPolicyHandle added(0ul);
  ASSERT_TRUE(startWithFifoQueue(added));
  Kep::sendRequest(requestOf("old", newReceiver(), pushesFinal(&mDeliveries, "old")),
                   kDefaultQueue);
  // Holding the old policy keeps its memory in use, so the new policy cannot land at the same
  // address and the comparison of pointers further down is sound.
  const PolicySP oldDefault = Kep::getQueuePolicy(kDefaultQueue);
  ASSERT_TRUE(oldDefault);
  // The old result must already be waiting at shutdown, or the later check that nothing survived
  // would prove nothing.
  ASSERT_TRUE(mPushes.waitFor(1));
  Kep::shutdown();

  PushCounter freshPushes;
  ASSERT_TRUE(Kep::startup(freshPushes.callback(), nullptr));
  EXPECT_FALSE(Kep::getQueuePolicy(added));
  // The old engine had a default queue. The new one starts without it until a request names handle
  // 0.
  EXPECT_FALSE(Kep::getQueuePolicy(kDefaultQueue));
  EXPECT_FALSE(Kep::resultsAvailable()) << "a result of the old engine survived";
  // The request carries no work because it is meant to be refused before any worker sees it.
  EXPECT_EQ(-1, Kep::sendRequest(requestOf("lost", newReceiver(), nullptr), added).value());

  const ReceiverSP receiver = newReceiver();
  EXPECT_EQ(receiver->getRequestID(),
            Kep::sendRequest(requestOf("new", receiver, pushesFinal(&mDeliveries, "new")),
                             kDefaultQueue));
  const PolicySP newDefault = Kep::getQueuePolicy(kDefaultQueue);
  ASSERT_TRUE(newDefault);
  EXPECT_NE(oldDefault.get(), newDefault.get());
  // Waits on the new counter: the fresh engine was given that callback, not the fixture's.
  ASSERT_TRUE(freshPushes.waitFor(1));
  deliverAll();
  EXPECT_EQ(std::vector<std::string>{"new"}, mDeliveries.entries());
}

// An engine without a log file (no name, or a name no file can have) runs as
// usual, its logging calls are harmless, and it writes no file anywhere.
class EngineWithoutLogTest : public EngineTest,
                             public ::testing::WithParamInterface<const char*> {};

// Makes a fresh, empty directory the working directory for its lifetime;
// afterwards the previous one is back and the directory is gone.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    // A writable array, since mkdtemp replaces the six X characters in place with the name it
    // made.
    char pattern[] = "/tmp/kep_nolog_XXXXXX";
    // If the previous directory cannot be read, an empty string marks it as unknown and the
    // destructor does not try to go back.
    if (getcwd(mPrevious, sizeof mPrevious) == nullptr) mPrevious[0] = '\0';
    // The path is stored after both steps have succeeded, so ready() answers true just when the
    // new directory is also the working one.
    if (mkdtemp(pattern) != nullptr && chdir(pattern) == 0) mPath = pattern;
  }
  ~ScratchDirectory() {
    for (const std::string& name : entries()) std::remove(name.c_str());
    if (mPrevious[0] != '\0' && chdir(mPrevious) != 0) std::perror("chdir");
    // rmdir removes a directory only when it is empty, so its files have to be gone before this
    // point.
    if (!mPath.empty()) rmdir(mPath.c_str());
  }
  bool ready() const { return !mPath.empty(); }
  // Reads the working directory, not mPath, so the answer is about this directory only while
  // nobody changes to another one. The names come back without a path.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    if (DIR* listing = opendir(".")) {
      while (dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      closedir(listing);
    }
    return names;
  }

 private:
  char mPrevious[4096];
  std::string mPath;
};

TEST_P(EngineWithoutLogTest, RunsAndWritesNoFile) {
  // Entered before start-up, so that a file opened under a relative name would land here and be
  // seen. It is left at the end of the test, after the shutdown below.
  ScratchDirectory scratch;
  ASSERT_TRUE(scratch.ready());

  ASSERT_TRUE(Kep::startup(mPushes.callback(), GetParam()));
  EXPECT_TRUE(Kep::isReady());
  // The switch and both kinds of text are tried because they are the calls that would touch a log
  // file if there were one.
  Kep::enableLogging(false);
  Kep::enableLogging(true);
  Kep::log("host text");
  Kep::log(nullptr);
  const ReceiverSP receiver = newReceiver();
  Kep::sendRequest(requestOf("quiet", receiver, pushesFinal(&mDeliveries, "quiet")), kDefaultQueue);
  EXPECT_TRUE(mPushes.waitFor(1));
  deliverAll();
  Kep::shutdown();

  EXPECT_EQ(std::vector<std::string>{"quiet"}, mDeliveries.entries());
  EXPECT_TRUE(receiver->isFinished());
  const std::vector<std::string> written = scratch.entries();
  // The message after << is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(written.empty()) << "the engine wrote " << written.front();
}

// The cast gives the null pointer the test's parameter type. The two values stand for a missing
// name and for a name that no file can have.
INSTANTIATE_TEST_SUITE_P(NullAndEmptyName, EngineWithoutLogTest,
                         ::testing::Values(static_cast<const char*>(nullptr), ""));

// --- The log ------------------------------------------------------------------

TEST_F(EngineTest, LogFollowsOneRequestFromStartToEnd) {
  TempPath log("road");
  ASSERT_TRUE(Kep::startup(mPushes.callback(), log.c_str()));
  const ReceiverSP receiver = newReceiver();
  const Kep_RequestID id = Kep::sendRequest(
      requestOf("road", receiver, pushesFinal(&mDeliveries, "road")), kDefaultQueue);
  ASSERT_EQ(receiver->getRequestID(), id);
  ASSERT_TRUE(mPushes.waitFor(1));
  // The answer is false because the only result took a single step and nothing else waits.
  EXPECT_FALSE(Kep::deliverNext(Kep_RequestID(Kep_RequestID::Null)));
  Kep::shutdown();

  EXPECT_EQ(std::vector<std::string>{"road"}, mDeliveries.entries());
  const std::vector<std::string> lines = readLines(log.path());
  for (const std::string& line : lines) EXPECT_TRUE(isStamped(line)) << line;

  const std::vector<std::string> messages = messagesOf(log.path());
  // Stops the test here if lines are missing, because the checks below index into the list.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ("KEP logging ENABLED", messages[0]);
  EXPECT_EQ("KEP log STARTED in file: " + log.path(), messages[1]);
  EXPECT_EQ("KEP log ENDED", messages.back());

  const int acquired = indexOf(messages, rpuLine(id, "road", "acquired from request queue"));
  const int processing = indexOf(messages, rpuLine(id, "road", "processing "));
  const int finished = indexOf(messages, rpuLine(id, "road", "finished processing"));
  const int delivered =
      indexOf(messages, "KEP: RESULTQ: Result [ID: " + std::to_string(id.value()) +
                            "(final)] finished processing");
  // Indexes 0 and 1 are the two opening lines, so a request's line lies beyond 1. If it is
  // missing, its -1 fails the same check.
  EXPECT_GT(acquired, 1);
  EXPECT_GT(processing, acquired);
  EXPECT_GT(finished, processing);
  // Compared with "processing " and not with "finished processing": the work pushes its result
  // before it returns, so this thread may deliver it before the worker logs that it has finished.
  // Demanding an order between those two would make the test fail at random.
  EXPECT_GT(delivered, processing);
  EXPECT_EQ(0, countContaining(messages, "canceled"));
}

TEST_F(EngineTest, HostLinesFollowTheLoggingSwitch) {
  TempPath log("switch");
  ASSERT_TRUE(Kep::startup(mPushes.callback(), log.c_str()));
  // The text contains format marks on purpose. The host's line has to arrive as it is, not be used
  // as a format.
  Kep::log("host line with %s and %d");
  Kep::log(nullptr);
  // Switching off is itself logged, as is switching on again, so the gap in the log is visible.
  // The line sent between the two is dropped, not held back.
  Kep::enableLogging(false);
  Kep::log("while disabled");
  Kep::enableLogging(true);
  Kep::log("enabled again");
  Kep::shutdown();

  // Seven lines in all. The null text and "while disabled" leave nothing behind, not even an empty
  // line.
  const std::vector<std::string> expected = {"KEP logging ENABLED",
                                             "KEP log STARTED in file: " + log.path(),
                                             "host line with %s and %d",
                                             "KEP logging DISABLED",
                                             "KEP logging ENABLED",
                                             "enabled again",
                                             "KEP log ENDED"};
  EXPECT_EQ(expected, messagesOf(log.path()));
}

// --- Queues -------------------------------------------------------------------

TEST_F(EngineTest, FirstRequestToHandleZeroCreatesTheDefaultQueueWhichIsReused) {
  ASSERT_TRUE(Kep::startup(mPushes.callback(), nullptr));
  EXPECT_FALSE(Kep::getQueuePolicy(kDefaultQueue));

  Blocker busy("busy");
  Kep::sendRequest(busy.request(), kDefaultQueue);
  // Kept to the end of the test, both to check that later requests reuse the queue and to compare
  // with the policy of the recreated one while this one is still alive.
  const PolicySP policy = Kep::getQueuePolicy(kDefaultQueue);
  ASSERT_TRUE(policy);
  EXPECT_EQ(kRequestQTypeLIFO, policy->getQType());
  EXPECT_EQ(kThreadPriorityDefault, policy->getPriority());
  EXPECT_EQ(1u, policy->getThreadPoolSize());
  // The worker must be held before the next requests are sent. If it were still free it could take
  // "a" at once, and the reversed order would not appear.
  ASSERT_TRUE(busy.waitStarted());

  // One worker, newest first: with it busy, three requests run in reverse.
  std::mutex orderMutex;
  std::vector<std::string> order;
  // `name` is copied into the work because the loop variable is gone by the time the worker runs
  // it. The list and its mutex are captured by reference and outlive the requests.
  for (const std::string name : {"a", "b", "c"}) {
    Kep::sendRequest(requestOf(name, newReceiver(),
                               [&, name](FunctionRequest&, boost::shared_ptr<Kep_ResultQ>) {
                                 std::lock_guard<std::mutex> lock(orderMutex);
                                 order.push_back(name);
                               }),
                     kDefaultQueue);
  }
  EXPECT_EQ(policy.get(), Kep::getQueuePolicy(kDefaultQueue).get()) << "the queue was replaced";
  busy.release();
  // The list grows on the worker while this thread looks at it, so each look takes the lock. Once
  // three entries are there, no other request writes to it and it can be read without.
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> lock(orderMutex);
    return order.size() == 3;
  }));
  EXPECT_EQ((std::vector<std::string>{"c", "b", "a"}), order);

  // Removed, the default queue is made anew by the next request naming it.
  EXPECT_TRUE(Kep::removeQueue(kDefaultQueue));
  EXPECT_FALSE(Kep::getQueuePolicy(kDefaultQueue));
  Kep::sendRequest(requestOf("again", newReceiver(), pushesFinal(&mDeliveries, "again")),
                   kDefaultQueue);
  const PolicySP recreated = Kep::getQueuePolicy(kDefaultQueue);
  ASSERT_TRUE(recreated);
  EXPECT_NE(policy.get(), recreated.get());
  EXPECT_EQ(kRequestQTypeLIFO, recreated->getQType());
  ASSERT_TRUE(mPushes.waitFor(1));
  deliverAll();
  EXPECT_EQ(std::vector<std::string>{"again"}, mDeliveries.entries());
}

TEST_F(EngineTest, UnknownHandlesAnswerErrorAndCreateNothing) {
  Kep_RequestQPolicyHandle removed(0ul);
  // The queue is added and removed again, which gives a handle that was valid once and now names
  // nothing.
  ASSERT_TRUE(startWithFifoQueue(removed));
  ASSERT_TRUE(Kep::removeQueue(removed));
  // Four ways to be unknown: removed, one past the last number handed out, picked at random, and
  // the largest value 32 bits can hold.
  const std::vector<Kep_RequestQPolicyHandle> unknown = {
      removed, Kep_RequestQPolicyHandle(removed.toUInt32() + 1), Kep_RequestQPolicyHandle(12345ul),
      Kep_RequestQPolicyHandle(4294967295ul)};

  std::atomic<int> processed(0);
  for (const Kep_RequestQPolicyHandle& handle : unknown) {
    const RequestSP request =
        requestOf("lost", newReceiver(),
                  [&processed](FunctionRequest&, boost::shared_ptr<Kep_ResultQ>) { ++processed; });
    EXPECT_EQ(-1, Kep::sendRequest(request, handle).value()) << handle.toUInt32();
    EXPECT_FALSE(Kep::getQueuePolicy(handle)) << handle.toUInt32();
    EXPECT_FALSE(Kep::removeQueue(handle)) << handle.toUInt32();
    // A count of 1 is the test's own pointer, so the engine has let go of the refused request.
    EXPECT_EQ(1, request.use_count()) << "the engine kept a request it refused";
  }
  EXPECT_FALSE(Kep::getQueuePolicy(kDefaultQueue));
  // With no queue in the engine the audit shrinks to its closing line, which proves that none of
  // the refused calls created one.
  EXPECT_EQ("Results Waiting for Delivery: 0\n\n", Kep::audit());
  EXPECT_EQ(0, processed.load());
}

TEST_F(EngineTest, AddQueueHandsOutDistinctNonZeroHandlesAndRefusesAnEmptyPolicy) {
  ASSERT_TRUE(Kep::startup(mPushes.callback(), nullptr));
  // A recognisable value, to show that a refused policy leaves the caller's handle alone.
  Kep_RequestQPolicyHandle untouched(4242ul);
  EXPECT_FALSE(Kep::addQueue(PolicySP(), untouched));
  EXPECT_EQ(4242u, untouched.toUInt32());

  std::vector<unsigned long> handed;
  for (RequestQType type : {kRequestQTypeFIFO, kRequestQTypeLIFO, kRequestQTypeFIFO}) {
    const PolicySP policy = policyOf(type, 2);
    Kep_RequestQPolicyHandle handle;
    // A handle built without a number has one of its own already. It is remembered here to show
    // that addQueue puts a different one in its place.
    const unsigned long own = handle.toUInt32();
    ASSERT_TRUE(Kep::addQueue(policy, handle));
    EXPECT_NE(0u, handle.toUInt32());
    EXPECT_NE(own, handle.toUInt32()) << "the handle was not replaced by a fresh one";
    EXPECT_EQ(policy.get(), Kep::getQueuePolicy(handle).get());
    handed.push_back(handle.toUInt32());
  }
  std::vector<unsigned long> sorted = handed;
  std::sort(sorted.begin(), sorted.end());
  // After sorting, equal handles would be neighbours, so finding no equal pair means that all of
  // them differ.
  EXPECT_EQ(sorted.end(), std::adjacent_find(sorted.begin(), sorted.end()));
  EXPECT_FALSE(Kep::getQueuePolicy(kDefaultQueue));
}

TEST_F(EngineTest, RemoveQueueDropsWaitingRequestsUnansweredAndCancelsNothing) {
  TempPath log("remove");
  ASSERT_TRUE(Kep::startup(mPushes.callback(), log.c_str()));
  // The queue's one worker runs a request that removes the queue while
  // another request waits in it.
  Kep_RequestQPolicyHandle idle(0ul);
  ASSERT_TRUE(Kep::addQueue(policyOf(kRequestQTypeFIFO, 1), idle));
  Gate removing;
  Gate removed;
  // Both flags start with the value opposite to the expected one, so work that was skipped cannot
  // pass for success.
  std::atomic<bool> removedOnce(false);
  std::atomic<bool> removedTwice(true);
  const RequestSP remover =
      requestOf("remover", newReceiver(), [&](FunctionRequest&, boost::shared_ptr<Kep_ResultQ>) {
        // If the wait fails, the removal is skipped but the second gate still opens, so the test
        // thread is not left waiting for a worker that has given up.
        if (removing.wait()) {
          // Called on the worker of the very queue being removed. removeQueue otherwise waits for
          // a running request to finish; here that request is the caller, and waiting for it would
          // block for good.
          removedOnce.store(Kep::removeQueue(idle));
          removedTwice.store(Kep::removeQueue(idle));
        }
        removed.open();
      });
  ASSERT_TRUE(Kep::sendRequest(remover, idle).isValid());
  std::atomic<int> processed(0);
  const ReceiverSP receiver = newReceiver();
  const RequestSP waiting =
      requestOf("waiting", receiver,
                [&processed](FunctionRequest&, boost::shared_ptr<Kep_ResultQ>) { ++processed; });
  EXPECT_EQ(receiver->getRequestID(), Kep::sendRequest(waiting, idle));
  // One request runs and one waits, so the engine is not idle. The gate opens after this check,
  // which makes sure that "waiting" is in the queue when the removal starts.
  EXPECT_FALSE(Kep::isIdle());

  removing.open();
  ASSERT_TRUE(removed.wait());
  EXPECT_TRUE(removedOnce.load());
  EXPECT_FALSE(removedTwice.load());
  // The removal happens on the worker's thread, so the count is polled until the queue's reference
  // to the request is gone.
  ASSERT_TRUE(waitUntil([&] { return waiting.use_count() == 1; }));
  EXPECT_EQ(1, waiting.use_count()) << "the removed queue still holds its request";
  EXPECT_FALSE(waiting->isCanceled());
  EXPECT_TRUE(Kep::isIdle());
  EXPECT_FALSE(Kep::resultsAvailable());
  // Unlike a canceled request, a request dropped with its queue gets no answer: no result is
  // pushed and its receiver stays unfinished.
  EXPECT_EQ(0, mPushes.count());
  Kep::shutdown();

  EXPECT_EQ(0, processed.load());
  EXPECT_FALSE(receiver->isFinished());
  // Looks for the bare stem, so that any wording with "cancel" in it would be noticed.
  EXPECT_EQ(0, countContaining(messagesOf(log.path()), "cancel"));
}

TEST_F(EngineTest, RemoveQueueReturnsAfterTheRunningRequestFinishedUncanceled) {
  Kep_RequestQPolicyHandle handle(0ul);
  // Two workers: one runs the request, the other idles; the idle one ending
  // shows that the removal is under way.
  ASSERT_TRUE(startWithFifoQueue(handle, 2));
  Gate started;
  Gate release;
  std::atomic<bool> returned(false);
  std::atomic<bool> sawCancel(false);
  Kep::sendRequest(requestOf("running", newReceiver(),
                             [&](FunctionRequest& self, boost::shared_ptr<Kep_ResultQ> resultQ) {
                               started.open();
                               release.wait();
                               // Read after the gate has opened, when the removal is already under
                               // way, so a cancellation by removeQueue would show.
                               sawCancel = self.isCanceled();
                               resultQ->Push(boost::make_shared<RecordingResult>(
                                   self.resultsCB(), true, "running", &mDeliveries));
                               // Set as the last act of the work. The remover reads it right after
                               // removeQueue returns, which tells whether the call waited.
                               returned = true;
                             }),
                   handle);
  ASSERT_TRUE(started.wait());
  // Taken while both workers live. Say there are 3 threads: the remover makes 4, and the idle
  // worker's end brings back 3. So the same count as before means that the removal has begun.
  const int threadsBefore = threadCount();

  bool removed = false;
  bool finishedFirst = false;
  std::thread remover([&] {
    // Both flags are plain bools, because this thread reads them only after join().
    removed = Kep::removeQueue(handle);
    finishedFirst = returned.load();
  });
  // The remover came, the idle worker went.
  EXPECT_TRUE(waitUntil([&] { return threadCount() == threadsBefore; }));
  EXPECT_FALSE(returned.load());
  release.open();
  remover.join();

  EXPECT_TRUE(removed);
  EXPECT_TRUE(finishedFirst) << "removeQueue returned while the request still ran";
  EXPECT_FALSE(sawCancel.load()) << "removeQueue canceled the running request";
  // What the request pushed is still delivered.
  deliverAll();
  EXPECT_EQ(std::vector<std::string>{"running"}, mDeliveries.entries());
}

// --- Cancellation ------------------------------------------------------------

TEST_F(EngineTest, CancelRequestRefusesReservedValuesAndAcceptsEveryOther) {
  TempPath log("cancel_values");
  ASSERT_TRUE(Kep::startup(mPushes.callback(), log.c_str()));
  for (const Kep_RequestID& reserved : reservedIds()) {
    EXPECT_FALSE(Kep::cancelRequest(reserved)) << reserved.value();
  }
  // Valid identifiers that no request carries are canceled all the same.
  const std::vector<int32_t> valid = {1, 5, -4, INT32_MAX, INT32_MIN};
  // The negative values matter: being below zero does not make an identifier reserved.
  for (int32_t value : valid) EXPECT_TRUE(Kep::cancelRequest(idOf(value))) << value;
  Kep::shutdown();

  std::vector<std::string> inserted;
  // Picks out the lines in the order of the log, which must match the order of the calls. The
  // lines also show that a refused identifier did not reach the cancel list.
  for (const std::string& message : messagesOf(log.path())) {
    if (message.find("inserted on cancel list") != std::string::npos) inserted.push_back(message);
  }
  std::vector<std::string> expected;
  for (int32_t value : valid) {
    expected.push_back("KEP: RESULTQ: RequestID [ID: " + std::to_string(value) +
                       "] inserted on cancel list ");
  }
  EXPECT_EQ(expected, inserted);
}

TEST_F(EngineTest, CanceledWaitingRequestIsAnsweredAndItsAnswerDropped) {
  TempPath log("cancel_waiting");
  Kep_RequestQPolicyHandle handle(0ul);
  ASSERT_TRUE(startWithFifoQueue(handle, 1, log.c_str()));
  Blocker busy("busy");
  // Occupies the queue's one worker, so "doomed" is certain to be waiting still when it is
  // canceled.
  ASSERT_TRUE(busy.sendTo(handle));
  const ReceiverSP receiver = newReceiver();
  const Kep_RequestID id =
      Kep::sendRequest(requestOf("doomed", receiver, pushesFinal(&mDeliveries, "doomed")), handle);

  // Puts the identifier on the cancel list. The worker pushes the canceled result when it comes to
  // the request, not at this call, which is why the blocker is released next.
  EXPECT_TRUE(Kep::cancelRequest(id));
  busy.release();
  ASSERT_TRUE(mPushes.waitFor(1));  // the canceled result
  EXPECT_TRUE(Kep::resultsAvailable());
  // The canceled result is taken from the queue but dropped, so no delivery is recorded. Being
  // final it finishes the receiver all the same, as the next check shows.
  EXPECT_FALSE(Kep::deliverNext(Kep_RequestID(Kep_RequestID::Null)));
  EXPECT_TRUE(receiver->isFinished());
  EXPECT_FALSE(receiver->cancelRequest()) << "a finished receiver still cancels";
  Kep::shutdown();

  EXPECT_TRUE(mDeliveries.entries().empty());
  const std::vector<std::string> messages = messagesOf(log.path());
  const std::string value = std::to_string(id.value());
  EXPECT_NE(-1, indexOf(messages, rpuLine(id, "doomed",
                                          "canceled, sending Kep_CanceledResult into "
                                          "ResultQRequest")));
  EXPECT_EQ(-1, indexOf(messages, rpuLine(id, "doomed", "processing ")));
  const int dropped = indexOf(
      messages, "KEP: RESULTQ: Result [ID: " + value + "(final)] dropped, found on cancel list");
  const int left = indexOf(
      messages, "KEP: RESULTQ: RequestID [ID: " + value + "] removed from cancel list(size: 0)");
  EXPECT_NE(-1, dropped);
  // Dropping the final result and clearing the identifier belong together, so the two lines stand
  // next to each other. A size of 0 shows that the cancel list keeps no leftovers.
  EXPECT_EQ(dropped + 1, left);
}

TEST_F(EngineTest, CancelRequestsCancelsEveryValidIdentifierAlsoBesideAReservedOne) {
  TempPath log("cancel_list");
  ASSERT_TRUE(Kep::startup(mPushes.callback(), log.c_str()));
  // An empty list holds nothing that could be refused, so the answer is true.
  EXPECT_TRUE(Kep::cancelRequests(Kep_RequestIDList()));
  Kep_RequestIDList onlyReserved;
  onlyReserved += Kep_RequestID(Kep_RequestID::Null);
  EXPECT_FALSE(Kep::cancelRequests(onlyReserved));

  Kep_RequestQPolicyHandle handle(0ul);
  ASSERT_TRUE(Kep::addQueue(policyOf(kRequestQTypeFIFO), handle));
  Blocker busy("busy");
  ASSERT_TRUE(busy.sendTo(handle));
  const ReceiverSP first = newReceiver();
  const ReceiverSP second = newReceiver();
  Kep_RequestIDList ids;
  ids += Kep::sendRequest(requestOf("first", first, pushesFinal(&mDeliveries, "first")), handle);
  ids += Kep::sendRequest(requestOf("second", second, pushesFinal(&mDeliveries, "second")), handle);
  ids += Kep_RequestID(Kep_RequestID::Error);  // sorts first
  ASSERT_EQ(3u, ids.size());

  // False because one identifier was refused, although the two valid ones are canceled. With the
  // reserved value first in the list, a loop that stopped at the first refusal would have canceled
  // neither.
  EXPECT_FALSE(Kep::cancelRequests(ids));
  EXPECT_EQ(3u, ids.size()) << "the caller's list was consumed";
  busy.release();
  // Two pushes, one canceled result for each of the two requests.
  ASSERT_TRUE(mPushes.waitFor(2));
  deliverAll();
  Kep::shutdown();

  EXPECT_TRUE(mDeliveries.entries().empty());
  EXPECT_TRUE(first->isFinished());
  EXPECT_TRUE(second->isFinished());
  const std::vector<std::string> messages = messagesOf(log.path());
  EXPECT_EQ(2, countContaining(messages, "inserted on cancel list"));
  EXPECT_EQ(2, countContaining(messages, "(final)] dropped, found on cancel list"));
  // The list held two identifiers. Dropping the first final result leaves one and dropping the
  // second leaves none, so sizes 1 and 0 appear once each.
  EXPECT_EQ(1, countContaining(messages, "removed from cancel list(size: 1)"));
  EXPECT_EQ(1, countContaining(messages, "removed from cancel list(size: 0)"));
}

// --- Idleness -----------------------------------------------------------------

int gProgressCalls = 0;
// When set, progress calls are noted in the same list as the delivery steps, so their order
// relative to each other can be checked. Null means that calls are just counted.
DeliveryLog* gEvents = nullptr;

// A plain function that takes nothing, so what it counts has to live in globals. A test that uses
// it resets the counter first.
void countProgress() {
  ++gProgressCalls;
  if (gEvents) gEvents->add("progress");
}

TEST_F(EngineTest, WithoutQueuesTheEngineIsIdleWhileResultsWait) {
  ASSERT_TRUE(Kep::startup(mPushes.callback(), nullptr));
  EXPECT_TRUE(Kep::isIdle());
  Kep_RequestQPolicyHandle handle(0ul);
  ASSERT_TRUE(Kep::addQueue(policyOf(kRequestQTypeFIFO), handle));
  Kep::sendRequest(requestOf("two", newReceiver(),
                             [this](FunctionRequest& self, boost::shared_ptr<Kep_ResultQ> resultQ) {
                               resultQ->Push(boost::make_shared<RecordingResult>(
                                   self.resultsCB(), false, "one", &mDeliveries));
                               resultQ->Push(boost::make_shared<RecordingResult>(
                                   self.resultsCB(), true, "two", &mDeliveries));
                             }),
                   handle);
  ASSERT_TRUE(mPushes.waitFor(2));
  // While the queue exists, two undelivered results keep the engine from being idle. Once the
  // queue is removed the same two results no longer count, as the checks below show.
  EXPECT_FALSE(Kep::isIdle());
  ASSERT_TRUE(Kep::removeQueue(handle));

  EXPECT_TRUE(Kep::resultsAvailable());
  EXPECT_TRUE(Kep::isIdle());
  gProgressCalls = 0;
  Kep::waitUntilIdle(countProgress);
  // The engine was idle already, so the wait returned without a single step and the results stay
  // where they were.
  EXPECT_EQ(0, gProgressCalls);
  EXPECT_TRUE(mDeliveries.entries().empty());
  // The results outlive their queue.
  EXPECT_EQ(2, deliverAll());
  EXPECT_EQ((std::vector<std::string>{"one", "two"}), mDeliveries.entries());
}

TEST_F(EngineTest, WaitUntilIdleDeliversOneStepPerProgressCallOldestFirstOnTheCaller) {
  Kep_RequestQPolicyHandle handle(0ul);
  ASSERT_TRUE(startWithFifoQueue(handle));
  DeliveryLog events;
  std::mutex threadsMutex;
  std::vector<std::thread::id> deliveringThreads;
  // A result that records its delivery step in the shared event list.
  class StepResult : public Kep_Result {
   public:
    // `extraSteps` is the number of deliveries wanted after the first one, so 0 makes a result of
    // one step and 1 a result of two.
    StepResult(ReceiverSP receiver, bool finalResult, std::string tag, DeliveryLog* events,
               int extraSteps, std::function<void()> onStep)
        : Kep_Result(receiver, finalResult),
          mTag(std::move(tag)),
          mEvents(events),
          mStepsLeft(extraSteps),
          mOnStep(std::move(onStep)) {}
    bool deliverNext() override {
      mEvents->add(mTag);
      mOnStep();
      // Compares first and then counts down. With one extra step the first call sees 1 and answers
      // true, and the second sees 0 and answers false, so the result is delivered twice.
      return mStepsLeft-- > 0;
    }

   private:
    std::string mTag;
    DeliveryLog* mEvents;
    int mStepsLeft;
    std::function<void()> mOnStep;
  };
  // Notes the thread that runs a delivery step, to show later that it was the caller of
  // waitUntilIdle and not a worker.
  const std::function<void()> noteThread = [&] {
    std::lock_guard<std::mutex> lock(threadsMutex);
    deliveringThreads.push_back(std::this_thread::get_id());
  };
  Kep::sendRequest(requestOf("three", newReceiver(),
                             [&](FunctionRequest& self, boost::shared_ptr<Kep_ResultQ> resultQ) {
                               resultQ->Push(boost::make_shared<StepResult>(
                                   self.resultsCB(), false, "a", &events, 0, noteThread));
                               resultQ->Push(boost::make_shared<StepResult>(
                                   self.resultsCB(), false, "b", &events, 1, noteThread));
                               resultQ->Push(boost::make_shared<StepResult>(
                                   self.resultsCB(), true, "c", &events, 0, noteThread));
                             }),
                   handle);
  // All three results must be waiting before the wait begins, or empty steps could slip in between
  // them and spoil the expected order.
  ASSERT_TRUE(mPushes.waitFor(3));
  EXPECT_FALSE(Kep::isIdle());

  // Set just around the call, because the list is a local of this test and must not be reached
  // through the global afterwards.
  gEvents = &events;
  gProgressCalls = 0;
  Kep::waitUntilIdle(countProgress);
  gEvents = nullptr;

  EXPECT_TRUE(Kep::isIdle());
  EXPECT_FALSE(Kep::resultsAvailable());
  // One delivery step, then one progress call, per step. Steps after the
  // last result (while the worker still settled) deliver nothing.
  const std::vector<std::string> expected = {"a", "progress", "b", "progress",
                                             "b", "progress", "c", "progress"};
  std::vector<std::string> seen = events.entries();
  // Checked before the comparison, which would otherwise read past the end of a shorter list.
  ASSERT_GE(seen.size(), expected.size());
  EXPECT_EQ(expected, std::vector<std::string>(seen.begin(), seen.begin() + expected.size()));
  for (size_t i = expected.size(); i < seen.size(); ++i) EXPECT_EQ("progress", seen[i]);
  // Four entries are delivery steps: "a", "b" twice and "c". What remains must be progress calls,
  // so 8 entries mean 4 calls and 10 mean 6.
  EXPECT_EQ(static_cast<int>(seen.size()) - 4, gProgressCalls);
  std::lock_guard<std::mutex> lock(threadsMutex);
  ASSERT_EQ(4u, deliveringThreads.size());
  for (const std::thread::id& thread : deliveringThreads) {
    EXPECT_EQ(std::this_thread::get_id(), thread);
  }
}

// --- The audit text -------------------------------------------------------------

TEST_F(EngineTest, AuditListsEveryQueueInHandleOrderWithWaitingAndRunningRequests) {
  // Fixes where the numbering goes on, so that the next fresh handle is 2 and the expected text
  // can name "RPU: 2" outright.
  kep_testing::SetLastHandleValue(1);
  ASSERT_TRUE(Kep::startup(mPushes.callback(), nullptr));
  EXPECT_EQ("Results Waiting for Delivery: 0\n\n", Kep::audit());

  Kep_RequestQPolicyHandle two(0ul);  // takes no fresh number itself
  ASSERT_TRUE(Kep::addQueue(policyOf(kRequestQTypeFIFO), two));
  ASSERT_EQ(2u, two.toUInt32());

  // Queue 2 runs "busy" (which pushed one partial result) while two wait.
  Blocker busy("busy", newReceiver(), kep_test::pushesResult(false, "busy", nullptr));
  ASSERT_TRUE(busy.sendTo(two));
  // These two are sent without work, since they are there to be listed while the blocker holds the
  // worker. First-in first-out, "second" has to be listed before "third".
  const Kep_RequestID second = Kep::sendRequest(requestOf("second", newReceiver(), nullptr), two);
  const Kep_RequestID third = Kep::sendRequest(requestOf("third", newReceiver(), nullptr), two);
  // The default queue, made after queue 2, is listed first.
  Blocker zeroBusy("zero busy");
  // Sending to handle 0 creates the default queue. Being made later yet listed first shows that
  // the audit goes by handle and not by age.
  ASSERT_TRUE(zeroBusy.sendTo(kDefaultQueue));
  const Kep_RequestID zeroWaiting =
      Kep::sendRequest(requestOf("zero waiting", newReceiver(), nullptr), kDefaultQueue);

  const auto line = [](const Kep_RequestID& id, const std::string& name) {
    return "id: " + std::to_string(id.value()) + " name: " + name + "\n";
  };
  // The whole text is compared, blank lines included. The single waiting result is the partial one
  // that "busy" pushed. The identifiers are taken from the requests, as they differ from run to
  // run.
  const std::string expected =
      "RPU: 0\n"
      "============\n"
      "Pending Requests\n"
      "--------------------\n" +
      line(zeroWaiting, "zero waiting") +
      "\n"
      "Currently Processing\n"
      "--------------------\n" +
      line(zeroBusy.request()->getRequestID(), "zero busy") +
      "\n\n"
      "RPU: 2\n"
      "============\n"
      "Pending Requests\n"
      "--------------------\n" +
      line(second, "second") + line(third, "third") +
      "\n"
      "Currently Processing\n"
      "--------------------\n" +
      line(busy.request()->getRequestID(), "busy") +
      "\n\n"
      "Results Waiting for Delivery: 1\n"
      "\n";
  EXPECT_EQ(expected, Kep::audit());
}

// --- Shut-down ------------------------------------------------------------------

TEST_F(EngineTest, ShutdownCancelsTheRunningRequestAndWaitsForIt) {
  TempPath log("shutdown_running");
  ASSERT_TRUE(Kep::startup(mPushes.callback(), log.c_str()));
  // Opened by the long request once it runs. The second request is sent after that, so it cannot
  // take the only worker first.
  Gate started;
  std::atomic<bool> sawCancel(false);
  std::atomic<bool> returned(false);
  const ReceiverSP receiver = newReceiver();
  // Runs until the engine cancels it, as a long request that watches its
  // flag would.
  const Kep_RequestID id =
      Kep::sendRequest(requestOf("long", receiver,
                                 [&](FunctionRequest& self, boost::shared_ptr<Kep_ResultQ>) {
                                   started.open();
                                   // The wait has a limit, so if no cancellation came the request
                                   // would still end, with sawCancel false, and the test would
                                   // fail instead of hanging.
                                   sawCancel = waitUntil([&] { return self.isCanceled(); });
                                   returned = true;
                                 }),
                       kDefaultQueue);
  std::atomic<int> processed(0);
  const ReceiverSP waitingReceiver = newReceiver();
  ASSERT_TRUE(started.wait());
  Kep::sendRequest(
      requestOf("waiting", waitingReceiver,
                [&processed](FunctionRequest&, boost::shared_ptr<Kep_ResultQ>) { ++processed; }),
      kDefaultQueue);

  Kep::shutdown();
  EXPECT_TRUE(returned.load()) << "shutdown returned while the request still ran";
  EXPECT_TRUE(sawCancel.load());
  EXPECT_EQ(0, processed.load());
  // Shutdown treats the two requests differently: the running one is canceled and waited for, the
  // waiting one is released without running and without an answer to its receiver.
  EXPECT_FALSE(waitingReceiver->isFinished());
  EXPECT_EQ(0, mPushes.count()) << "the waiting request was answered";

  const std::vector<std::string> messages = messagesOf(log.path());
  const int finished = indexOf(messages, rpuLine(id, "long", "finished processing"));
  EXPECT_NE(-1, finished);
  // The closing line is the last one, so no worker logs anything after it. The request's own final
  // line must already be in the log.
  EXPECT_EQ(static_cast<int>(messages.size()) - 1, indexOf(messages, "KEP log ENDED"));
}

// A host that returns from main without shutting the engine down: requests
// still run and wait, results wait undelivered. The process must still end
// normally. Runs in a child process, bounded by kWaitLimit.

// --- Host code that ends the engine from inside it ---------------------------

// A result whose delivery step shuts the whole engine down, and with
// `restart` starts a fresh one.
class ShutdownResult : public Kep_Result {
 public:
  // The result is final, so its receiver is finished by this one delivery, even though the engine
  // has ended in the meantime.
  explicit ShutdownResult(ReceiverSP receiver, bool restart = false)
      : Kep_Result(receiver, true), mRestart(restart) {}
  bool deliverNext() override {
    // Runs inside Kep::deliverNext, so the engine is taken down while one of its own calls is
    // still in progress.
    Kep::shutdown();
    // The fresh engine is started with no callback and no log, so its pushes are not counted
    // anywhere.
    if (mRestart) Kep::startup(boost::shared_ptr<boost::function<void()> >(), nullptr);
    return false;
  }

 private:
  bool mRestart;
};

TEST_F(EngineTest, DeliveryStepMayShutTheEngineDown) {
  ASSERT_TRUE(Kep::startup(mPushes.callback(), nullptr));
  const ReceiverSP receiver = boost::make_shared<Kep_ResultsCB>();
  ASSERT_TRUE(Kep::sendRequest(
                  requestOf("ender", receiver,
                            [](FunctionRequest& self, boost::shared_ptr<Kep_ResultQ> resultQ) {
                              resultQ->Push(boost::make_shared<ShutdownResult>(self.resultsCB()));
                            }),
                  kDefaultQueue)
                  .isValid());
  ASSERT_TRUE(mPushes.waitFor(1));
  EXPECT_FALSE(Kep::deliverNext(Kep_RequestID()));
  EXPECT_FALSE(Kep::isInitialized());
  // The delivering call still finishes its bookkeeping on the receiver after the engine has gone.
  EXPECT_TRUE(receiver->isFinished());
}

// The step that shuts down runs while further results wait behind it, which
// the shutdown releases; with a restart the delivering call returns into a
// fresh engine. Either way the call in progress finishes on the old engine.
TEST_F(EngineTest, DeliveryStepMayShutDownWithResultsWaitingAndStartAgain) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restart" : "shutdown only");
    ASSERT_TRUE(Kep::startup(mPushes.callback(), nullptr));
    const ReceiverSP receiver = boost::make_shared<Kep_ResultsCB>();
    const ReceiverSP behind = boost::make_shared<Kep_ResultsCB>();
    ASSERT_TRUE(
        Kep::sendRequest(
            requestOf(
                "ender", receiver,
                [restart, behind](FunctionRequest& self, boost::shared_ptr<Kep_ResultQ> resultQ) {
                  resultQ->Push(boost::make_shared<ShutdownResult>(self.resultsCB(), restart));
                  // Belongs to a different receiver, so whether that one is finished tells if this
                  // result was delivered or merely released.
                  resultQ->Push(boost::make_shared<Kep_CanceledResult>(behind));
                }),
            kDefaultQueue)
            .isValid());
    // The counter carries over from the first round: two pushes there and two more here make 4.
    // The request of the restarted engine adds none, because that engine has no callback.
    ASSERT_TRUE(mPushes.waitFor(restart ? 4 : 2));
    // Its answer speaks of the queue it delivered from, released meanwhile.
    Kep::deliverNext(Kep_RequestID());
    EXPECT_TRUE(receiver->isFinished());
    EXPECT_FALSE(behind->isFinished());
    EXPECT_EQ(restart, Kep::isReady());
    if (restart) {
      const ReceiverSP fresh = boost::make_shared<Kep_ResultsCB>();
      ASSERT_TRUE(Kep::sendRequest(requestOf("fresh", fresh, pushesFinal(&mDeliveries, "fresh")), 0)
                      .isValid());
      // Asks the engine itself, since the restarted one does not notify mPushes.
      ASSERT_TRUE(waitUntil([] { return Kep::resultsAvailable(); }));
      deliverAll();
      EXPECT_TRUE(fresh->isFinished());
    }
    // Ends the round's engine, so that the next round's startup is not refused.
    Kep::shutdown();
  }
}

// A request whose destructor, run on its worker after process, removes the
// queue it ran on: the worker must not touch its unit afterwards.
class QueueRemovingRequest : public Kep_Request {
 public:
  QueueRemovingRequest(ReceiverSP receiver, const Kep_RequestQPolicyHandle& queue, Gate* removed)
      : Kep_Request("remover", receiver), mQueue(queue), mRemoved(removed) {}
  // Runs on whichever thread drops the last reference. The test below keeps none of its own, so
  // that is the worker, once process has returned.
  ~QueueRemovingRequest() override {
    // The gate opens only if the removal succeeded, so the test's wait also proves the answer.
    if (Kep::removeQueue(mQueue)) mRemoved->open();
  }
  void process(boost::shared_ptr<Kep_ResultQ>) override {}

 private:
  Kep_RequestQPolicyHandle mQueue;
  // Not owned: the gate has to outlive the request.
  Gate* mRemoved;
};

TEST_F(EngineTest, RequestDestructorMayRemoveItsOwnQueue) {
  Kep_RequestQPolicyHandle queue(0ul);
  ASSERT_TRUE(startWithFifoQueue(queue, 2));
  Gate removed;
  // The request is passed straight in without a variable of its own. A reference kept here would
  // move the destructor to the test's thread.
  ASSERT_TRUE(Kep::sendRequest(boost::make_shared<QueueRemovingRequest>(
                                   boost::make_shared<Kep_ResultsCB>(), queue, &removed),
                               queue)
                  .isValid());
  ASSERT_TRUE(removed.wait());
  EXPECT_FALSE(Kep::getQueuePolicy(queue));
  // The engine serves on through its other queues.
  const ReceiverSP receiver = boost::make_shared<Kep_ResultsCB>();
  ASSERT_TRUE(Kep::sendRequest(requestOf("after", receiver, pushesFinal(&mDeliveries, "after")), 0)
                  .isValid());
  // The removing request pushed nothing, so the first push counted is the one from "after".
  ASSERT_TRUE(mPushes.waitFor(1));
  deliverAll();
  EXPECT_EQ(std::vector<std::string>{"after"}, mDeliveries.entries());
}

}  // namespace
