// Faults injected into a running engine, and what it keeps afterwards:
// exceptions thrown by host code (a request's process, its canceled answer and
// identifier, a result's delivery step and identifier, the results-available
// callback, the hooks of a blocking wait), worker threads that cannot be
// created, memory that runs out in the middle of a call, log files that cannot
// be written, a host that leaves main without shutting the engine down, and a
// thousand start-up and shut-down cycles with work in flight.
//
// Most faults are rows of one table. For every row the engine must go on
// serving: a request sent after the fault is processed and delivered, and the
// results that were waiting before the fault are delivered, in order.
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <stdint.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "kep/kep.h"
#include "processing/thread_safe_request_queue.h"
#include "test_support.h"
#include "threads/thread_test_seam.h"

// --- Memory that runs out on request ----------------------------------------
//
// Every operator new of the test binary goes through here and on to malloc, so
// the sanitizers still see each allocation. While a thread has armed the
// failure, its allocations are counted and the chosen one throws
// std::bad_alloc. The state is per thread: worker threads never fail.

namespace {

thread_local bool tFailureArmed = false;
thread_local long tAllocationsSeen = 0;
thread_local long tFailingAllocation = 0;
thread_local bool tFailureInjected = false;

void* allocate(std::size_t size) {
  if (tFailureArmed && ++tAllocationsSeen == tFailingAllocation) {
    tFailureInjected = true;
    throw std::bad_alloc();
  }
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

void* allocateNoThrow(std::size_t size) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocateNoThrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocateNoThrow(size);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

namespace {

using kep_test::Blocker;
using kep_test::childEndsWithStatusZero;
using kep_test::CountDown;
using kep_test::DeliveryLog;
using kep_test::fifoPolicy;
using kep_test::FunctionRequest;
using kep_test::Gate;
using kep_test::kWaitLimit;
using kep_test::messageOf;
using kep_test::PushCounter;
using kep_test::pushesResult;
using kep_test::readLines;
using kep_test::RecordingResult;
using kep_test::runBounded;
using kep_test::TempPath;
using kep_test::threadCount;
using kep_test::waitUntil;

typedef boost::shared_ptr<Kep_ResultsCB> ReceiverSP;
typedef boost::shared_ptr<Kep_Request> RequestSP;
typedef boost::shared_ptr<Kep_Result> ResultSP;
typedef boost::shared_ptr<boost::function<void()> > CallbackSP;

const Kep_RequestQPolicyHandle kDefaultQueue(0ul);
const Kep_RequestID kOldest(Kep_RequestID::Null);

// Runs `call` with the `n`th operator new of this thread failing, and answers
// whether the call got that far.
template <typename Call>
bool withNthAllocationFailing(long n, Call call) {
  tAllocationsSeen = 0;
  tFailingAllocation = n;
  tFailureInjected = false;
  tFailureArmed = true;
  try {
    call();
  } catch (...) {
    tFailureArmed = false;
    throw;
  }
  tFailureArmed = false;
  return tFailureInjected;
}

ReceiverSP newReceiver() { return boost::make_shared<Kep_ResultsCB>(); }

RequestSP requestOf(const std::string& name, ReceiverSP receiver, FunctionRequest::Work work) {
  return boost::make_shared<FunctionRequest>(name, receiver, std::move(work));
}

// A request that pushes one result per tag, the last one final.
RequestSP pushing(const std::string& name, const std::vector<std::string>& tags, DeliveryLog* log,
                  ReceiverSP receiver = newReceiver()) {
  return requestOf(name, receiver,
                   [tags, log](FunctionRequest& self, boost::shared_ptr<Kep_ResultQ> resultQ) {
                     for (size_t i = 0; i < tags.size(); ++i) {
                       resultQ->Push(boost::make_shared<RecordingResult>(
                           self.resultsCB(), i + 1 == tags.size(), tags[i], log));
                     }
                   });
}

// Both workers of a two-worker queue held by "busy-1" and "busy-2", which
// deliver their names once released.
struct BothWorkersHeld {
  explicit BothWorkersHeld(DeliveryLog* log)
      : first("busy-1", newReceiver(), nullptr, pushesResult(true, "busy-1", log)),
        second("busy-2", newReceiver(), nullptr, pushesResult(true, "busy-2", log)) {}

  // Sends both to `queue`; answers whether each started on a worker.
  bool occupy(const Kep_RequestQPolicyHandle& queue) {
    return first.sendTo(queue) && second.sendTo(queue);
  }

  Blocker first;
  Blocker second;
};

// The request names the audit lists under `section` ("Pending Requests" or
// "Currently Processing"), over every queue, in the audit's order.
std::vector<std::string> auditedNames(const std::string& section) {
  std::vector<std::string> names;
  std::istringstream text(Kep::audit());
  std::string current;
  for (std::string line; std::getline(text, line);) {
    if (line == "Pending Requests" || line == "Currently Processing") {
      current = line;
    } else if (line.rfind("RPU: ", 0) == 0 || line.rfind("Results Waiting", 0) == 0) {
      current.clear();
    } else if (current == section && line.rfind("id: ", 0) == 0) {
      const size_t name = line.find(" name: ");
      if (name != std::string::npos) names.push_back(line.substr(name + 7));
    }
  }
  return names;
}

bool listedUnder(const std::string& section, const std::string& name) {
  const std::vector<std::string> names = auditedNames(section);
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool contains(const std::vector<std::string>& entries, const std::string& entry) {
  return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

// Delivers until nothing waits.
void deliverAll() {
  for (int step = 0; step < 100000 && Kep::deliverNext(kOldest); ++step) {
  }
}

// --- Request and result classes that fail on purpose -----------------------

// Answers a cancellation before it ran with an exception instead of a result.
class CanceledAnswerFails : public FunctionRequest {
 public:
  CanceledAnswerFails(const std::string& name, ReceiverSP receiver, Work work,
                      std::shared_ptr<Gate> asked)
      : FunctionRequest(name, receiver, std::move(work)), mAsked(std::move(asked)) {}

 protected:
  ResultSP makeCanceledResult() override {
    mAsked->open();
    throw std::runtime_error("no canceled answer");
  }

 private:
  std::shared_ptr<Gate> mAsked;
};

// A request that cannot tell its identifier.
class IdentifierFails : public FunctionRequest {
 public:
  using FunctionRequest::FunctionRequest;
  Kep_RequestID getRequestID() const override {
    throw std::runtime_error("no identifier for this request");
  }
};

// A result whose delivery step throws while `failing` is set.
class DeliveryFails : public RecordingResult {
 public:
  DeliveryFails(ReceiverSP receiver, bool finalResult, const std::string& tag, DeliveryLog* log,
                std::shared_ptr<std::atomic<bool> > failing)
      : RecordingResult(receiver, finalResult, tag, log), mFailing(std::move(failing)) {}
  bool deliverNext() override {
    if (mFailing->load()) throw std::runtime_error("delivery failed");
    return RecordingResult::deliverNext();
  }

 private:
  std::shared_ptr<std::atomic<bool> > mFailing;
};

// A result that cannot tell its identifier while `failing` is set.
class ResultIdentifierFails : public RecordingResult {
 public:
  ResultIdentifierFails(ReceiverSP receiver, bool finalResult, const std::string& tag,
                        DeliveryLog* log, std::shared_ptr<std::atomic<bool> > failing)
      : RecordingResult(receiver, finalResult, tag, log), mFailing(std::move(failing)) {}
  Kep_RequestID getRequestID() const override {
    if (mFailing->load()) throw std::runtime_error("no identifier for this result");
    return RecordingResult::getRequestID();
  }

 private:
  std::shared_ptr<std::atomic<bool> > mFailing;
};

// A receiver that a host thread waits on, with a hook that throws.
class HookFailsReceiver : public Kep_ResultsCB, public Kep_Blocking {
 public:
  enum Hook { kContinueWaiting, kWaitInProgress };
  explicit HookFailsReceiver(Hook hook) : mHook(hook) {}

  bool waitForResults(long timeoutMilliseconds) override {
    return waitForCompletion(getRequestID(), timeoutMilliseconds);
  }
  bool continueWaiting() override {
    if (mHook == kContinueWaiting) throw std::runtime_error("continueWaiting failed");
    return false;
  }
  void waitInProgressCallback() override {
    if (mHook == kWaitInProgress) throw std::runtime_error("waitInProgressCallback failed");
  }

 private:
  Hook mHook;
};

// --- The table of faults -----------------------------------------------------

enum class LogKind {
  kFile,              // a log file in a fresh directory
  kMissingDirectory,  // a name in a directory that does not exist
  kRemovedDirectory,  // a file whose directory the row removes while running
  kFileSizeLimit,     // a file that cannot grow past a few lines
  kFullDevice,        // a device node on which every write fails: disk full
};

enum class CallbackKind {
  kCounting,       // counts pushes; throws once when a row asks
  kEmptyFunction,  // a callback pointer holding an empty boost::function
};

// The limit of the log that cannot grow: the first two lines fit, little more.
constexpr rlim_t kLogSizeLimit = 200;

class FaultInjectionTest;

struct FaultRow {
  const char* name;
  LogKind log;
  CallbackKind callback;
  void (FaultInjectionTest::*inject)();
};

void PrintTo(const FaultRow& row, std::ostream* out) { *out << row.name; }

class FaultInjectionTest : public ::testing::TestWithParam<FaultRow> {
 public:
  // The rows' faults. Each appends to mExpected the tags of the results its
  // own requests deliver, in delivery order.
  void processThrows();
  void canceledAnswerThrows();
  void resultDeliveryThrows();
  void requestIdentifierThrows();
  void resultIdentifierThrows();
  void callbackThrows();
  void callbackHoldsEmptyFunction();
  void continueWaitingThrows();
  void waitInProgressCallbackThrows();
  void someThreadCreationsFail();
  void allThreadCreationsFail();
  void poolSizesWithoutAThreadAreRefused();
  void lastWorkerOfAQueueEnds();
  void memoryRunsOutInSendRequest();
  void memoryRunsOutInPush();
  void memoryRunsOutInCancel();
  void logCannotBeCreated();
  void logDirectoryRemovedWhileRunning();
  void logCannotGrow();
  void logDeviceIsFull();

 protected:
  void SetUp() override {
    const FaultRow& row = GetParam();
    prepareLog(row.log);
    if (IsSkipped() || HasFatalFailure()) return;
    const CallbackSP callback = row.callback == CallbackKind::kEmptyFunction
                                    ? boost::make_shared<boost::function<void()> >()
                                    : mPushes.callback();
    ASSERT_TRUE(Kep::startup(callback, mLogPath.c_str()));
    ASSERT_TRUE(Kep::addQueue(fifoPolicy(2), mQueue));
    grabResultQueue();
    if (HasFatalFailure()) return;

    // Results waiting before the fault, pushed from this thread.
    mBeforeReceiver = newReceiver();
    const std::vector<std::string> tags = {"before-1", "before-2", "before-3"};
    for (size_t i = 0; i < tags.size(); ++i) {
      const ResultSP result = boost::make_shared<RecordingResult>(
          mBeforeReceiver, i + 1 == tags.size(), tags[i], &mDeliveries);
      if (row.callback == CallbackKind::kEmptyFunction) {
        EXPECT_THROW(mResultQ->Push(result), boost::bad_function_call);
      } else {
        mResultQ->Push(result);
      }
    }
    ASSERT_EQ(3, mResultQ->GetSize());
  }

  void TearDown() override {
    mResultQ.reset();
    runBounded([] { Kep::shutdown(); }, "Kep::shutdown");
    kep_testing::SetThreadCreateFailure(nullptr);
    if (mLimitedFileSize) {
      setrlimit(RLIMIT_FSIZE, &mSavedFileSizeLimit);
      signal(SIGXFSZ, mSavedFileSizeHandler);
    }
    if (!mLogPath.empty()) unlink(mLogPath.c_str());
    if (!mDirectory.empty()) rmdir(mDirectory.c_str());
  }

  void prepareLog(LogKind kind) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kep_fault_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(&pattern[0]));
    mDirectory = pattern;
    switch (kind) {
      case LogKind::kFile:
      case LogKind::kRemovedDirectory:
        mLogPath = mDirectory + "/kep.log";
        break;
      case LogKind::kMissingDirectory:
        mLogPath = mDirectory + "/missing/kep.log";
        break;
      case LogKind::kFileSizeLimit: {
        mLogPath = mDirectory + "/kep.log";
        // Writes past the limit fail (EFBIG) instead of raising SIGXFSZ.
        mSavedFileSizeHandler = signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &mSavedFileSizeLimit));
        struct rlimit limited = mSavedFileSizeLimit;
        limited.rlim_cur = kLogSizeLimit;
        ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limited));
        mLimitedFileSize = true;
        break;
      }
      case LogKind::kFullDevice:
        // The node of the full device (/dev/full), made here so that nothing
        // the test does can touch the system's own.
        mLogPath = mDirectory + "/full";
        if (mknod(mLogPath.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) {
          mLogPath.clear();
          GTEST_SKIP() << "cannot make a device node here";
        }
        break;
    }
  }

