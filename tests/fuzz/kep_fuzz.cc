// Fuzz harness for kep's single-threaded building blocks.
//
// Each input is read as a header byte followed by a sequence of operations on
// two result queues, a bare result list that shares their results, two
// request queues (first-in first-out and last-in first-out), a bare request
// list, identifiers, identifier lists and the two auto-cancel lists. The
// harness keeps a small model of every object next to the real one (the
// queued results of each result queue as a deque of result indexes, its cancel
// list as a set of identifier values, each receiver's finished flag, each
// request's canceled flag, the lists, the identifier sets, the log lines the
// queues should write) and checks after every operation that the library
// agrees with it. Results follow a script chosen by the input: how many
// delivery steps report more to come, a step that throws, and one action run
// from inside a delivery step (pushing, posting a cancel, delivering from the
// other queue). No engine is started, so Kep::cancelRequest answers false to
// every cancel the lists make.
//
// On any disagreement the harness prints what it expected and calls abort(),
// so libFuzzer keeps the input. Set KEP_FUZZ_TRACE to print each operation.
#include <stdint.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "diagnostics/log_line.h"
#include "kep/auto_cancel.h"
#include "kep/output_mgr.h"
#include "kep/request.h"
#include "kep/request_id.h"
#include "kep/request_queue.h"
#include "kep/result.h"
#include "kep/result_queue.h"
#include "processing/thread_safe_request_queue.h"
#include "requests/request_id_test_seam.h"
#include "results/thread_safe_result_queue.h"

namespace {

// The format attribute sits on a separate declaration because the compiler takes it there and not
// after the declarator of a definition. It lets the compiler check the arguments against the
// format, which matters as the macro below passes its message straight through.
[[noreturn]] void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

void Fail(const char* format, ...) {
  std::fprintf(stderr, "kep_fuzz: mismatch: ");
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stderr, format, arguments);
  va_end(arguments);
  std::fprintf(stderr, "\n");
  std::fflush(stderr);
  std::abort();
}

// The condition is evaluated once and the message arguments only after it has failed. Callers lean
// on that: an argument may dereference a pointer or index a vector that is valid only in the
// failing case. The do/while wrapper makes the macro one statement, so it can stand in an unbraced
// if. The condition's text goes through "%s" so that a percent sign inside it is not read as a
// format.
#define EXPECT_MODEL(condition, ...)            \
  do {                                          \
    if (!(condition)) {                         \
      std::fprintf(stderr, "%s: ", #condition); \
      Fail(__VA_ARGS__);                        \
    }                                           \
  } while (0)

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string Printf(const char* format, ...) {
  // Output beyond 511 characters is cut off. The callers pass fixed text with numbers or short
  // words, so they stay well below that; request names are appended by the audit check outside
  // this function.
  char line[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  return line;
}

// Reads the input front to back; past the end every byte is 0.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : mData(data), mSize(size) {}
  bool empty() const { return mPosition >= mSize; }
  uint8_t next() { return mPosition < mSize ? mData[mPosition++] : 0; }
  // Builds the value from the most significant byte down: 00 00 00 2A gives 42 and FF FF FF FE
  // gives -2. A value cut short by the end of the input is filled with zero bytes, so a lone 01
  // gives 0x01000000.
  int32_t next32() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | next();
    return static_cast<int32_t>(value);
  }

 private:
  const uint8_t* mData;
  size_t mSize;
  size_t mPosition = 0;
};

// Bounds the work of one input, since checkAll walks the pools and lists after every operation.
constexpr size_t kMaxOperations = 2048;
constexpr size_t kMaxObjects = 32;  // per pool: receivers, results, requests
constexpr int kNone = -1;           // an empty pointer in a model list
// The highest unit count the semaphore model accepts. It is held in 64 bits so that a sum going
// past it can be computed and compared instead of wrapping.
constexpr uint64_t kSemaMaximum = 0xFFFFFFFFull;

// Holds the four marker values 0 to -3, the first valid value on either side of them (1 and -4),
// both ends of the range and a few ordinary values. Receivers draw from the same table as cancels
// and searches, so a small input easily makes them meet.
const int32_t kIdValues[16] = {1, 2,  3,  4,  5,  6,         7,         42,
                               0, -1, -2, -3, -4, INT32_MAX, INT32_MIN, 1000};
// Starting points close to where the counter behaves specially: from INT32_MAX - 2 the third fresh
// value is INT32_MIN, from -6 the sequence is -5, -4, 1. Starting at 41 makes the first fresh
// value 42, which kIdValues holds too.
const int32_t kCounterStarts[8] = {0, 41, INT32_MAX - 2, INT32_MAX, INT32_MIN, -6, -5, -4};
const char* const kNames[6] = {"",
                               "a",
                               "render page",
                               "%s %ld %n",
                               "a rather long request name that goes on for a while, and on",
                               "tab\tand\nnewline"};
// Amounts around the semaphore limit. The last one exceeds 0xFFFFFFFF where unsigned long has 64
// bits; where it has 32 bits the sum wraps to 1 and is an ordinary increment.
const unsigned long kIncrements[8] = {
    0, 1, 2, 7, 0x7FFFFFFFul, 0xFFFFFFFEul, 0xFFFFFFFFul, 0xFFFFFFFFul + 2ul};

// The values -3 to 0 are the markers (unsupported, new, error, null); everything else, including
// negative values from -4 down, is a usable identifier.
bool IsValidValue(int32_t value) { return value > 0 || value < -3; }

// The value a fresh identifier takes after `last`: wraps from the largest
// value to the smallest and never lands on one of the four markers.
int32_t FreshAfter(int32_t last) {
  // The sum is taken in 64 bits because adding 1 to INT32_MAX in 32 bits would be undefined.
  // INT32_MAX becomes 2147483648 and is turned into INT32_MIN; -4 becomes -3, a marker, and skips
  // to 1.
  int64_t next = static_cast<int64_t>(last) + 1;
  if (next > INT32_MAX) next = INT32_MIN;
  if (next >= -3 && next <= 0) next = 1;
  return static_cast<int32_t>(next);
}

// An identifier holding exactly `value`; -2 is stored as the marker, not
// turned into a fresh value.
Kep_RequestID IdWithValue(int32_t value) {
  // Passing New to the constructor would draw a fresh value and advance the library's counter,
  // which checkAll compares with mCounter. Code that wants a fresh value calls the constructor
  // itself and pairs it with takeFreshValue.
  if (value == Kep_RequestID::New) {
    Kep_RequestID id;
    id.setNew();
    return id;
  }
  return Kep_RequestID(static_cast<Kep_RequestID::RequestType>(value));
}

// Thrown by a scripted delivery step.
struct StepFailure {};

class Harness;

// A result whose delivery steps the harness scripts.
class FuzzResult : public Kep_Result {
 public:
  FuzzResult(Harness* harness, int index, boost::shared_ptr<Kep_ResultsCB> receiver,
             bool finalResult)
      : Kep_Result(receiver, finalResult), mHarness(harness), mIndex(index) {}
  // The copy gets its own index, since onStep finds the script through it. mCalls is not copied
  // and starts at 0, in step with copyResult, which zeroes the model's count.
  FuzzResult(const FuzzResult& other, int index)
      : Kep_Result(other), mHarness(other.mHarness), mIndex(index) {}

  bool deliverNext() override;
  // Counted in the object, apart from ResultModel::calls, so that checkAll can notice a step that
  // reached one count and not the other.
  int calls() const { return mCalls; }

 private:
  Harness* mHarness;
  // Position of this result in Harness::mResults. It stays right because results are only appended
  // while operations run.
  int mIndex;
  int mCalls = 0;
};

class FuzzRequest : public Kep_Request {
 public:
  FuzzRequest(const std::string& name, boost::shared_ptr<Kep_ResultsCB> receiver)
      : Kep_Request(name, receiver) {}
  FuzzRequest(const FuzzRequest& other) = default;
  // Requests here are queued, canceled and handed out but not processed, so a call from the
  // library is a mismatch in itself.
  void process(boost::shared_ptr<Kep_ResultQ>) override { Fail("a queue ran a request's process"); }
};

// A log output manager on a file of the harness's choosing.
class FuzzLog : public Kep_OutputMgr {
 public:
  explicit FuzzLog(const char* fileName) : Kep_OutputMgr(fileName) {}
};

// newResult casts three input bits to this type, so the values must stay exactly 0 to 7, and
// changing their order changes what a stored input does.
enum Action {
  kNoAction,
  kPushSelf,
  kPushSelfOther,
  kPushResult,
  kCancelOwn,
  kCancelOwnOther,
  kDeliverOther,
  kCancelId,
};