  // The engine's result queue, as a request sees it.
  void grabResultQueue() {
    auto queue = std::make_shared<std::promise<boost::shared_ptr<Kep_ResultQ> > >();
    std::future<boost::shared_ptr<Kep_ResultQ> > grabbed = queue->get_future();
    ASSERT_TRUE(Kep::sendRequest(
                    requestOf("grab", newReceiver(),
                              [queue](FunctionRequest&, boost::shared_ptr<Kep_ResultQ> resultQ) {
                                queue->set_value(resultQ);
                              }),
                    mQueue)
                    .isValid());
    ASSERT_EQ(std::future_status::ready, grabbed.wait_for(kWaitLimit));
    mResultQ = grabbed.get();
    ASSERT_TRUE(mResultQ);
  }

  // Delivers the oldest results until the one tagged `tag` has been delivered.
  bool deliverUntil(const std::string& tag) {
    return waitUntil([&] {
      Kep::deliverNext(kOldest);
      return contains(mDeliveries.entries(), tag);
    });
  }

  bool deliverBefore() { return deliverUntil("before-3"); }

  // Sends a request that pushes a FailingResult tagged `tag`, failing while
  // `failing` is set, and a final "behind" result; then checks that neither
  // is delivered while it fails, asked for by age or by `receiver`'s
  // identifier, and that both stay queued.
  template <typename FailingResult>
  void expectFailingResultHoldsItsPlace(const std::string& request, const std::string& tag,
                                        const std::shared_ptr<std::atomic<bool> >& failing,
                                        const ReceiverSP& receiver) {
    const int pushed = mPushes.count();
    ASSERT_TRUE(
        Kep::sendRequest(requestOf(request, receiver,
                                   [this, tag, failing](FunctionRequest& self,
                                                        boost::shared_ptr<Kep_ResultQ> resultQ) {
                                     resultQ->Push(boost::make_shared<FailingResult>(
                                         self.resultsCB(), false, tag, &mDeliveries, failing));
                                     resultQ->Push(boost::make_shared<RecordingResult>(
                                         self.resultsCB(), true, "behind", &mDeliveries));
                                   }),
                         mQueue)
            .isValid());
    ASSERT_TRUE(mPushes.waitFor(pushed + 2));
    ASSERT_TRUE(deliverBefore());
    ASSERT_EQ(2, mResultQ->GetSize());
    for (const Kep_RequestID& id : {kOldest, receiver->getRequestID(), kOldest}) {
      EXPECT_FALSE(Kep::deliverNext(id)) << "asked for " << id.value();
      EXPECT_EQ(2, mResultQ->GetSize());
    }
    EXPECT_FALSE(receiver->isFinished());
  }

  // `handle`'s pool is down to one worker: while that worker runs one
  // request, the next one waits; then both are served in turn.
  void expectOneWorkerServes(const Kep_RequestQPolicyHandle& handle, const std::string& stem) {
    const std::string held = stem + "-held";
    const std::string next = stem + "-next";
    Blocker blocker(held, newReceiver(), nullptr, pushesResult(true, held, &mDeliveries));
    ASSERT_TRUE(blocker.sendTo(handle));
    ASSERT_TRUE(Kep::sendRequest(pushing(next, {next}, &mDeliveries), handle).isValid());
    EXPECT_TRUE(listedUnder("Pending Requests", next)) << "a second worker took it";
    blocker.release();
    ASSERT_TRUE(deliverUntil(next));
    mExpected.push_back(held);
    mExpected.push_back(next);
  }

  // Some work while the log is broken: host lines and one request.
  void workWhileLogging(const std::string& tag) {
    for (int i = 0; i < 20; ++i) Kep::log("a host line that the log may not take");
    ASSERT_TRUE(Kep::sendRequest(pushing(tag, {tag}, &mDeliveries), mQueue).isValid());
    ASSERT_TRUE(deliverUntil(tag));
    mExpected.push_back(tag);
  }

  PushCounter mPushes;
  DeliveryLog mDeliveries;
  boost::shared_ptr<Kep_ResultQ> mResultQ;
  Kep_RequestQPolicyHandle mQueue{0ul};
  ReceiverSP mBeforeReceiver;
  std::vector<std::string> mExpected;
  bool mEndsIdle = true;
  std::string mDirectory;
  std::string mLogPath;
  bool mLimitedFileSize = false;
  struct rlimit mSavedFileSizeLimit {};
  void (*mSavedFileSizeHandler)(int) = SIG_DFL;
};

TEST_P(FaultInjectionTest, EngineServesAfterTheFaultAndKeepsWhatWasWaiting) {
  (this->*GetParam().inject)();
  if (HasFatalFailure() || IsSkipped()) return;

  // A fresh request after the fault is processed and delivered.
  const Kep_RequestID after = Kep::sendRequest(pushing("after", {"after"}, &mDeliveries), mQueue);
  ASSERT_TRUE(after.isValid());
  ASSERT_TRUE(deliverUntil("after"));
  deliverAll();
  if (mEndsIdle) {
    EXPECT_TRUE(waitUntil([] {
      deliverAll();
      return Kep::isIdle();
    }));
  }

  std::vector<std::string> before;
  std::vector<std::string> own;
  int afterCount = 0;
  for (const std::string& tag : mDeliveries.entries()) {
    if (tag.rfind("before-", 0) == 0) {
      before.push_back(tag);
    } else if (tag == "after") {
      ++afterCount;
    } else {
      own.push_back(tag);
    }
  }
  EXPECT_EQ((std::vector<std::string>{"before-1", "before-2", "before-3"}), before);
  EXPECT_TRUE(mBeforeReceiver->isFinished());
  EXPECT_EQ(1, afterCount);
  EXPECT_EQ(mExpected, own);
}

// A request whose process throws ends its worker; the pool of two serves on
// with the other, and what the request pushed before it threw is delivered.
void FaultInjectionTest::processThrows() {
  auto threw = std::make_shared<Gate>();
  ASSERT_TRUE(
      Kep::sendRequest(
          requestOf("thrower", newReceiver(),
                    [this, threw](FunctionRequest& self, boost::shared_ptr<Kep_ResultQ> resultQ) {
                      resultQ->Push(boost::make_shared<RecordingResult>(
                          self.resultsCB(), false, "thrower-partial", &mDeliveries));
                      threw->open();
                      throw std::runtime_error("process failed");
                    }),
          mQueue)
          .isValid());
  ASSERT_TRUE(threw->wait());
  mExpected.push_back("thrower-partial");
  ASSERT_TRUE(waitUntil([] { return !listedUnder("Currently Processing", "thrower"); }));
  expectOneWorkerServes(mQueue, "survivor");
}

// A request canceled while it waits whose canceled answer throws: the worker
// that takes it ends, nothing is delivered for it, the other worker serves on.
void FaultInjectionTest::canceledAnswerThrows() {
  BothWorkersHeld busy(&mDeliveries);
  ASSERT_TRUE(busy.occupy(mQueue));

  auto asked = std::make_shared<Gate>();
  std::atomic<bool> ran(false);
  const ReceiverSP receiver = newReceiver();
  const RequestSP canceled = boost::make_shared<CanceledAnswerFails>(
      "canceled", receiver,
      [&ran](FunctionRequest&, boost::shared_ptr<Kep_ResultQ>) { ran.store(true); }, asked);
  const Kep_RequestID id = Kep::sendRequest(canceled, mQueue);
  ASSERT_TRUE(id.isValid());
  ASSERT_TRUE(Kep::cancelRequest(id));

  busy.first.release();
  ASSERT_TRUE(asked->wait());
  ASSERT_TRUE(waitUntil([] { return !listedUnder("Pending Requests", "canceled"); }));
  busy.second.release();
  ASSERT_TRUE(deliverUntil("busy-2"));
  mExpected = {"busy-1", "busy-2"};
  EXPECT_FALSE(ran.load());
  EXPECT_FALSE(receiver->isFinished()) << "something was delivered for the canceled request";
  expectOneWorkerServes(mQueue, "survivor");
}

// A result whose delivery step throws: Kep::deliverNext answers false, the
// result keeps its place ahead of the one behind it, and once it stops
// throwing the next call delivers it.
void FaultInjectionTest::resultDeliveryThrows() {
  auto failing = std::make_shared<std::atomic<bool> >(true);
  const ReceiverSP receiver = newReceiver();
  ASSERT_NO_FATAL_FAILURE(
      expectFailingResultHoldsItsPlace<DeliveryFails>("flaky", "flaky", failing, receiver));
  EXPECT_FALSE(contains(mDeliveries.entries(), "behind")) << "delivered past the failing result";

  failing->store(false);
  EXPECT_TRUE(Kep::deliverNext(kOldest));
  EXPECT_EQ("flaky", mDeliveries.entries().back());
  EXPECT_EQ(1, mResultQ->GetSize());
  EXPECT_TRUE(receiver->isFinished());
  mExpected = {"flaky", "behind"};
}

// A request that cannot tell its identifier is refused with Error and never
// queued, on a registered queue and on the default queue alike.
void FaultInjectionTest::requestIdentifierThrows() {
  std::atomic<bool> ran(false);
  const RequestSP idless = boost::make_shared<IdentifierFails>(
      "idless", newReceiver(),
      [&ran](FunctionRequest&, boost::shared_ptr<Kep_ResultQ>) { ran.store(true); });
  EXPECT_EQ(-1, Kep::sendRequest(idless, mQueue).value());
  EXPECT_EQ(-1, Kep::sendRequest(idless, kDefaultQueue).value());
  EXPECT_EQ(1, idless.use_count()) << "the engine kept the refused request";
  EXPECT_TRUE(auditedNames("Pending Requests").empty());
  EXPECT_FALSE(ran.load());
  // The default queue that the second send made serves as usual.
  ASSERT_TRUE(
      Kep::sendRequest(pushing("default", {"default"}, &mDeliveries), kDefaultQueue).isValid());
  ASSERT_TRUE(deliverUntil("default"));
  mExpected = {"default"};
}