// How one step ended, as seen from inside it. deliver compares the two throwing outcomes with the
// exception that came out of the library, so they are kept apart by exception type.
enum Outcome { kNotRun, kMore, kDone, kThrew, kThrewCallback };

// Two of the four header values give a counting callback.
enum CallbackKind { kNoCallback, kCounting, kEmptyFunction, kCountingToo };

// Several receivers can carry the same identifier, through a copy or an equal choice from
// kIdValues, while each has its own finished flag.
struct ReceiverModel {
  boost::shared_ptr<Kep_ResultsCB> real;
  int32_t id;
  bool finished;
};

struct ResultModel {
  boost::shared_ptr<Kep_Result> real;
  FuzzResult* fuzz;  // null for a Kep_CanceledResult
  // An index, not an identifier: results that share a receiver also share its finished flag, and
  // assigning another receiver changes the identifier of a result that is already queued.
  int receiver;      // kNone: no receiver
  bool finalResult;
  int moreSteps;    // delivery steps that answer true before one answers false
  int throwAtCall;  // 0: never
  Action action;    // run once, on the first step that does not throw
  uint8_t actionArgument;
  bool actionDone;
  int calls;
};

struct RequestModel {
  boost::shared_ptr<Kep_Request> real;
  int receiver;
  std::string name;
  bool canceled;
};

struct ResultQModel {
  boost::shared_ptr<Kep_ResultQ> real;
  CallbackKind callback;
  // Oldest result first. The same index may stand here more than once, and kNone stands for a
  // queued empty pointer, which counts towards the size.
  std::deque<int> list;
  // Listed identifiers, and whether the entry still drops: a value handed out
  // afresh after its entry was posted belongs to a newer request.
  std::map<int32_t, bool> cancels;
  // Both callback counts run over the whole input; makeResultQ leaves them alone when it replaces
  // the queue, so they can be compared at any time.
  long callbacksExpected = 0;
  long callbacksSeen = 0;
  // Set to -1 before a push, so a callback that did not run cannot pass for one that saw the right
  // size, which is at least 1.
  int sizeSeenByCallback = -1;
};

// Whether the queue's cancel list drops results carrying `value`.
bool dropsFor(const ResultQModel& model, int32_t value) {
  // An entry that is listed but marked false still counts in the list's size; it just no longer
  // drops anything.
  const auto listed = model.cancels.find(value);
  return listed != model.cancels.end() && listed->second;
}

// What is known about one deliverNext call in progress. The frames form a stack because a step may
// deliver from the other queue; runAction refuses a queue that already has a frame, so the stack
// holds at most two.
struct StepFrame {
  int queue;
  int expected;  // the result whose step should run; kNone: no step
  int steps;
  Outcome outcome;
};

class Harness {
 public:
  // Keeps a reference to the input, so the Bytes object must outlive the harness.
  Harness(Bytes& input, const std::string& logPath) : mInput(input), mLogPath(logPath) {}
  void run();
  bool onStep(int index);

 private:
  // Choices.
  int pick(uint8_t byte, size_t count) const {
    // An empty pool gives kNone and avoids a division by zero; callers must test for it before
    // indexing.
    return count == 0 ? kNone : static_cast<int>(byte % count);
  }
  // One choice more than there are objects, the last meaning an empty pointer. With 3 objects byte
  // 6 gives index 2 and byte 7 gives kNone; with an empty pool the answer is kNone for every byte.
  int pickOrNone(uint8_t byte, size_t count) const {
    const int choice = static_cast<int>(byte % (count + 1));
    return choice == static_cast<int>(count) ? kNone : choice;
  }
  int32_t chooseIdValue(uint8_t byte) const {
    // The high bit aims at an identifier that is in use: with 2 receivers, byte 0x83 is 131 and
    // picks receiver 1. Without receivers the low four bits index the table, so the same byte
    // gives kIdValues[3], which is 4. Action arguments have five bits and thus come from the
    // table.
    if ((byte & 0x80) && !mReceivers.empty()) return mReceivers[byte % mReceivers.size()].id;
    return kIdValues[byte & 15];
  }
  // Looked up through the receiver on each call, not stored, because copyResult can give a queued
  // result another receiver. Without a receiver the identifier is 0, the null marker.
  int32_t resultId(int index) const {
    const int receiver = mResults[index].receiver;
    return receiver == kNone ? 0 : mReceivers[receiver].id;
  }
  int32_t requestId(int index) const {
    const int receiver = mRequests[index].receiver;
    return receiver == kNone ? 0 : mReceivers[receiver].id;
  }
  boost::shared_ptr<Kep_ResultsCB> receiverPointer(int index) const {
    return index == kNone ? boost::shared_ptr<Kep_ResultsCB>() : mReceivers[index].real;
  }
  boost::shared_ptr<Kep_Result> resultPointer(int index) const {
    return index == kNone ? boost::shared_ptr<Kep_Result>() : mResults[index].real;
  }
  boost::shared_ptr<Kep_Request> requestPointer(int index) const {
    return index == kNone ? boost::shared_ptr<Kep_Request>() : mRequests[index].real;
  }

  // Records a line only while logging is on, so a caller must log at the moment the library would
  // write, with mLogEnabled as it is at that point.
  void log(const std::string& line) {
    if (mLog && mLogEnabled) mExpectedLog.push_back(line);
  }
  // Must be called exactly once for each fresh identifier the library hands out, or the two
  // counters part. It also disarms cancel entries for the reused value: with the counter at 41 and
  // 42 on a cancel list, the next new receiver gets 42 and its results are delivered, though the
  // entry stays listed.
  int32_t takeFreshValue() {
    mCounter = FreshAfter(mCounter);
    for (ResultQModel& queue : mResultQs) {
      const auto listed = queue.cancels.find(mCounter);
      if (listed != queue.cancels.end()) listed->second = false;
    }
    return mCounter;
  }

  // Result queues.
  void makeResultQ(int queue);
  void onCallback(int queue);
  void pushResult(int queue, int index, bool fromStep);
  void postCancel(int queue, int32_t value);
  void deliver(int queue, Kep_RequestID id);
  void dispose(int queue, int index);
  void runAction(int index, int queue);

  // Operations read from the input.
  void newReceiver();
  void copyReceiver();
  void newResult();
  void copyResult();
  void newRequest();
  void copyRequest();
  void resultListPush();
  void resultListFront();
  void resultListRemove();
  void resultListFind();
  void requestListPush(bool front);
  void requestListGetNext();
  void requestListCancel();
  void requestListAudit();
  void requestQueueSema();
  void requestListCancelAll();
  void requestListRemove();
  void resetRequestList(int list);
  void idListOperation();
  void autoIdListCancel();
  void receiverListOperation();
  void identifierOperation();
  void toggleLog();
  void requestListClear();
  void resultListClear();

  // One operation read from the input: its name for traces and reports, and
  // what it does, reading its arguments from the input.
  struct Operation {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing and get
    // the harness as an argument.
    void (*run)(Harness& harness);
  };
  static const Operation kOperations[];

  void checkAll(const char* after);
  void tearDown();
  void checkLogFile();

  Bytes& mInput;
  const std::string mLogPath;
  const bool mTrace = std::getenv("KEP_FUZZ_TRACE") != nullptr;
  // The last identifier value handed out, kept equal to the library's process-wide counter.
  int32_t mCounter = 0;

  // The three pools only grow until tearDown, so the indexes kept in lists, sets and frames stay
  // valid. They hold one owner of each object, which the ownership checks at the end count on.
  std::vector<ReceiverModel> mReceivers;
  std::vector<ResultModel> mResults;
  std::vector<RequestModel> mRequests;

  boost::shared_ptr<Kep_OutputMgr> mLog;
  bool mLogEnabled = false;
  // The lines the log file should hold, in order and without their stamps; compared once the log
  // manager is gone.
  std::vector<std::string> mExpectedLog;

  ResultQModel mResultQs[2];
  // Innermost delivery last. A nested delivery can grow this vector, so code that runs across one
  // must use an index and not a reference into it.
  std::vector<StepFrame> mFrames;

  // A result list of the kind inside a result queue, used directly: its
  // search and its removal, on results that the result queues hold too.
  std::unique_ptr<Kep_ThreadSafeResultQImpl> mResultList;
  std::deque<int> mResultListModel;
  // Belongs to no pool, so it differs from every result a list can hold. Passed in as the output
  // argument, it shows whether a failing lookup leaves that argument alone.
  const boost::shared_ptr<Kep_Result> mSentinelResult =
      boost::make_shared<Kep_CanceledResult>(boost::shared_ptr<Kep_ResultsCB>());