// A result that cannot tell its identifier at delivery: the step answers
// false and leaves it, and the result behind it, where they are; once it
// answers again both are delivered in order.
void FaultInjectionTest::resultIdentifierThrows() {
  auto failing = std::make_shared<std::atomic<bool> >(true);
  const ReceiverSP receiver = newReceiver();
  // By age, and by the identifier of the result behind it: both must pass it.
  ASSERT_NO_FATAL_FAILURE(expectFailingResultHoldsItsPlace<ResultIdentifierFails>(
      "idless-result", "idless", failing, receiver));

  failing->store(false);
  EXPECT_TRUE(Kep::deliverNext(kOldest));
  EXPECT_EQ(1, mResultQ->GetSize());
  mExpected = {"idless", "behind"};
}

// The results-available callback throws: the result it announced stays
// queued, the pushing worker ends, the other worker serves on.
void FaultInjectionTest::callbackThrows() {
  mPushes.throwOnNextPush();
  ASSERT_TRUE(
      Kep::sendRequest(pushing("announced", {"announced-1", "announced-2"}, &mDeliveries), mQueue)
          .isValid());
  ASSERT_TRUE(mPushes.waitThrown());
  ASSERT_TRUE(waitUntil([] { return !listedUnder("Currently Processing", "announced"); }));
  EXPECT_EQ(4, mResultQ->GetSize()) << "the announced result is not queued";
  mExpected = {"announced-1"};  // the request ended with its first push
  expectOneWorkerServes(mQueue, "survivor");
}

// A callback pointer holding an empty function: every push queues its result
// and then fails its pusher, so each pushing worker ends; the results that
// made it are delivered. The fresh request uses the pool's last worker.
void FaultInjectionTest::callbackHoldsEmptyFunction() {
  ASSERT_TRUE(Kep::sendRequest(
                  pushing("unannounced", {"unannounced-1", "unannounced-2"}, &mDeliveries), mQueue)
                  .isValid());
  ASSERT_TRUE(waitUntil([this] { return mResultQ->GetSize() == 4; }));
  ASSERT_TRUE(waitUntil([] { return !listedUnder("Currently Processing", "unannounced"); }));
  EXPECT_EQ(4, mResultQ->GetSize());
  mExpected = {"unannounced-1"};
}

// The hooks of a blocking wait throw: the exception reaches the caller of
// waitForCompletion with both flags set, and the request's result is
// delivered all the same.
void blockingHookThrows(HookFailsReceiver::Hook hook, long timeout, DeliveryLog* log,
                        const Kep_RequestQPolicyHandle& queue) {
  const boost::shared_ptr<HookFailsReceiver> receiver = boost::make_shared<HookFailsReceiver>(hook);
  const Kep_RequestID id =
      Kep::sendRequest(pushing("waited-for", {"waited-for"}, log, receiver), queue);
  ASSERT_TRUE(id.isValid());
  EXPECT_THROW(receiver->waitForResults(timeout), std::runtime_error);
  EXPECT_TRUE(receiver->getBlockingFinished());
  EXPECT_TRUE(receiver->getTimedOut());
}

void FaultInjectionTest::continueWaitingThrows() {
  // With no time to wait, the first cycle asks continueWaiting.
  blockingHookThrows(HookFailsReceiver::kContinueWaiting, 0, &mDeliveries, mQueue);
  mExpected = {"waited-for"};
}

void FaultInjectionTest::waitInProgressCallbackThrows() {
  // With time to spare, the first cycle calls waitInProgressCallback.
  blockingHookThrows(HookFailsReceiver::kWaitInProgress, 60000, &mDeliveries, mQueue);
  mExpected = {"waited-for"};
}

// Two of three worker threads cannot be created: the queue serves with the
// one it has and still becomes idle.
void FaultInjectionTest::someThreadCreationsFail() {
  int slot = 0;
  kep_testing::SetThreadCreateFailure([&slot] {
    const int current = slot++;
    return current == 0 || current == 2;
  });
  Kep_RequestQPolicyHandle partial(0ul);
  const bool added = Kep::addQueue(fifoPolicy(3), partial);
  kep_testing::SetThreadCreateFailure(nullptr);
  ASSERT_TRUE(added);
  EXPECT_EQ(3, slot);
  expectOneWorkerServes(partial, "partial");
}

// No worker thread can be created: the queue is refused, its handle names
// nothing, and the default queue cannot be made either. Nothing waits, so
// the engine stays idle.
void FaultInjectionTest::allThreadCreationsFail() {
  ASSERT_TRUE(deliverBefore());
  ASSERT_TRUE(waitUntil([] { return Kep::isIdle(); }));
  kep_testing::SetThreadCreateFailure([] { return true; });
  Kep_RequestQPolicyHandle workerless(0ul);
  EXPECT_FALSE(Kep::addQueue(fifoPolicy(2), workerless));
  EXPECT_EQ(Kep_RequestID::Error,
            Kep::sendRequest(pushing("to-default", {"to-default"}, &mDeliveries),
                             Kep_RequestQPolicyHandle(0ul))
                .value());
  kep_testing::SetThreadCreateFailure(nullptr);
  EXPECT_EQ(Kep_RequestID::Error,
            Kep::sendRequest(pushing("stranded", {"stranded"}, &mDeliveries), workerless).value());
  EXPECT_TRUE(Kep::isIdle());
}

// Pool sizes that give no thread (0, and 2^32, which wraps to 0) are refused
// the same way.
void FaultInjectionTest::poolSizesWithoutAThreadAreRefused() {
  for (const unsigned long poolSize : {0ul, 4294967296ul}) {
    SCOPED_TRACE(poolSize);
    Kep_RequestQPolicyHandle workerless(0ul);
    EXPECT_FALSE(Kep::addQueue(fifoPolicy(poolSize), workerless));
    EXPECT_EQ(
        Kep_RequestID::Error,
        Kep::sendRequest(pushing("stranded", {"stranded"}, &mDeliveries), workerless).value());
  }
}

// The only worker of a queue ends because its request throws while two
// requests wait: both are answered by their canceled results, which are
// delivered, and the queue takes nothing more. waitUntilIdle returns.
void FaultInjectionTest::lastWorkerOfAQueueEnds() {
  Kep_RequestQPolicyHandle single(0ul);
  ASSERT_TRUE(Kep::addQueue(fifoPolicy(1), single));
  Blocker thrower("thrower", newReceiver(), nullptr,
                  [](FunctionRequest&, boost::shared_ptr<Kep_ResultQ>) {
                    throw std::runtime_error("process failed");
                  });
  ASSERT_TRUE(thrower.sendTo(single));
  const ReceiverSP first = newReceiver();
  const ReceiverSP second = newReceiver();
  ASSERT_TRUE(
      Kep::sendRequest(pushing("waiting-1", {"waiting-1"}, &mDeliveries, first), single).isValid());
  ASSERT_TRUE(Kep::sendRequest(pushing("waiting-2", {"waiting-2"}, &mDeliveries, second), single)
                  .isValid());
  thrower.release();
  runBounded([] { Kep::waitUntilIdle(nullptr); }, "Kep::waitUntilIdle");
  EXPECT_TRUE(first->isFinished());
  EXPECT_TRUE(second->isFinished());
  EXPECT_EQ(Kep_RequestID::Error,
            Kep::sendRequest(pushing("stranded", {"stranded"}, &mDeliveries), single).value());
}