  // Lists 0 and 1 are the request queues (FIFO, LIFO), list 2 a bare list.
  std::unique_ptr<Kep_RequestQ> mRequestQs[2];
  std::unique_ptr<Kep_ThreadSafeRequestQueue> mBareList;
  std::deque<int> mRequestLists[3];
  // Units in each request queue's semaphore. They are independent of the number of queued
  // requests: pushing, taking and clearing leave them as they are.
  uint64_t mSema[2] = {0, 0};
  const boost::shared_ptr<Kep_Request> mSentinel =
      boost::make_shared<FuzzRequest>("sentinel", boost::shared_ptr<Kep_ResultsCB>());

  Kep_RequestIDList mIdList;
  // Held by pointer so that an operation can destroy the list while it still has identifiers in it
  // and start with a new one.
  std::unique_ptr<Kep_AutoCancelRequestIDList> mAutoIdList;
  // Set 0 models mIdList and set 1 the auto-cancel list. Ordered sets, because checkAll compares
  // them with the real lists element by element.
  std::set<int32_t> mIdSets[2];
  std::unique_ptr<Kep_AutoCancelResultsCBSPList> mReceiverList;
  // Receiver indexes, with kNone for an empty pointer. A set, since adding the same pointer twice
  // leaves one element.
  std::set<int> mReceiverSet;
};

bool FuzzResult::deliverNext() {
  // Counted before the call, as onStep does with the model, so that a step that throws is counted
  // on both sides.
  ++mCalls;
  return mHarness->onStep(mIndex);
}

// ---------------------------------------------------------------------------
// Result queues

void Harness::makeResultQ(int queue) {
  ResultQModel& model = mResultQs[queue];
  boost::shared_ptr<boost::function<void()> > callback;
  if (model.callback == kCounting || model.callback == kCountingToo) {
    // Captures the queue's number and looks the model up when called, so the callback reaches
    // whatever queue the model holds at that time.
    callback = boost::make_shared<boost::function<void()> >([this, queue] { onCallback(queue); });
  } else if (model.callback == kEmptyFunction) {
    // A pointer that is set but holds an empty function: calling it raises
    // boost::bad_function_call, which pushResult expects from Push.
    callback = boost::make_shared<boost::function<void()> >();
  }
  model.real.reset();  // the old queue goes first: its results are released undelivered
  model.list.clear();
  model.cancels.clear();
  // Takes the log manager as it is now, so run must create the log before the first call. A null
  // mLog gives a queue without a log.
  model.real = boost::make_shared<Kep_ResultQ>(callback, mLog);
}

void Harness::onCallback(int queue) {
  ResultQModel& model = mResultQs[queue];
  ++model.callbacksSeen;
  // Asks the queue for its size while Push is still running on it. The answer tells pushResult
  // whether the new result was queued before the callback ran.
  model.sizeSeenByCallback = model.real->GetSize();
}

void Harness::pushResult(int queue, int index, bool fromStep) {
  ResultQModel& model = mResultQs[queue];
  // The model changes before the real call because the callback runs inside Push. It is not undone
  // when the callback raises: the result is expected to stay queued, and checkAll then compares
  // the sizes.
  model.list.push_back(index);
  const bool counting = model.callback == kCounting || model.callback == kCountingToo;
  if (counting) ++model.callbacksExpected;
  model.sizeSeenByCallback = -1;
  try {
    model.real->Push(resultPointer(index));
  } catch (const boost::bad_function_call&) {
    EXPECT_MODEL(model.callback == kEmptyFunction, "Push raised bad_function_call");
    // Inside a step the exception has to go on through the library's own deliverNext, so that
    // deliver can check how the queue copes with a throwing step. At top level it ends here, with
    // the push already accounted for.
    if (fromStep) throw;
    return;
  }
  EXPECT_MODEL(model.callback != kEmptyFunction,
               "Push with a callback holding an empty function did not raise");
  if (counting) {
    EXPECT_MODEL(model.sizeSeenByCallback == static_cast<int>(model.list.size()),
                 "the callback saw %d queued results, expected %zu (queued before the call)",
                 model.sizeSeenByCallback, model.list.size());
  }
}

void Harness::postCancel(int queue, int32_t value) {
  ResultQModel& model = mResultQs[queue];
  // Posting again re-arms an entry that takeFreshValue had disarmed. Marker values are posted as
  // well; they join the list although deliver discards results carrying such identifiers before
  // looking at it.
  model.cancels[value] = true;
  log(Printf("KEP: RESULTQ: RequestID [ID: %ld] inserted on cancel list ",
             static_cast<long>(value)));
  EXPECT_MODEL(model.real->postCancel(IdWithValue(value)), "postCancel(%d) answered false", value);
}

void Harness::dispose(int queue, int index) {
  std::deque<int>& list = mResultQs[queue].list;
  // Removes every occurrence from this queue, not just the one delivered, while a copy of the same
  // pointer in the other queue stays. With kNone it clears out all empty pointers.
  list.erase(std::remove(list.begin(), list.end(), index), list.end());
  if (index != kNone && mResults[index].receiver != kNone) {
    // Leaving a queue by delivery, drop or discard marks the receiver finished, whether the result
    // was final or partial.
    mReceivers[mResults[index].receiver].finished = true;
  }
}

// One deliverNext call on `queue`: predicts the candidate and what happens to
// it, runs the call and checks it.
void Harness::deliver(int queue, Kep_RequestID id) {
  const int32_t wanted = static_cast<int32_t>(id.value());
  // What the call should do with its candidate. It is settled before the call, because a step may
  // change the list and the cancel entries.
  enum { kEmptyQueue, kDiscard, kDrop, kDeliver } kind = kEmptyQueue;
  int candidate = kNone;
  int32_t candidateId = 0;
  {
    const std::deque<int>& list = mResultQs[queue].list;
    if (!list.empty()) {
      // A marker as the wanted identifier matches nothing in particular and takes the oldest
      // entry, which may be an empty pointer.
      if (!IsValidValue(wanted)) {
        candidate = list.front();
      } else {
        for (int element : list) {
          // The oldest match wins; empty pointers are passed over.
          if (element != kNone && resultId(element) == wanted) {
            candidate = element;
            break;
          }
        }
      }
      // A search without a match leaves the candidate at kNone and so ends as a discard of empty
      // pointers. With the list {empty, result 2 (id 5)} and 7 wanted, the empty entry goes,
      // result 2 stays and the answer is true.
      candidateId = candidate == kNone ? 0 : resultId(candidate);
      if (!IsValidValue(candidateId)) {
        kind = kDiscard;
      } else if (dropsFor(mResultQs[queue], candidateId)) {
        kind = kDrop;
      } else {
        kind = kDeliver;
      }
    }
  }
  // A Kep_CanceledResult is delivered without the harness seeing a step. Its frame expects none,
  // and the code below treats it as done after one delivery.
  const bool stepped = kind == kDeliver && mResults[candidate].fuzz != nullptr;
  if (mTrace) {
    static const char* const kKinds[] = {"empty queue", "discard", "drop", "deliver"};
    std::fprintf(stderr, "kep_fuzz:   queue %d, id %d: %s result %d\n", queue, wanted, kKinds[kind],
                 candidate);
  }
  // A frame is pushed even when no step is due. Its expected index is then kNone, which no result
  // has, so onStep reports any step that happens anyway. Without it an inner delivery would be
  // checked against the outer frame.
  mFrames.push_back(StepFrame{queue, stepped ? candidate : kNone, 0, kNotRun});
  Outcome thrown = kNotRun;
  bool answer = false;
  try {
    answer = mResultQs[queue].real->deliverNext(id);
  } catch (const StepFailure&) {
    thrown = kThrew;
  } catch (const boost::bad_function_call&) {
    thrown = kThrewCallback;
  }
  // Copied before the pop destroys it; outcome and step count were filled in by onStep during the
  // call.
  const StepFrame frame = mFrames.back();
  mFrames.pop_back();

  if (stepped) {
    EXPECT_MODEL(frame.steps == 1, "deliverNext(%d) on queue %d did not step result %d", wanted,
                 queue, candidate);
    // An exception from the step must come out of deliverNext with its type unchanged, and a step
    // that returned must not turn into one. Both sides are compared as Outcome values, with
    // kNotRun for no exception.
    EXPECT_MODEL(
        thrown ==
            (frame.outcome == kThrew || frame.outcome == kThrewCallback ? frame.outcome : kNotRun),
        "deliverNext(%d): the step's exception was %d, the call's %d", wanted, frame.outcome,
        thrown);
  } else {
    EXPECT_MODEL(thrown == kNotRun, "deliverNext(%d) on queue %d raised without a step", wanted,
                 queue);
  }
  const bool finalResult = candidate != kNone && mResults[candidate].finalResult;
  switch (kind) {
    case kEmptyQueue:
      break;
    case kDiscard:
      dispose(queue, candidate);
      break;
    case kDrop:
      // The lines must match the library's to the letter, and drops say "partial" where deliveries
      // say "not-final".
      log(Printf("KEP: RESULTQ: Result [ID: %ld(%s)] dropped, found on cancel list",
                 static_cast<long>(candidateId), finalResult ? "final" : "partial"));
      // Only a final result takes the identifier off the cancel list; after a partial one the
      // entry stays to drop later results. The size logged is the one after the removal, and it
      // includes disarmed entries.
      if (finalResult) {
        mResultQs[queue].cancels.erase(candidateId);
        log(Printf("KEP: RESULTQ: RequestID [ID: %ld] removed from cancel list(size: %ld)",
                   static_cast<long>(candidateId),
                   static_cast<long>(mResultQs[queue].cancels.size())));
      }
      dispose(queue, candidate);
      break;
    case kDeliver:
      // After an exception there is no closing log line and the receiver's flag is untouched.
      // Whatever the step's action did before, such as pushing a result, remains in the model.
      if (thrown != kNotRun) return;  // the result stays at its place
      // The line for the step is logged after the call, so lines from the step's action come
      // before it, as in the library's own log.
      if (stepped && frame.outcome == kMore) {
        log(Printf("KEP: RESULTQ: Result [ID: %ld(%s)] processed subresult",
                   static_cast<long>(candidateId), finalResult ? "final" : "not-final"));
      } else {
        // Removes later pushes of the same result too. A result that pushed itself during its last
        // step makes the list {4} into {4, 4}, and finishing it leaves the list empty.
        dispose(queue, candidate);
        log(Printf("KEP: RESULTQ: Result [ID: %ld(%s)] finished processing",
                   static_cast<long>(candidateId), finalResult ? "final" : "not-final"));
      }
      break;
  }
  // Judged after the step's own pushes. Empty pointers count, so the answer can be true with
  // nothing left but those.
  const bool expected = !mResultQs[queue].list.empty();
  EXPECT_MODEL(answer == expected, "deliverNext(%d) on queue %d answered %d, expected %d", wanted,
               queue, answer, expected);
}

bool Harness::onStep(int index) {
  EXPECT_MODEL(!mFrames.empty(), "result %d was stepped outside deliverNext", index);
  // An index and not a reference, because runAction can start a nested delivery that pushes onto
  // mFrames and may move its elements.
  const size_t frameIndex = mFrames.size() - 1;
  EXPECT_MODEL(mFrames[frameIndex].expected == index && mFrames[frameIndex].steps == 0,
               "result %d was stepped; expected %d once (steps so far %d)", index,
               mFrames[frameIndex].expected, mFrames[frameIndex].steps);
  ++mFrames[frameIndex].steps;
  const int queue = mFrames[frameIndex].queue;
  // This reference stays valid through the action: no action adds to mResults.
  ResultModel& result = mResults[index];
  ++result.calls;
  // calls is at least 1 here, so a throwAtCall of 0 never matches. The count moves on after the
  // exception, so the same result goes through at a later delivery.
  if (result.calls == result.throwAtCall) {
    mFrames[frameIndex].outcome = kThrew;
    throw StepFailure();
  }
  if (!result.actionDone && result.action != kNoAction) {
    // Marked before it runs, so the action is not repeated if it throws, nor if a nested delivery
    // from the other queue steps this same result.
    result.actionDone = true;
    try {
      // A push can raise here when the queue's callback is an empty function. Exceptions from a
      // nested delivery do not arrive, as deliver catches them itself.
      runAction(index, queue);
    } catch (const boost::bad_function_call&) {
      mFrames[frameIndex].outcome = kThrewCallback;
      throw;
    }
  }
  // Read after the action, since a nested delivery may have stepped this result again. A call that
  // threw uses up a step: with moreSteps 2 and throwAtCall 1, call 1 throws, call 2 answers true
  // and call 3 false.
  const bool more = mResults[index].calls <= mResults[index].moreSteps;
  mFrames[frameIndex].outcome = more ? kMore : kDone;
  return more;
}

// Runs from inside a delivery step of result `index` on `queue`, with no lock
// of that queue held.
void Harness::runAction(int index, int queue) {
  const int other = 1 - queue;
  const ResultModel& result = mResults[index];
  switch (result.action) {
    case kNoAction:
      break;
    case kPushSelf:
      pushResult(queue, index, true);
      break;
    case kPushSelfOther:
      pushResult(other, index, true);
      break;
    case kPushResult:
      // The chosen result may be the one being stepped, any other one, or an empty pointer.
      pushResult(queue, pickOrNone(result.actionArgument, mResults.size()), true);
      break;
    case kCancelOwn:
      // The step under way still completes. If it reports more to come, the result stays queued
      // and its next delivery finds the identifier on the cancel list and is dropped.
      postCancel(queue, resultId(index));
      break;
    case kCancelOwnOther:
      postCancel(other, resultId(index));
      break;
    case kDeliverOther:
      // Only when the other queue is not delivering already further out: each
      // queue serves one delivery at a time.
      for (const StepFrame& frame : mFrames) {
        if (frame.queue == other) return;
      }
      // The low bit of the argument chooses between asking for this result's identifier and taking
      // the other queue's oldest entry. The nested call does its own predictions and checks.
      deliver(other, (result.actionArgument & 1) ? IdWithValue(resultId(index)) : Kep_RequestID());
      break;
    case kCancelId:
      postCancel(queue, chooseIdValue(result.actionArgument));
      break;
  }
}

// ---------------------------------------------------------------------------
// Receivers, results, requests

void Harness::newReceiver() {
  // The byte is read before the pool's limit is tested, so the operation uses up the same amount
  // of input whether or not it does anything.
  const uint8_t how = mInput.next();
  if (mReceivers.size() >= kMaxObjects) return;
  ReceiverModel model;
  // One value in four takes a fresh identifier; the others use bits 2 to 5 as an index. A byte of
  // 0x1D has low bits 1 and index 7, which gives 42.
  if ((how & 3) == 0) {
    model.real = boost::make_shared<Kep_ResultsCB>();
    model.id = takeFreshValue();
  } else {
    model.id = kIdValues[(how >> 2) & 15];
    model.real = boost::make_shared<Kep_ResultsCB>(IdWithValue(model.id));
  }
  model.finished = false;
  mReceivers.push_back(model);
}

void Harness::copyReceiver() {
  const int source = pick(mInput.next(), mReceivers.size());
  if (source == kNone || mReceivers.size() >= kMaxObjects) return;
  // The copy keeps the identifier and the finished flag of its source and draws no fresh value.
  // From then on the two flags change separately.
  ReceiverModel model = mReceivers[source];
  model.real = boost::make_shared<Kep_ResultsCB>(*mReceivers[source].real);
  mReceivers.push_back(model);
}

void Harness::newResult() {
  const uint8_t receiverChoice = mInput.next();
  const uint8_t shape = mInput.next();
  const uint8_t failure = mInput.next();
  const uint8_t action = mInput.next();
  if (mResults.size() >= kMaxObjects) return;
  ResultModel model;
  model.receiver = pickOrNone(receiverChoice, mReceivers.size());
  model.calls = 0;
  model.actionDone = false;
  // Taken before the append, so it is the position the result will have. The FuzzResult stores it,
  // so the push_back below must follow on every path.
  const int index = static_cast<int>(mResults.size());
  if ((shape >> 4) == 15) {
    // The library's answer to a canceled request: final, done at once.
    model.real = boost::make_shared<Kep_CanceledResult>(receiverPointer(model.receiver));
    model.fuzz = nullptr;
    model.finalResult = true;
    model.moreSteps = 0;
    model.throwAtCall = 0;
    model.action = kNoAction;
    model.actionArgument = 0;
  } else {
    // Bit 0 is the final flag and bits 1 to 3 the number of further steps: shape 0x05 is a final
    // result that answers true twice. A high half of 15 was taken by the branch above.
    model.finalResult = (shape & 1) != 0;
    model.moreSteps = (shape >> 1) & 7;
    // One failure byte in eight gives a throwing step, at call 1 to 8: 0x3A has the three middle
    // bits set and low bits 2, so call 3 throws.
    model.throwAtCall = (failure & 0x38) == 0x38 ? (failure & 7) + 1 : 0;
    // The low three bits choose the action and the rest are its argument: 0x0E is 6,
    // kDeliverOther, with argument 1, which delivers by the result's own identifier.
    model.action = static_cast<Action>(action & 7);
    model.actionArgument = static_cast<uint8_t>(action >> 3);
    boost::shared_ptr<FuzzResult> real = boost::make_shared<FuzzResult>(
        this, index, receiverPointer(model.receiver), model.finalResult);
    // A plain pointer beside the owning one; it is good for as long as the model entry keeps the
    // object.
    model.fuzz = real.get();
    model.real = real;
  }
  mResults.push_back(model);
}