// Kep::sendRequest that makes the default queue, with each of its allocations
// failing in turn: it answers Error or the request's identifier, the requests
// and results already queued stay as they were, and the default queue serves
// the next request.
void FaultInjectionTest::memoryRunsOutInSendRequest() {
  BothWorkersHeld busy(&mDeliveries);
  ASSERT_TRUE(busy.occupy(mQueue));
  for (const char* name : {"queued-1", "queued-2"}) {
    ASSERT_TRUE(Kep::sendRequest(pushing(name, {name}, &mDeliveries), mQueue).isValid());
  }
  const std::vector<std::string> pending = {"queued-1", "queued-2"};
  ASSERT_EQ(pending, auditedNames("Pending Requests"));

  int failures = 0;
  int refused = 0;
  for (long n = 1;; ++n) {
    ASSERT_LT(n, 10000) << "the call never got through";
    auto probeRan = std::make_shared<std::atomic<bool> >(false);
    const RequestSP probe = requestOf(
        "probe", newReceiver(),
        [probeRan](FunctionRequest&, boost::shared_ptr<Kep_ResultQ>) { probeRan->store(true); });
    const Kep_RequestID expected = probe->getRequestID();
    Kep_RequestID answer(Kep_RequestID::Null);
    const bool injected =
        withNthAllocationFailing(n, [&] { answer = Kep::sendRequest(probe, kDefaultQueue); });
    if (!injected) {
      EXPECT_EQ(expected, answer);
      EXPECT_TRUE(waitUntil([&] { return probeRan->load(); }));
      break;
    }
    ++failures;
    EXPECT_TRUE(answer == expected || answer.isError())
        << "allocation " << n << " answered " << answer.value();
    if (answer.isError()) ++refused;
    runBounded([] { Kep::removeQueue(kDefaultQueue); }, "removing the default queue");
    if (answer.isError()) {
      EXPECT_FALSE(probeRan->load()) << "a refused request ran, allocation " << n;
    }
    EXPECT_EQ(3, mResultQ->GetSize()) << "allocation " << n;
    EXPECT_EQ(pending, auditedNames("Pending Requests")) << "allocation " << n;

    // The next default queue serves at once.
    auto freshRan = std::make_shared<std::atomic<bool> >(false);
    ASSERT_TRUE(
        Kep::sendRequest(requestOf("fresh", newReceiver(),
                                   [freshRan](FunctionRequest&, boost::shared_ptr<Kep_ResultQ>) {
                                     freshRan->store(true);
                                   }),
                         kDefaultQueue)
            .isValid());
    ASSERT_TRUE(waitUntil([&] { return freshRan->load(); })) << "allocation " << n;
    runBounded([] { Kep::removeQueue(kDefaultQueue); }, "removing the default queue");
  }
  std::printf(
      "Kep::sendRequest making the default queue: %d allocations failed, %d of them "
      "answered Error\n",
      failures, refused);
  EXPECT_GT(refused, 0);

  // The requests that waited through it all are served in order.
  busy.first.release();
  ASSERT_TRUE(deliverUntil("queued-2"));
  busy.second.release();
  ASSERT_TRUE(deliverUntil("busy-2"));
  mExpected = {"busy-1", "queued-1", "queued-2", "busy-2"};
}

// Kep_ResultQ::Push with each of its allocations failing in turn, over enough
// pushes that the list must grow: the exception reaches the pusher, a failed
// push leaves the queue as it was, and every result that got in is delivered
// in order.
void FaultInjectionTest::memoryRunsOutInPush() {
  const ReceiverSP receiver = newReceiver();
  constexpr int kResults = 100;
  int failures = 0;
  for (int i = 0; i < kResults; ++i) {
    const std::string tag = "pushed-" + std::to_string(i);
    for (long n = 1;; ++n) {
      ASSERT_LT(n, 1000) << "the push never got through";
      const ResultSP result =
          boost::make_shared<RecordingResult>(receiver, i + 1 == kResults, tag, &mDeliveries);
      const int sizeBefore = mResultQ->GetSize();
      bool threw = false;
      const bool injected = withNthAllocationFailing(n, [&] {
        try {
          mResultQ->Push(result);
        } catch (const std::bad_alloc&) {
          threw = true;
        }
      });
      if (!injected) {
        EXPECT_FALSE(threw);
        EXPECT_EQ(sizeBefore + 1, mResultQ->GetSize());
        break;
      }
      ++failures;
      EXPECT_TRUE(threw) << "the failure did not reach the pusher";
      EXPECT_EQ(sizeBefore, mResultQ->GetSize()) << "a failed push changed the queue";
      EXPECT_EQ(1, result.use_count()) << "the queue kept a result it failed to take";
    }
    mExpected.push_back(tag);
  }
  std::printf("Kep_ResultQ::Push: %d allocations failed over %d pushes\n", failures, kResults);
  EXPECT_GT(failures, 0) << "no push allocated: the sweep tested nothing";
}

// Kep::cancelRequest with each of its allocations failing in turn, each time
// for a fresh waiting request: the core answers false, and a cancel that
// answered false has changed nothing, so that request runs and its result is
// delivered. The cancel that gets through works as usual: its request is
// answered by its canceled result, which is dropped.
void FaultInjectionTest::memoryRunsOutInCancel() {
  BothWorkersHeld busy(&mDeliveries);
  ASSERT_TRUE(busy.occupy(mQueue));

  mExpected = {"busy-1"};
  ReceiverSP canceled;
  int failures = 0;
  for (long n = 1;; ++n) {
    ASSERT_LT(n, 1000) << "the cancel never got through";
    const std::string tag = "kept-" + std::to_string(n);
    const ReceiverSP receiver = newReceiver();
    const Kep_RequestID id = Kep::sendRequest(pushing(tag, {tag}, &mDeliveries, receiver), mQueue);
    ASSERT_TRUE(id.isValid());
    bool answer = true;
    const bool injected = withNthAllocationFailing(n, [&] { answer = Kep::cancelRequest(id); });
    if (!injected) {
      EXPECT_TRUE(answer);
      canceled = receiver;
      break;
    }
    ++failures;
    EXPECT_FALSE(answer) << "allocation " << n;
    mExpected.push_back(tag);
  }
  std::printf("Kep::cancelRequest: %d allocations failed\n", failures);
  EXPECT_GT(failures, 0);

  busy.first.release();
  ASSERT_TRUE(waitUntil([&] {
    Kep::deliverNext(kOldest);
    return canceled->isFinished();
  }));
  busy.second.release();
  ASSERT_TRUE(deliverUntil("busy-2"));
  mExpected.push_back("busy-2");
}

// A log in a directory that does not exist: nothing is written anywhere.
void FaultInjectionTest::logCannotBeCreated() {
  workWhileLogging("unlogged");
  struct stat status;
  EXPECT_NE(0, stat((mDirectory + "/missing").c_str(), &status)) << "the directory was made";
}

// The log's file and directory are removed while a request runs.
void FaultInjectionTest::logDirectoryRemovedWhileRunning() {
  Blocker running("running", newReceiver(), nullptr, pushesResult(true, "running", &mDeliveries));
  ASSERT_TRUE(running.sendTo(mQueue));
  ASSERT_EQ(0, unlink(mLogPath.c_str()));
  ASSERT_EQ(0, rmdir(mDirectory.c_str()));
  Kep::log("a line for a file that is gone");
  running.release();
  ASSERT_TRUE(deliverUntil("running"));
  mExpected.push_back("running");
  workWhileLogging("after-removal");
  struct stat status;
  EXPECT_NE(0, stat(mDirectory.c_str(), &status)) << "the directory came back";
}

// The log file cannot grow past its first lines: writes fail, the engine
// does not notice.
void FaultInjectionTest::logCannotGrow() {
  workWhileLogging("unwritten");
  struct stat status;
  ASSERT_EQ(0, stat(mLogPath.c_str(), &status));
  EXPECT_LE(status.st_size, static_cast<off_t>(kLogSizeLimit));
  const std::vector<std::string> lines = readLines(mLogPath);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("KEP logging ENABLED", messageOf(lines[0]));
}

// A log named after a full device: every write fails with "no space", the
// engine does not notice, and the device is left as it is. (The engine
// replaces an existing file of the log's name; a device node is not such a
// file, and a host running with privileges would otherwise lose it: named
// "/dev/full" or "/dev/null", the system's own node.)
void FaultInjectionTest::logDeviceIsFull() {
  struct stat status;
  ASSERT_EQ(0, lstat(mLogPath.c_str(), &status));
  EXPECT_TRUE(S_ISCHR(status.st_mode))
      << "the engine deleted the device node " << mLogPath << " and made a regular file there";
  workWhileLogging("to-full-device");
}

const FaultRow kFaultRows[] = {
    {"ProcessThrows", LogKind::kFile, CallbackKind::kCounting, &FaultInjectionTest::processThrows},
    {"CanceledAnswerThrows", LogKind::kFile, CallbackKind::kCounting,
     &FaultInjectionTest::canceledAnswerThrows},
    {"ResultDeliveryThrows", LogKind::kFile, CallbackKind::kCounting,
     &FaultInjectionTest::resultDeliveryThrows},
    {"RequestIdentifierThrows", LogKind::kFile, CallbackKind::kCounting,
     &FaultInjectionTest::requestIdentifierThrows},
    {"ResultIdentifierThrows", LogKind::kFile, CallbackKind::kCounting,
     &FaultInjectionTest::resultIdentifierThrows},
    {"CallbackThrows", LogKind::kFile, CallbackKind::kCounting,
     &FaultInjectionTest::callbackThrows},
    {"CallbackHoldsEmptyFunction", LogKind::kFile, CallbackKind::kEmptyFunction,
     &FaultInjectionTest::callbackHoldsEmptyFunction},
    {"ContinueWaitingThrows", LogKind::kFile, CallbackKind::kCounting,
     &FaultInjectionTest::continueWaitingThrows},
    {"WaitInProgressCallbackThrows", LogKind::kFile, CallbackKind::kCounting,
     &FaultInjectionTest::waitInProgressCallbackThrows},
    {"SomeThreadCreationsFail", LogKind::kFile, CallbackKind::kCounting,
     &FaultInjectionTest::someThreadCreationsFail},
    {"AllThreadCreationsFailAndTheQueueIsRefused", LogKind::kFile, CallbackKind::kCounting,
     &FaultInjectionTest::allThreadCreationsFail},
    {"PoolSizesWithoutAThreadAreRefused", LogKind::kFile, CallbackKind::kCounting,
     &FaultInjectionTest::poolSizesWithoutAThreadAreRefused},
    {"LastWorkerOfAQueueEndsAndWhatWaitedIsAnswered", LogKind::kFile, CallbackKind::kCounting,
     &FaultInjectionTest::lastWorkerOfAQueueEnds},
    {"MemoryRunsOutInSendRequestWithoutLeaking", LogKind::kFile, CallbackKind::kCounting,
     &FaultInjectionTest::memoryRunsOutInSendRequest},
    {"MemoryRunsOutInPush", LogKind::kFile, CallbackKind::kCounting,
     &FaultInjectionTest::memoryRunsOutInPush},
    {"MemoryRunsOutInCancelAndAFalseAnswerChangesNothing", LogKind::kFile, CallbackKind::kCounting,
     &FaultInjectionTest::memoryRunsOutInCancel},
    {"LogCannotBeCreated", LogKind::kMissingDirectory, CallbackKind::kCounting,
     &FaultInjectionTest::logCannotBeCreated},
    {"LogDirectoryRemovedWhileRunning", LogKind::kRemovedDirectory, CallbackKind::kCounting,
     &FaultInjectionTest::logDirectoryRemovedWhileRunning},
    {"LogCannotGrow", LogKind::kFileSizeLimit, CallbackKind::kCounting,
     &FaultInjectionTest::logCannotGrow},
    {"LogDeviceIsFullAndKeptInPlace", LogKind::kFullDevice, CallbackKind::kCounting,
     &FaultInjectionTest::logDeviceIsFull},
};

INSTANTIATE_TEST_SUITE_P(Faults, FaultInjectionTest, ::testing::ValuesIn(kFaultRows),
                         [](const ::testing::TestParamInfo<FaultRow>& info) {
                           return std::string(info.param.name);
                         });

// --- A host that leaves main without shutting the engine down ---------------

struct HostExitCase {
  const char* name;
  // The child's host, logging to the given file; answers 0 when it got as far
  // as leaving main, else where it stopped.
  int (*host)(const char* logPath);
};

void PrintTo(const HostExitCase& hostCase, std::ostream* out) { *out << hostCase.name; }

std::atomic<int> gChildPushes(0);

// Starts the child's engine, logging to `logPath` and counting pushes in
// gChildPushes, with a first-in first-out queue of one worker under `queue`.
bool startChildEngine(const char* logPath, Kep_RequestQPolicyHandle& queue) {
  return Kep::startup(boost::make_shared<boost::function<void()> >([] { ++gChildPushes; }),
                      logPath) &&
         Kep::addQueue(fifoPolicy(1), queue);
}