// A copy of a result as a new result, or an assignment of one result's
// receiver and final flag onto another (which may be queued).
void Harness::copyResult() {
  const uint8_t how = mInput.next();
  const int source = pick(mInput.next(), mResults.size());
  const int target = pick(mInput.next(), mResults.size());
  // Both picks come from the same pool, so this also covers the target. Source and target may be
  // the same result.
  if (source == kNone) return;
  if (how & 1) {
    *mResults[target].real = *mResults[source].real;  // the Kep_Result part only
    // Only receiver and final flag move over. The target keeps its script, its call count and its
    // place in any queue, where it now answers to another identifier.
    mResults[target].receiver = mResults[source].receiver;
    mResults[target].finalResult = mResults[source].finalResult;
    return;
  }
  if (mResults.size() >= kMaxObjects) return;
  const int index = static_cast<int>(mResults.size());
  ResultModel model = mResults[source];
  model.calls = 0;
  model.actionDone = false;
  if (model.fuzz) {
    // Until the next line model.fuzz still points at the source, which is what gets copied. The
    // copy has the same script but starts it from the beginning.
    boost::shared_ptr<FuzzResult> real = boost::make_shared<FuzzResult>(*model.fuzz, index);
    model.fuzz = real.get();
    model.real = real;
  } else {
    // The cast holds because newResult and this function leave fuzz null only for a
    // Kep_CanceledResult.
    model.real = boost::make_shared<Kep_CanceledResult>(
        static_cast<const Kep_CanceledResult&>(*mResults[source].real));
  }
  mResults.push_back(model);
}

void Harness::newRequest() {
  const uint8_t name = mInput.next();
  const uint8_t receiver = mInput.next();
  if (mRequests.size() >= kMaxObjects) return;
  RequestModel model;
  model.receiver = pickOrNone(receiver, mReceivers.size());
  // The modulus has to match the size of kNames.
  model.name = kNames[name % 6];
  model.canceled = false;
  model.real = boost::make_shared<FuzzRequest>(model.name, receiverPointer(model.receiver));
  mRequests.push_back(model);
}

void Harness::copyRequest() {
  const int source = pick(mInput.next(), mRequests.size());
  if (source == kNone || mRequests.size() >= kMaxObjects) return;
  // The canceled flag comes along with the copy; canceling one of the two later does not affect
  // the other.
  RequestModel model = mRequests[source];
  model.real =
      boost::make_shared<FuzzRequest>(static_cast<const FuzzRequest&>(*mRequests[source].real));
  mRequests.push_back(model);
}

// ---------------------------------------------------------------------------
// The bare result list

void Harness::resultListPush() {
  const int result = pickOrNone(mInput.next(), mResults.size());
  // Empty pointers are pushed as well, and the result may be in the result queues at the same
  // time.
  mResultList->Push(resultPointer(result));
  mResultListModel.push_back(result);
}

// Front hands out a copy of the head of a list that must not be empty;
// PeekFront answers whether there is a head and copies it.
void Harness::resultListFront() {
  const uint8_t how = mInput.next();
  const std::deque<int>& model = mResultListModel;
  if (how & 1) {
    boost::shared_ptr<Kep_Result> out =
        (how & 2) ? mSentinelResult : boost::shared_ptr<Kep_Result>();
    const boost::shared_ptr<Kep_Result> before = out;
    const bool found = mResultList->PeekFront(out);
    // On an empty list the call must answer false and leave the argument as it was, be that empty
    // or the sentinel.
    EXPECT_MODEL(
        found == !model.empty() && out == (model.empty() ? before : resultPointer(model.front())),
        "peeking at the result list's head");
    return;
  }
  // Front may not be asked of an empty list, so the operation does nothing then.
  if (model.empty()) return;
  EXPECT_MODEL(mResultList->Front() == resultPointer(model.front()),
               "the result list's head is not result %d", model.front());
}

void Harness::resultListRemove() {
  const int result = pickOrNone(mInput.next(), mResults.size());
  const int remaining = mResultList->Remove(resultPointer(result));
  // Remove takes out every equal pointer and answers how many entries are left, not how many went.
  mResultListModel.erase(std::remove(mResultListModel.begin(), mResultListModel.end(), result),
                         mResultListModel.end());
  EXPECT_MODEL(remaining == static_cast<int>(mResultListModel.size()),
               "removing result %d from the result list left %d, expected %zu", result, remaining,
               mResultListModel.size());
}

void Harness::resultListFind() {
  const uint8_t how = mInput.next();
  const int32_t value = chooseIdValue(mInput.next());
  boost::shared_ptr<Kep_Result> out = (how & 1) ? mSentinelResult : boost::shared_ptr<Kep_Result>();
  const boost::shared_ptr<Kep_Result> before = out;
  const bool found = mResultList->FindByRequestID(IdWithValue(value), out);
  for (int element : mResultListModel) {
    // The value is matched literally, markers included: searching for 0 finds a result without a
    // receiver, whereas deliver reads a marker as a request for the oldest entry.
    if (element != kNone && resultId(element) == value) {
      EXPECT_MODEL(found && out == resultPointer(element),
                   "finding %d in the result list: expected result %d", value, element);
      return;
    }
  }
  EXPECT_MODEL(!found && out == before, "finding %d in the result list: expected none", value);
}

// ---------------------------------------------------------------------------
// Request lists

void Harness::requestListPush(bool front) {
  const int list = mInput.next() % 3;
  const int request = pickOrNone(mInput.next(), mRequests.size());
  const boost::shared_ptr<Kep_Request> pointer = requestPointer(request);
  if (list == 2) {
    front ? mBareList->PushFront(pointer) : mBareList->Push(pointer);
  } else {
    front ? mRequestQs[list]->PushFront(pointer) : mRequestQs[list]->Push(pointer);
  }
  // The model stores entries by their place in the list, not by their turn. In the last-in
  // first-out queue, which hands out from the back, a request pushed to the front is therefore the
  // last to come out.
  front ? mRequestLists[list].push_front(request) : mRequestLists[list].push_back(request);
}

void Harness::requestListGetNext() {
  const uint8_t how = mInput.next();
  const int list = how % 3;
  // The list number and the flag bits share one byte: 8 gives list 2 with the back bit set, and 2
  // gives the same list from the front. For the two queues the end is fixed by their kind.
  const bool fromBack = list == 1 || (list == 2 && (how & 8));
  boost::shared_ptr<Kep_Request> out = (how & 16) ? mSentinel : boost::shared_ptr<Kep_Request>();
  const boost::shared_ptr<Kep_Request> before = out;
  bool taken;
  if (list == 2) {
    taken = fromBack ? mBareList->PopBack(out) : mBareList->PopFront(out);
  } else {
    taken = mRequestQs[list]->GetNext(out);
  }
  std::deque<int>& model = mRequestLists[list];
  // As with the result list, a failed take must leave the argument unchanged. A taken empty
  // pointer differs from that: the call answers true.
  if (model.empty()) {
    EXPECT_MODEL(!taken && out == before, "taking from empty list %d", list);
    return;
  }
  const int expected = fromBack ? model.back() : model.front();
  fromBack ? model.pop_back() : model.pop_front();
  EXPECT_MODEL(taken && out == requestPointer(expected), "list %d handed out the wrong request",
               list);
}

void Harness::requestListCancel() {
  const int list = mInput.next() % 3;
  const int32_t value = chooseIdValue(mInput.next());
  const Kep_RequestID id = IdWithValue(value);
  list == 2 ? mBareList->Cancel(id) : mRequestQs[list]->Cancel(id);
  // Only the first request with the identifier is flagged, and it stays in the list. With two
  // requests of identifier 5, a second cancel of 5 finds the first one again and the other stays
  // uncanceled.
  for (int element : mRequestLists[list]) {
    if (element != kNone && requestId(element) == value) {
      mRequests[element].canceled = true;
      break;
    }
  }
}