// The child's host: a request still running, a result waiting undelivered, a
// request waiting unrun and an identifier on the cancel list when it leaves.
int runHostThatLeavesMain(bool runningRequestCallsFacade, const char* logPath) {
  Kep_RequestQPolicyHandle queue(0ul);
  if (!startChildEngine(logPath, queue)) return 2;
  auto started = std::make_shared<Gate>();
  Kep::sendRequest(
      requestOf("running", newReceiver(),
                [started, runningRequestCallsFacade](FunctionRequest& self,
                                                     boost::shared_ptr<Kep_ResultQ> resultQ) {
                  resultQ->Push(
                      boost::make_shared<RecordingResult>(self.resultsCB(), false, "", nullptr));
                  started->open();
                  // Runs on for a while after the host has left main.
                  const auto until =
                      std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
                  while (!self.isCanceled() && std::chrono::steady_clock::now() < until) {
                    if (runningRequestCallsFacade) {
                      Kep::log("still running");
                      Kep::resultsAvailable();
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                  }
                }),
      queue);
  const ReceiverSP waiting = newReceiver();
  Kep::sendRequest(pushing("waiting", {"never"}, nullptr, waiting), queue);
  if (!Kep::cancelRequest(waiting->getRequestID())) return 3;
  if (!started->wait()) return 4;
  if (!waitUntil([] { return gChildPushes.load() >= 1; })) return 5;
  return 0;
}

// A host with a request still running, waiting requests on its own queue and
// the default queue, and results waiting undelivered when it leaves; the
// running request pushes once more after the host has left main.
int runHostWithQueuedWork(const char* logPath) {
  Kep_RequestQPolicyHandle handle(0ul);
  if (!startChildEngine(logPath, handle)) return 2;
  auto started = std::make_shared<Gate>();
  Kep::sendRequest(
      requestOf("running", newReceiver(),
                [started](FunctionRequest& self, boost::shared_ptr<Kep_ResultQ> resultQ) {
                  started->open();
                  const auto until =
                      std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
                  while (!self.isCanceled() && std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                  }
                  resultQ->Push(
                      boost::make_shared<RecordingResult>(self.resultsCB(), true, "late", nullptr));
                }),
      handle);
  for (int i = 0; i < 3; ++i) Kep::sendRequest(pushing("waiting", {"never"}, nullptr), handle);
  Kep::sendRequest(pushing("done", {"undelivered"}, nullptr), kDefaultQueue);
  if (!started->wait()) return 3;
  if (!waitUntil([] { return gChildPushes.load() >= 1; })) return 4;
  return 0;
}

class HostExitTest : public ::testing::TestWithParam<HostExitCase> {};

TEST_P(HostExitTest, HostLeavingMainWithoutShutdownEndsWithStatusZero) {
  TempPath log(std::string("host_exit_") + GetParam().name);
  EXPECT_TRUE(childEndsWithStatusZero([&] { return GetParam().host(log.c_str()); }));
}

const HostExitCase kHostExitCases[] = {
    {"RequestRunsQuietly",
     [](const char* logPath) { return runHostThatLeavesMain(false, logPath); }},
    {"RequestStillCallingTheFacade",
     [](const char* logPath) { return runHostThatLeavesMain(true, logPath); }},
    {"QueuedWorkAndAPushAfterMain", runHostWithQueuedWork},
};

INSTANTIATE_TEST_SUITE_P(Hosts, HostExitTest, ::testing::ValuesIn(kHostExitCases),
                         [](const ::testing::TestParamInfo<HostExitCase>& info) {
                           return std::string(info.param.name);
                         });

// --- A thousand start-up and shut-down cycles --------------------------------

using kep_test::heapInUse;
using kep_test::residentKiB;

// Ends the process when a test overruns its bound, whatever it waits for.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, const char* what)
      : mThread([this, limit, what] {
          std::unique_lock<std::mutex> lock(mMutex);
          if (!mDone.wait_for(lock, limit, [this] { return mDismissed; })) {
            std::fprintf(stderr, "%s did not finish within the limit\n", what);
            std::fflush(stderr);
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mDismissed = true;
    }
    mDone.notify_all();
    mThread.join();
  }

 private:
  std::mutex mMutex;
  std::condition_variable mDone;
  bool mDismissed = false;
  std::thread mThread;
};

// Both workers run a request until shutdown cancels it; the requests behind
// them wait. The thread-sanitizer build, many times slower, queues fewer.
constexpr int kRunningPerCycle = 2;
#if defined(__SANITIZE_THREAD__)
constexpr int kWaitingPerCycle = 1;
#else
constexpr int kWaitingPerCycle = 3;
#endif

// One cycle: a queue of two workers with requests running (until canceled),
// requests waiting and a result undelivered, shut down. Afterwards the engine
// holds none of the cycle's requests.
void runCycle(int cycle, const char* logPath) {
  std::atomic<int> pushes(0);
  ASSERT_TRUE(Kep::startup(boost::make_shared<boost::function<void()> >([&pushes] { ++pushes; }),
                           cycle % 10 == 0 ? logPath : nullptr));
  Kep_RequestQPolicyHandle queue(0ul);
  ASSERT_TRUE(Kep::addQueue(fifoPolicy(2), queue));
  std::vector<RequestSP> requests;
  CountDown running(kRunningPerCycle);
  for (int i = 0; i < kRunningPerCycle; ++i) {
    requests.push_back(requestOf(
        "running", newReceiver(),
        [&running](FunctionRequest& self, boost::shared_ptr<Kep_ResultQ> resultQ) {
          resultQ->Push(boost::make_shared<RecordingResult>(self.resultsCB(), false, "", nullptr));
          running.arrive();
          waitUntil([&self] { return self.isCanceled(); });
        }));
  }
  std::atomic<int> waitingRan(0);
  for (int i = 0; i < kWaitingPerCycle; ++i) {
    requests.push_back(requestOf(
        "waiting", newReceiver(),
        [&waitingRan](FunctionRequest&, boost::shared_ptr<Kep_ResultQ>) { ++waitingRan; }));
  }
  for (int i = 0; i < kRunningPerCycle; ++i) {
    ASSERT_TRUE(Kep::sendRequest(requests[i], queue).isValid());
  }
  ASSERT_TRUE(running.wait());
  for (size_t i = kRunningPerCycle; i < requests.size(); ++i) {
    ASSERT_TRUE(Kep::sendRequest(requests[i], queue).isValid());
  }
  Kep::shutdown();
  EXPECT_EQ(kRunningPerCycle, pushes.load());
  EXPECT_EQ(0, waitingRan.load()) << "cycle " << cycle;
  for (const RequestSP& request : requests) {
    ASSERT_EQ(1, request.use_count()) << "the engine kept a request, cycle " << cycle;
  }
}

// A request list whose pushed requests cannot be moved into its ordered part
// for want of memory: the operation that needed the move fails and keeps
// every request, and a take from the head still hands out the oldest.
TEST(RequestListMemoryTest, PushedRequestsStayListedInOrderWhenMovingThemFindsNoMemory) {
  // More than one block of the ordered part holds, so moving them allocates.
  const int kPushed = 100;
  Kep_ThreadSafeRequestQueue list;
  std::vector<RequestSP> pushed;
  for (int i = 0; i < kPushed; ++i) {
    pushed.push_back(boost::make_shared<kep_test::NamedRequest>("r", newReceiver()));
    list.Push(pushed.back());
  }
  EXPECT_TRUE(withNthAllocationFailing(1, [&] { EXPECT_THROW(list.audit(), std::bad_alloc); }));
  RequestSP taken;
  EXPECT_TRUE(withNthAllocationFailing(1, [&] { ASSERT_TRUE(list.PopFront(taken)); }));
  EXPECT_EQ(pushed.front(), taken);
  EXPECT_EQ(kPushed - 1, list.GetSize());
  for (int i = 1; i < kPushed; ++i) {
    ASSERT_TRUE(list.PopFront(taken));
    EXPECT_EQ(pushed[i], taken) << i;
  }
  EXPECT_FALSE(list.PopFront(taken));
}

// A delivery by identifier moves the waiting results behind those the
// delivering thread already holds before it looks. With each allocation of that
// step failing in turn, the step fails as a whole: every result is still queued
// once, the count says so, and draining delivers each one and then answers
// that nothing waits.
TEST(ResultListMemoryTest, ANamedDeliveryThatFindsNoMemoryLeavesEveryResultQueuedOnce) {
  // More than one block of the delivering thread's part holds, so moving them allocates.
  const int kPushed = 64;
  int failures = 0;
  for (long n = 1;; ++n) {
    ASSERT_LT(n, 1000) << "the named delivery never got through";
    DeliveryLog log;
    Kep_ResultQ queue{CallbackSP(), boost::shared_ptr<Kep_OutputMgr>()};
    // A result whose first step keeps it queued, so the delivering thread holds one.
    queue.Push(boost::make_shared<RecordingResult>(newReceiver(), true, "stays", &log, 1));
    ASSERT_TRUE(queue.deliverNext(kOldest));
    std::vector<ReceiverSP> receivers;
    for (int i = 0; i < kPushed; ++i) {
      receivers.push_back(newReceiver());
      queue.Push(boost::make_shared<RecordingResult>(receivers.back(), true,
                                                     "r" + std::to_string(i), &log));
    }
    bool threw = false;
    const bool injected = withNthAllocationFailing(n, [&] {
      try {
        queue.deliverNext(receivers.back()->getRequestID());
      } catch (const std::bad_alloc&) {
        threw = true;
      }
    });
    if (!injected) break;
    ++failures;
    EXPECT_TRUE(threw) << n;
    EXPECT_EQ(kPushed + 1, queue.GetSize()) << n;
    int steps = 0;
    while (queue.deliverNext(kOldest)) ASSERT_LT(++steps, 2 * kPushed) << n;
    EXPECT_EQ(0, queue.GetSize()) << n;
    // The kept result's two steps, then each pushed one.
    EXPECT_EQ(static_cast<size_t>(kPushed + 2), log.entries().size()) << n;
  }
  EXPECT_GT(failures, 0) << "the named delivery allocated nothing: the sweep tested nothing";
}

// A worker that finished a request takes the next one without its unit, and
// before it waits it takes the units it owes, takes the next request and gives
// back the units paid for requests that still wait, which it counts. With one
// batch listed and another pushed behind it, the worker's first allocation
// after the sends fails, wherever it is (counting what waits once moved the
// pushed requests and allocated): every request taken is still run and
// nothing is lost. The host answers as a careful host does, trying again
// when its own answer finds no memory.
TEST(WorkerMemoryTest, AWorkerWhoseNextAllocationFailsLosesNoRequestItTook) {
  const int kBatch = 100;
  std::atomic<int> answers(0);
  std::function<void()> onFirstAnswer;
  std::atomic<bool> first(true);
  std::atomic<bool> injected(false);
  const CallbackSP callback = boost::make_shared<boost::function<void()> >([&] {
    if (first.exchange(false)) onFirstAnswer();
    if (tFailureInjected) injected = true;
    ++answers;
  });
  const boost::shared_ptr<Kep_ResultQ> resultQ(
      new Kep_ResultQ(callback, boost::shared_ptr<Kep_OutputMgr>()));
  const boost::shared_ptr<Kep_RequestProcessorUnit> unit = Kep_RequestProcessorUnit::createRPUSP(
      resultQ, fifoPolicy(1), boost::shared_ptr<Kep_OutputMgr>());
  ASSERT_TRUE(unit);

  const FunctionRequest::Work answersFinal = [](FunctionRequest& self,
                                                boost::shared_ptr<Kep_ResultQ> queue) {
    for (;;) {
      try {
        queue->Push(boost::make_shared<Kep_CanceledResult>(self.resultsCB()));
        return;
      } catch (const std::bad_alloc&) {
      }
    }
  };
  std::vector<RequestSP> sent;
  Blocker busy("busy");
  ASSERT_TRUE(unit->sendRequest(busy.request()).isValid());
  ASSERT_TRUE(busy.waitStarted());
  // Taken without its unit when "busy" ends, and answered as canceled: its
  // answer runs the callback on the worker, before the worker pays that unit.
  const RequestSP canceled = requestOf("canceled", newReceiver(), answersFinal);
  ASSERT_TRUE(unit->sendRequest(canceled).isValid());
  unit->cancelRequest(canceled->getRequestID());
  onFirstAnswer = [&] {
    // One batch in the list's ordered part, one pushed behind it: the
    // worker's next take needs no move, and nor does its count of what waits.
    for (int i = 0; i < 2 * kBatch; ++i) {
      sent.push_back(requestOf("r" + std::to_string(i), newReceiver(), answersFinal));
      unit->sendRequest(sent.back());
      if (i + 1 == kBatch) unit->audit();
    }
    tAllocationsSeen = 0;
    tFailingAllocation = 1;
    tFailureInjected = false;
    tFailureArmed = true;
  };
  busy.release();

  EXPECT_TRUE(waitUntil([&] { return answers.load() == 2 * kBatch + 1; }))
      << answers.load() - 1 << " of " << 2 * kBatch << " requests answered";
  EXPECT_TRUE(waitUntil([&] { return unit->isIdle(); }));
  EXPECT_TRUE(injected) << "no allocation on the worker failed";
  std::string running = unit->audit();
  running = running.substr(running.find("Currently Processing"));
  EXPECT_EQ(std::string::npos, running.find("id: ")) << running;
  unit->shutdown();
}

TEST(EngineLifetimeTest, ThousandStartupShutdownCyclesLeaveNoThreadAndNoGrowth) {
  Watchdog watchdog(std::chrono::seconds(100), "the start-up and shut-down cycles");
  TempPath log("cycles");
  const int threadsBefore = threadCount();
  long residentAt100 = 0;
  size_t heapAt100 = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int cycle = 1; cycle <= 1000; ++cycle) {
    runCycle(cycle, log.c_str());
    if (HasFatalFailure()) {
      Kep::shutdown();
      return;
    }
    if (cycle == 100) {
      residentAt100 = residentKiB();
      heapAt100 = heapInUse();
    }
  }
  const long residentAt1000 = residentKiB();
  const size_t heapAt1000 = heapInUse();
  const int threadsAfter = threadCount();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf(
      "1000 cycles in %.1f s; after cycle 100 and cycle 1000: resident size %ld and %ld "
      "KiB (%+ld KiB), heap in use %zu and %zu bytes; threads before %d, after %d\n",
      seconds, residentAt100, residentAt1000, residentAt1000 - residentAt100, heapAt100, heapAt1000,
      threadsBefore, threadsAfter);
  EXPECT_EQ(threadsBefore, threadsAfter);
  // Every cycle frees what it took; a little slack for the allocator's own
  // bookkeeping.
  EXPECT_LE(heapAt1000, heapAt100 + 256 * 1024);
  ASSERT_GT(residentAt100, 0);
#if !defined(__SANITIZE_ADDRESS__)
  // The address sanitizer holds freed memory back for a while, so its
  // resident size grows by design; its leak check runs at exit instead.
  EXPECT_LE(residentAt1000, residentAt100 + 8 * 1024);
#endif
}