void Harness::requestListAudit() {
  const int list = mInput.next() % 3;
  const std::string text = list == 2 ? mBareList->audit() : mRequestQs[list]->audit();
  std::string expected;
  for (int element : mRequestLists[list]) {
    // An empty pointer has no line in the audit, though it counts in the list's size.
    if (element == kNone) continue;
    expected += Printf("id: %ld name: ", static_cast<long>(requestId(element)));
    // Escaping itself is checked by the log's tests; here the list's order.
    expected += EscapeControlChars(mRequests[element].name) + "\n";
  }
  EXPECT_MODEL(text == expected, "audit of list %d:\n%s\nexpected:\n%s", list, text.c_str(),
               expected.c_str());
}

void Harness::requestQueueSema() {
  const uint8_t how = mInput.next();
  const uint8_t amount = mInput.next();
  const int queue = how & 1;
  if (how & 2) {
    if (mSema[queue] == 0) return;  // would wait for ever
    EXPECT_MODEL(mRequestQs[queue]->Decrement(), "Decrement with %llu units answered false",
                 static_cast<unsigned long long>(mSema[queue]));
    --mSema[queue];
    return;
  }
  const unsigned long count = kIncrements[amount & 7];
  // An increment that would pass the limit must be refused as a whole. With 1 unit held,
  // 0xFFFFFFFE just fits, while 0xFFFFFFFF makes 0x100000000 and leaves the count at 1.
  const bool fits = count <= kSemaMaximum && mSema[queue] + count <= kSemaMaximum;
  EXPECT_MODEL(mRequestQs[queue]->Increment(count) == fits,
               "Increment(%lu) with %llu units answered %d", count,
               static_cast<unsigned long long>(mSema[queue]), !fits);
  if (fits) mSema[queue] += count;
}

void Harness::requestListCancelAll() {
  const int queue = pickOrNone(mInput.next(), 2);
  // With an empty queue pointer the requests are flagged but no cancel is posted anywhere.
  mBareList->CancelAll(queue == kNone ? boost::shared_ptr<Kep_ResultQ>() : mResultQs[queue].real);
  for (int element : mRequestLists[2]) {
    if (element == kNone) continue;
    if (queue != kNone) {
      // The real posts already happened, in this order, during the walk.
      mResultQs[queue].cancels[requestId(element)] = true;
      log(Printf("KEP: RESULTQ: RequestID [ID: %ld] inserted on cancel list ",
                 static_cast<long>(requestId(element))));
    }
    // Unlike Cancel, this flags every request in the list, including those that share an
    // identifier. They all stay listed.
    mRequests[element].canceled = true;
  }
}

void Harness::requestListRemove() {
  const int request = pickOrNone(mInput.next(), mRequests.size());
  mBareList->Remove(requestPointer(request));
  std::deque<int>& list = mRequestLists[2];
  list.erase(std::remove(list.begin(), list.end(), request), list.end());
}

// Replaces the object, which also returns a queue's semaphore to zero units; requestListClear
// empties the same list and keeps the units.
void Harness::resetRequestList(int list) {
  if (list == 0) mRequestQs[0].reset(new Kep_RequestQFIFO());
  if (list == 1) mRequestQs[1].reset(new Kep_RequestQLIFO());
  if (list == 2) mBareList.reset(new Kep_ThreadSafeRequestQueue());
  mRequestLists[list].clear();
  if (list < 2) mSema[list] = 0;
}

// ---------------------------------------------------------------------------
// Identifiers and identifier lists

void Harness::idListOperation() {
  const uint8_t how = mInput.next();
  const int32_t value = chooseIdValue(mInput.next());
  const int which = how & 1;
  Kep_RequestIDList& list = which == 0 ? mIdList : static_cast<Kep_RequestIDList&>(*mAutoIdList);
  std::set<int32_t>& model = mIdSets[which];
  switch ((how >> 1) & 3) {
    case 0:
      // Lists hold an identifier once, so adding one that is there already changes neither the
      // list nor the set. Markers can be added too and make the whole list invalid.
      list += IdWithValue(value);
      model.insert(value);
      break;
    case 1:
      list += Kep_RequestID(Kep_RequestID::New);
      // Constructing the identifier with New has just drawn a value from the library, and
      // takeFreshValue draws the same one for the model.
      model.insert(takeFreshValue());
      break;
    case 2: {
      const size_t erased = list.erase(IdWithValue(value));
      // Both sides answer how many elements went, which is 0 or 1.
      EXPECT_MODEL(erased == model.erase(value), "erasing %d from id list %d", value, which);
      break;
    }
    case 3: {
      const bool found = list.find(IdWithValue(value)) != list.end();
      EXPECT_MODEL(found == (model.count(value) != 0), "finding %d in id list %d", value, which);
      const Kep_RequestIDList copy(list);
      EXPECT_MODEL(copy.size() == model.size() && copy.isValid() == list.isValid(),
                   "a copy of id list %d differs", which);
      break;
    }
  }
}

// Kep::cancelRequest answers false with no engine running, so cancel() is
// true exactly for an empty list, and empties the list either way.
void Harness::autoIdListCancel() {
  const uint8_t how = mInput.next();
  std::set<int32_t>& model = mIdSets[1];
  switch (how & 3) {
    case 0: {
      const bool answer = mAutoIdList->cancel();
      EXPECT_MODEL(answer == model.empty(), "cancel() of an id list of %zu answered %d",
                   model.size(), answer);
      model.clear();
      break;
    }
    case 1: {
      // The copy is canceled and emptied while the original keeps its identifiers; the model is
      // left unchanged, so checkAll confirms that afterwards.
      Kep_AutoCancelRequestIDList copy(*mAutoIdList);
      EXPECT_MODEL(copy.size() == model.size(), "copy of the auto-cancel id list");
      const bool answer = copy.cancel();
      EXPECT_MODEL(answer == model.empty() && copy.empty(), "cancel() of a copy answered %d",
                   answer);
      break;
    }
    case 2: {
      Kep_AutoCancelRequestIDList other;
      // Gives the target an element beforehand, so the size check can tell replacing the contents
      // from adding to them.
      other += IdWithValue(kIdValues[(how >> 2) & 15]);
      other = *mAutoIdList;
      EXPECT_MODEL(other.size() == model.size(), "assigned auto-cancel id list");
      break;  // `other` cancels its identifiers as it ends
    }
    case 3:
      // Drops the list with whatever it still holds, so the destructor's own handling of its
      // identifiers gets run as well.
      mAutoIdList.reset(new Kep_AutoCancelRequestIDList());
      model.clear();
      break;
  }
}

void Harness::receiverListOperation() {
  const uint8_t how = mInput.next();
  const int receiver = pickOrNone(mInput.next(), mReceivers.size());
  switch (how & 3) {
    case 0:
      *mReceiverList += receiverPointer(receiver);
      mReceiverSet.insert(receiver);
      break;
    case 1:
      mReceiverList->removeFinished();
      for (std::set<int>::iterator element = mReceiverSet.begin(); element != mReceiverSet.end();) {
        // The iterator moves on before the erase, which invalidates the erased position only.
        // Empty pointers have no finished flag and stay.
        const std::set<int>::iterator current = element++;
        if (*current != kNone && mReceivers[*current].finished) mReceiverSet.erase(current);
      }
      break;
    case 2: {
      // Only the empty elements can succeed without an engine.
      const bool expected =
          mReceiverSet.empty() || (mReceiverSet.size() == 1 && *mReceiverSet.begin() == kNone);
      // Canceling a copy must empty the copy and leave the original, so the model's set is cleared
      // only in the other branch.
      if (how & 4) {
        Kep_AutoCancelResultsCBSPList copy(*mReceiverList);
        const bool answer = copy.cancel();
        EXPECT_MODEL(answer == expected && copy.empty(), "cancel() of a receiver list copy");
      } else {
        const bool answer = mReceiverList->cancel();
        EXPECT_MODEL(answer == expected && mReceiverList->empty(),
                     "cancel() of the receiver list answered %d", answer);
        mReceiverSet.clear();
      }
      break;
    }
    case 3:
      if (receiver != kNone) {
        EXPECT_MODEL(!mReceivers[receiver].real->cancelRequest(),
                     "a receiver's cancelRequest answered true with no engine");
      }
      break;
  }
}