// A free may not fail, yet a thread's free that hands a batch of blocks on to
// the shared list may find no memory to grow that list: the batch is kept all
// the same, and every block freed comes back to the next thread that needs
// blocks of that size.
TEST(ObjectPoolMemoryTest, BlocksHandedOnWhileTheSharedListCannotGrowComeBackForReuse) {
  // A size no other test uses, so the shared list starts empty and its first
  // growth is the allocation that fails.
  typedef Kep_BlockPool<488, 8> Pool;
  if (!Pool::kPooled) GTEST_SKIP() << "this build hands every block to the system allocator";
  static bool ranBefore = false;
  if (ranBefore) GTEST_SKIP() << "the 488-byte pool's shared list has grown in a run before";
  ranBefore = true;

  const std::size_t count = 3 * Pool::kBatch;
  std::vector<void*> made;
  for (std::size_t i = 0; i < count; ++i) made.push_back(Pool::allocate());

  bool failed = false;
  std::thread freer([&] {
    // The third batch's first free hands the first batch on.
    failed = withNthAllocationFailing(1, [&] {
      for (void* block : made) Pool::deallocate(block);
    });
  });
  freer.join();
  EXPECT_TRUE(failed) << "handing the first batch on did not try to grow the shared list";

  std::vector<void*> reused;
  std::thread maker([&] {
    for (std::size_t i = 0; i < count; ++i) reused.push_back(Pool::allocate());
    for (void* block : reused) Pool::deallocate(block);
  });
  maker.join();
  std::sort(made.begin(), made.end());
  std::sort(reused.begin(), reused.end());
  EXPECT_EQ(made, reused);
}

}  // namespace