void Harness::identifierOperation() {
  const uint8_t how = mInput.next();
  // Bits 0 and 1 of the first byte choose between a full 32-bit value and a table value for each
  // operand, bit 2 the way the first is built and bits 3 and 4 the setter applied at the end.
  const int32_t value = (how & 1) ? mInput.next32() : kIdValues[mInput.next() & 15];
  const int32_t otherValue = (how & 2) ? mInput.next32() : chooseIdValue(mInput.next());
  int32_t expected = value;
  Kep_RequestID id;
  if (how & 4) {
    // Through the constructor, where New (-2) asks for a fresh value.
    id = Kep_RequestID(static_cast<Kep_RequestID::RequestType>(value));
    if (value == Kep_RequestID::New) expected = takeFreshValue();
  } else {
    id = IdWithValue(value);
  }
  const Kep_RequestID other = IdWithValue(otherValue);
  EXPECT_MODEL(id.value() == expected && id.toLong() == expected, "identifier %ld, expected %d",
               id.value(), expected);
  EXPECT_MODEL(id.isValid() == IsValidValue(expected) && id.isNew() == (expected == -2) &&
                   id.isError() == (expected == -1) && id.isNull() == (expected == 0) &&
                   id.isUnsupported() == (expected == -3),
               "the tests of identifier %d", expected);
  // Ordering follows the signed value, which the sorted identifier lists rely on.
  EXPECT_MODEL((id == other) == (expected == otherValue) &&
                   (id != other) == (expected != otherValue) &&
                   (id < other) == (expected < otherValue),
               "comparing %d with %d", expected, otherValue);
  Kep_RequestIDList pair;
  pair += id;
  pair += other;
  // Adding the first identifier again must not grow the list. For 42 and -4 it has 2 elements,
  // starts with -4 and is valid; for 42 and 0 it has 2 elements and is not.
  pair += id;
  EXPECT_MODEL(pair.size() == (expected == otherValue ? 1u : 2u) &&
                   pair.begin()->value() == std::min(expected, otherValue) &&
                   pair.isValid() == (IsValidValue(expected) && IsValidValue(otherValue)),
               "a list of %d and %d", expected, otherValue);
  switch ((how >> 3) & 3) {
    case 1:
      // Stores the marker and draws no fresh value, nor does the copy below; checkAll would see
      // the counter move if either did.
      id.setNew();
      expected = -2;
      break;
    case 2:
      id.setError();
      expected = -1;
      break;
    case 3:
      id.setNull();
      expected = 0;
      break;
  }
  const Kep_RequestID copy(id);
  EXPECT_MODEL(copy.value() == expected, "after a setter the identifier is %ld, expected %d",
               copy.value(), expected);
}

// ---------------------------------------------------------------------------
// Checks

void Harness::checkAll(const char* after) {
  for (int queue = 0; queue < 2; ++queue) {
    ResultQModel& model = mResultQs[queue];
    EXPECT_MODEL(model.real->GetSize() == static_cast<int>(model.list.size()),
                 "after %s result queue %d holds %d results, expected %zu", after, queue,
                 model.real->GetSize(), model.list.size());
    EXPECT_MODEL(model.callbacksSeen == model.callbacksExpected,
                 "after %s queue %d called back %ld times, expected %ld", after, queue,
                 model.callbacksSeen, model.callbacksExpected);
  }
  for (size_t i = 0; i < mReceivers.size(); ++i) {
    // The finished flags are checked for all receivers, so one that changed without its result
    // being disposed of shows up at the next operation.
    EXPECT_MODEL(mReceivers[i].real->isFinished() == mReceivers[i].finished &&
                     mReceivers[i].real->getRequestID().value() == mReceivers[i].id,
                 "after %s receiver %zu (id %d) is %sfinished", after, i, mReceivers[i].id,
                 mReceivers[i].real->isFinished() ? "" : "not ");
  }
  for (size_t i = 0; i < mResults.size(); ++i) {
    const ResultModel& model = mResults[i];
    // The message dereferences model.fuzz, which is fine because the condition can fail only when
    // it is not null.
    EXPECT_MODEL(!model.fuzz || model.fuzz->calls() == model.calls,
                 "after %s result %zu was stepped %d times, expected %d", after, i,
                 model.fuzz->calls(), model.calls);
    EXPECT_MODEL(model.real->isFinalResult() == model.finalResult &&
                     model.real->getRequestID().value() == resultId(static_cast<int>(i)),
                 "after %s result %zu has the wrong final flag or identifier", after, i);
  }
  for (size_t i = 0; i < mRequests.size(); ++i) {
    EXPECT_MODEL(mRequests[i].real->isCanceled() == mRequests[i].canceled &&
                     mRequests[i].real->getRequestID().value() == requestId(static_cast<int>(i)) &&
                     mRequests[i].real->name() == mRequests[i].name,
                 "after %s request %zu is %scanceled", after, i,
                 mRequests[i].real->isCanceled() ? "" : "not ");
  }
  EXPECT_MODEL(mResultList->GetSize() == static_cast<int>(mResultListModel.size()),
               "after %s the result list holds %d, expected %zu", after, mResultList->GetSize(),
               mResultListModel.size());
  for (int list = 0; list < 3; ++list) {
    const int size = list == 2 ? mBareList->GetSize() : mRequestQs[list]->GetSize();
    EXPECT_MODEL(size == static_cast<int>(mRequestLists[list].size()),
                 "after %s request list %d holds %d, expected %zu", after, list, size,
                 mRequestLists[list].size());
  }
  for (int which = 0; which < 2; ++which) {
    const Kep_RequestIDList& list =
        which == 0 ? mIdList : static_cast<const Kep_RequestIDList&>(*mAutoIdList);
    const std::set<int32_t>& model = mIdSets[which];
    // An empty list counts as valid; a single marker makes it invalid.
    bool valid = true;
    for (int32_t value : model) valid = valid && IsValidValue(value);
    EXPECT_MODEL(list.size() == model.size() && list.isValid() == valid,
                 "after %s id list %d holds %zu, expected %zu", after, which, list.size(),
                 model.size());
    std::set<int32_t>::const_iterator expected = model.begin();
    // Both sides are in ascending order. The size check above guarantees that the model's iterator
    // does not run past its end here.
    for (const Kep_RequestID& id : list) {
      EXPECT_MODEL(id.value() == *expected, "after %s id list %d holds %ld where %d belongs", after,
                   which, id.value(), *expected);
      ++expected;
    }
  }
  EXPECT_MODEL(mReceiverList->size() == mReceiverSet.size(),
               "after %s the receiver list holds %zu, expected %zu", after, mReceiverList->size(),
               mReceiverSet.size());
  for (int receiver : mReceiverSet) {
    EXPECT_MODEL(mReceiverList->count(receiverPointer(receiver)) == 1,
                 "after %s receiver %d is missing from the receiver list", after, receiver);
  }
  // The counter moves only when a fresh value is taken, so this catches an operation that draws
  // one too many or one too few.
  EXPECT_MODEL(kep_testing::LastRequestIDValue() == mCounter,
               "after %s the identifier counter is %d, expected %d", after,
               kep_testing::LastRequestIDValue(), mCounter);
  if (mLog) {
    EXPECT_MODEL(mLog->isEnabled() == mLogEnabled, "after %s logging is %d, expected %d", after,
                 mLog->isEnabled(), mLogEnabled);
  }
}

// Everything is released: the queues drop what they hold without delivering
// it or finishing receivers, and nothing the harness made stays shared.
void Harness::tearDown() {
  // The containers go first, so that afterwards the pools should be the sole owners of results and
  // requests.
  for (int queue = 0; queue < 2; ++queue) {
    mResultQs[queue].real.reset();
    mResultQs[queue].list.clear();
  }
  mResultList.reset();
  mRequestQs[0].reset();
  mRequestQs[1].reset();
  mBareList.reset();
  mAutoIdList.reset();
  mReceiverList.reset();
  for (size_t i = 0; i < mReceivers.size(); ++i) {
    EXPECT_MODEL(mReceivers[i].real->isFinished() == mReceivers[i].finished,
                 "releasing the queues changed receiver %zu", i);
  }
  for (size_t i = 0; i < mResults.size(); ++i) {
    EXPECT_MODEL(mResults[i].real.use_count() == 1, "result %zu still has %ld owners", i,
                 mResults[i].real.use_count());
  }
  for (size_t i = 0; i < mRequests.size(); ++i) {
    EXPECT_MODEL(mRequests[i].real.use_count() == 1, "request %zu still has %ld owners", i,
                 mRequests[i].real.use_count());
  }
  // Results and requests hold pointers to receivers, so they have to be released before the
  // receivers' owners can be counted.
  mResults.clear();
  mRequests.clear();
  for (size_t i = 0; i < mReceivers.size(); ++i) {
    EXPECT_MODEL(mReceivers[i].real.use_count() == 1, "receiver %zu still has %ld owners", i,
                 mReceivers[i].real.use_count());
  }
  if (mLog) {
    // The result queues were given this pointer, and they are gone by now.
    EXPECT_MODEL(mLog.use_count() == 1, "the log manager still has %ld owners", mLog.use_count());
    // The closing line is expected only if logging is still on. The manager must be destroyed
    // before the file is read, as it writes that line when it ends.
    if (mLogEnabled) mExpectedLog.push_back("KEP log ENDED");
    mLog.reset();
    checkLogFile();
  }
}

void Harness::checkLogFile() {
  std::ifstream file(mLogPath.c_str());
  EXPECT_MODEL(file.good(), "no log file %s", mLogPath.c_str());
  std::string line;
  size_t number = 0;
  while (std::getline(file, line)) {
    EXPECT_MODEL(number < mExpectedLog.size(), "extra log line %zu: %s", number, line.c_str());
    const std::string& expected = mExpectedLog[number];
    // The stamp takes 27 characters: a bracket, 24 characters, a bracket and a space. "KEP log
    // ENDED" has 13, so its line has 40. The length is tested first, which keeps the fixed
    // positions within a shorter line. What the stamp says is not checked.
    EXPECT_MODEL(line.size() == expected.size() + 27 && line[0] == '[' && line[25] == ']' &&
                     line[26] == ' ' && line.compare(27, std::string::npos, expected) == 0,
                 "log line %zu is\n%s\nexpected\n[<stamp>] %s", number, line.c_str(),
                 expected.c_str());
    ++number;
  }
  // The missing line is looked up only on failure. The loop stops on any extra line, so number is
  // then below the size and the index is valid.
  EXPECT_MODEL(number == mExpectedLog.size(), "the log has %zu lines, expected %zu; missing: %s",
               number, mExpectedLog.size(), mExpectedLog[number].c_str());
  file.close();
  // Later inputs in this process use the same path and must not find old lines there. After a
  // mismatch this is not reached and the log stays for reading.
  std::remove(mLogPath.c_str());
}

// The operations an input byte chooses among, by its value modulo their
// number. Rows are only ever added at the end, so that the corpus keeps
// replaying the same operations.
const Harness::Operation Harness::kOperations[] = {
    {"new receiver", [](Harness& h) { h.newReceiver(); }},
    {"copy receiver", [](Harness& h) { h.copyReceiver(); }},
    {"new result", [](Harness& h) { h.newResult(); }},
    {"copy result", [](Harness& h) { h.copyResult(); }},
    {"push result",
     [](Harness& h) {
       // Read in a statement of its own. C++ does not fix the order in which arguments are
       // evaluated, so two reads inside one call could swap their bytes between compilers and the
       // input would replay differently.
       const int queue = h.mInput.next() & 1;
       h.pushResult(queue, h.pickOrNone(h.mInput.next(), h.mResults.size()), false);
     }},
    {"post cancel",
     [](Harness& h) {
       const int queue = h.mInput.next() & 1;
       h.postCancel(queue, h.chooseIdValue(h.mInput.next()));
     }},
    {"deliver",
     [](Harness& h) {
       const int queue = h.mInput.next() & 1;
       // A marker value is possible here and then asks for the oldest entry, just like the
       // operation below.
       h.deliver(queue, IdWithValue(h.chooseIdValue(h.mInput.next())));
     }},
    {"deliver oldest", [](Harness& h) { h.deliver(h.mInput.next() & 1, Kep_RequestID()); }},
    {"reset result queue", [](Harness& h) { h.makeResultQ(h.mInput.next() & 1); }},
    {"toggle log", [](Harness& h) { h.toggleLog(); }},
    {"new request", [](Harness& h) { h.newRequest(); }},
    {"copy request", [](Harness& h) { h.copyRequest(); }},
    {"list push", [](Harness& h) { h.requestListPush(false); }},
    {"list push front", [](Harness& h) { h.requestListPush(true); }},
    {"list get next", [](Harness& h) { h.requestListGetNext(); }},
    {"list cancel", [](Harness& h) { h.requestListCancel(); }},
    {"list clear", [](Harness& h) { h.requestListClear(); }},
    {"list audit", [](Harness& h) { h.requestListAudit(); }},
    {"queue semaphore", [](Harness& h) { h.requestQueueSema(); }},
    {"list cancel all", [](Harness& h) { h.requestListCancelAll(); }},
    {"list remove", [](Harness& h) { h.requestListRemove(); }},
    {"reset list", [](Harness& h) { h.resetRequestList(h.mInput.next() % 3); }},
    {"id list", [](Harness& h) { h.idListOperation(); }},
    {"auto-cancel ids", [](Harness& h) { h.autoIdListCancel(); }},
    {"receiver list", [](Harness& h) { h.receiverListOperation(); }},
    {"identifier", [](Harness& h) { h.identifierOperation(); }},
    {"result list push", [](Harness& h) { h.resultListPush(); }},
    {"result list front", [](Harness& h) { h.resultListFront(); }},
    {"result list remove", [](Harness& h) { h.resultListRemove(); }},
    {"result list find", [](Harness& h) { h.resultListFind(); }},
    {"result list clear", [](Harness& h) { h.resultListClear(); }},
};

void Harness::toggleLog() {
  const bool on = (mInput.next() & 1) != 0;
  if (!mLog) return;
  // Enabling what is already enabled is expected to write nothing, although the real call is made
  // each time.
  if (on != mLogEnabled) {
    if (on) {
      mLogEnabled = true;
      // log ignores lines while logging is off. So the flag is raised before this line and, in the
      // other branch, lowered after its line, as both lines belong in the file.
      log("KEP logging ENABLED");
    } else {
      log("KEP logging DISABLED");
      mLogEnabled = false;
    }
  }
  mLog->enable(on);
}

void Harness::requestListClear() {
  const int list = mInput.next() % 3;
  // The semaphore's units are not touched, so mSema stays as it is.
  list == 2 ? mBareList->Clear() : mRequestQs[list]->Clear();
  mRequestLists[list].clear();
}

void Harness::resultListClear() {
  if (mInput.next() & 1) {
    mResultList.reset(new Kep_ThreadSafeResultQImpl());  // releases what it holds
  } else {
    mResultList->Clear();
  }
  mResultListModel.clear();
}

void Harness::run() {
  const uint8_t header = mInput.next();
  // The header's bits 5 to 7 pick the counter start, bit 4 the log, bits 0 and 1 the callback of
  // queue 0, bits 2 and 3 that of queue 1. 0xB6 starts at -6 with a log, an empty function for
  // queue 0 and a counting callback for queue 1.
  mCounter = kCounterStarts[(header >> 5) & 7];
  // The library's counter outlives a single input. Setting it here makes the input behave the same
  // whatever ran before it, and it must happen before any identifier is drawn.
  kep_testing::SetLastRequestIDValue(mCounter);
  if (header & 16) {
    mLog = boost::make_shared<FuzzLog>(mLogPath.c_str());
    mLogEnabled = true;
    // These two lines come from creating the manager, in this order, and are added directly rather
    // than through log.
    mExpectedLog.push_back("KEP logging ENABLED");
    mExpectedLog.push_back("KEP log STARTED in file: " + mLogPath);
  }
  mResultQs[0].callback = static_cast<CallbackKind>(header & 3);
  mResultQs[1].callback = static_cast<CallbackKind>((header >> 2) & 3);
  makeResultQ(0);
  makeResultQ(1);
  mResultList.reset(new Kep_ThreadSafeResultQImpl());
  resetRequestList(0);
  resetRequestList(1);
  resetRequestList(2);
  mAutoIdList.reset(new Kep_AutoCancelRequestIDList());
  mReceiverList.reset(new Kep_AutoCancelResultsCBSPList());

  constexpr size_t kOperationCount = sizeof(kOperations) / sizeof(kOperations[0]);
  // The loop ends when the input is used up. An operation that begins on the last byte still runs,
  // reading zeros for its arguments.
  for (size_t count = 0; count < kMaxOperations && !mInput.empty(); ++count) {
    const Operation& operation = kOperations[mInput.next() % kOperationCount];
    if (mTrace) std::fprintf(stderr, "kep_fuzz: %s\n", operation.name);
    operation.run(*this);
    checkAll(operation.name);
  }
  tearDown();
}

const std::string& LogPath() {
  static const std::string path = [] {
    const char* directory = std::getenv("TMPDIR");
    // The process number keeps fuzzers that run side by side from writing to one file. An unset or
    // empty TMPDIR falls back to /tmp.
    return std::string(directory && *directory ? directory : "/tmp") + "/kep_fuzz_" +
           std::to_string(static_cast<long>(getpid())) + ".log";
  }();
  return path;
}

}  // namespace

// libFuzzer looks for this unmangled name and calls it once per input in the same process. Each
// call therefore builds a new harness, and a mismatch aborts instead of returning.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes input(data, size);
  Harness harness(input, LogPath());
  harness.run();
  return 0;
}
