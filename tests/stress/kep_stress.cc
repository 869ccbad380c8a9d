// Randomized stress of the whole engine against a model.
//
// Several host threads send requests to FIFO, LIFO and default queues of
// several pool sizes; one thread cancels (by identifier, by receiver, through
// both auto-cancel lists, by list, and now and then everything); one thread
// delivers (deliverNext, blocking waits, and waitUntilIdle at the end) while
// requests push partial and final results, some taking several delivery
// steps. At the end the model checks every request:
//   - processed at most once, and never both processed and answered as canceled;
//   - when neither canceled nor caught by cancelAllRequests: every result
//     delivered, each exactly once, in push order, every step of it;
//   - for every request: results delivered in push order, none twice, and no
//     delivery step that began after a cancel of it had returned;
//   - a request canceled right after a worker took it (it cancels itself when
//     the worker first looks at its mark) is answered as canceled or runs
//     seeing the mark;
//   - the engine reaches idle and shutdown returns.
// Usage: kep_stress [--seed N] [--seconds S] [--senders N] [--max-requests N]
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "kep/kep.h"

namespace {

struct Options {
  uint64_t seed = 1;
  double seconds = 5;
  int senders = 3;
  long maxRequests = 300000;  // bounds the model's memory on long runs
};

std::atomic<long> gFaults(0);

void fault(const char* what, long id) {
  if (gFaults.fetch_add(1) < 20) std::fprintf(stderr, "FAULT: %s (request %ld)\n", what, id);
}

// Counts cancels that have returned; a request remembers the count at the
// return of its own cancel, the delivering thread reads it before each
// delivery call. A step that starts after the cancel returned sees the
// request's mark at or below the count it read.
std::atomic<long> gCancelClock(0);

// Orders request completions against cancelAllRequests calls.
std::atomic<long> gEventClock(0);

// What the model knows of one request. Written by the sending, canceling and
// delivering threads through atomics; the vectors by the delivering thread
// only.
struct Record {
  int index = 0;
  int resultsPlanned = 0;
  std::vector<int> stepsPlanned;  // extra delivery steps per result
  std::atomic<int> processCalls{0};
  std::atomic<int> canceledAnswers{0};
  std::atomic<long> canceledAt{0};  // gCancelClock mark of a returned cancel
  std::atomic<bool> cancelTried{false};
  bool cancelsOnTake = false;  // cancels itself when the worker first looks
  std::atomic<bool> canceledOnTake{false};
  long completedAt = 0;               // gEventClock when the final result completed
  std::vector<int> resultsCompleted;  // sequence numbers, in completion order
  std::vector<int> stepsSeen;         // per result
};

// Bounds the requests in flight: a sender takes a unit before it sends; the
// unit comes back when the request and its final result are both gone
// (delivered, dropped, or the request dropped unanswered).
class Budget {
 public:
  explicit Budget(long units) : mUnits(units) {}
  // False when `stop` was set while waiting.
  bool take(const std::atomic<bool>& stop) {
    std::unique_lock<std::mutex> lock(mMutex);
    while (mUnits == 0) {
      if (stop.load()) return false;
      mChanged.wait_for(lock, std::chrono::milliseconds(5));
    }
    --mUnits;
    return true;
  }
  void give() {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mUnits;
    mChanged.notify_one();
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  long mUnits;
};

Budget gBudget(4000);

struct BudgetUnit {
  ~BudgetUnit() { gBudget.give(); }
};

class StressReceiver : public Kep_ResultsCB {
 public:
  explicit StressReceiver(Record* record) : record(record) {}
  Record* record;
};

class StressBlockingReceiver : public StressReceiver, public Kep_Blocking {
 public:
  explicit StressBlockingReceiver(Record* record) : StressReceiver(record) {}
  bool waitForResults(long timeoutMilliseconds) override {
    return waitForCompletion(getRequestID(), timeoutMilliseconds);
  }
};

long gDeliveryCallClock = 0;  // the delivering thread's read of gCancelClock

class StressResult : public Kep_Result {
 public:
  StressResult(boost::shared_ptr<Kep_ResultsCB> receiver, Record* record, int sequence,
               bool finalResult, boost::shared_ptr<BudgetUnit> unit)
      : Kep_Result(receiver, finalResult), mRecord(record), mSequence(sequence), mUnit(unit) {}

  bool deliverNext() override {
    const long canceledAt = mRecord->canceledAt.load();
    if (canceledAt != 0 && canceledAt <= gDeliveryCallClock) {
      fault("delivery step after a returned cancel", getRequestID().value());
    }
    int& seen = mRecord->stepsSeen[mSequence];
    const bool more = seen < mRecord->stepsPlanned[mSequence];
    ++seen;
    if (!more) {
      if (!mRecord->resultsCompleted.empty() && mRecord->resultsCompleted.back() >= mSequence) {
        fault("result delivered out of push order or twice", getRequestID().value());
      }
      mRecord->resultsCompleted.push_back(mSequence);
      if (isFinalResult()) {
        mRecord->completedAt = gEventClock.fetch_add(1) + 1;
        if (StressBlockingReceiver* blocking =
                dynamic_cast<StressBlockingReceiver*>(resultsCB().get())) {
          blocking->setBlockingFinished();
        }
      }
    }
    return more;
  }

 private:
  Record* mRecord;
  int mSequence;
  boost::shared_ptr<BudgetUnit> mUnit;
};

class StressRequest : public Kep_Request {
 public:
  // `unit` (may be empty) is the sender's unit of the budget.
  StressRequest(boost::shared_ptr<Kep_ResultsCB> receiver, Record* record,
                boost::shared_ptr<BudgetUnit> unit)
      : Kep_Request("stress", receiver), mRecord(record), mUnit(unit) {}

  // The worker looks at the mark right after it has taken the request: a
  // cancel made here lands in the gap between taking and running.
  bool isCanceled() const override {
    if (mRecord->cancelsOnTake && !mRecord->canceledOnTake.exchange(true)) cancelOnTake();
    return Kep_Request::isCanceled();
  }

  void process(boost::shared_ptr<Kep_ResultQ> resultQ) override {
    if (mRecord->processCalls.fetch_add(1) != 0) fault("processed twice", getRequestID().value());
    if (mRecord->canceledOnTake.load() && !isCanceled()) {
      fault("a cancel that answered true right after the take never reached the request",
            getRequestID().value());
    }
    for (int i = 0; i < mRecord->resultsPlanned; ++i) {
      const bool finalResult = i + 1 == mRecord->resultsPlanned;
      resultQ->Push(
          boost::make_shared<StressResult>(resultsCB(), mRecord, i, finalResult,
                                           finalResult ? mUnit : boost::shared_ptr<BudgetUnit>()));
    }
  }

 protected:
  boost::shared_ptr<Kep_Result> makeCanceledResult() override {
    mRecord->canceledAnswers.fetch_add(1);
    return Kep_Request::makeCanceledResult();
  }

 private:
  void cancelOnTake() const {
    mRecord->cancelTried.store(true);
    const Kep_RequestID id = getRequestID();
    if (!Kep::cancelRequest(id)) {
      fault("cancelRequest of a valid identifier answered false", id.value());
      return;
    }
    mRecord->canceledAt.store(gCancelClock.fetch_add(1) + 1);
  }

  Record* mRecord;
  boost::shared_ptr<BudgetUnit> mUnit;
};

// Every request of the run, in the order its sending began.
class Registry {
 public:
  Record* add(std::mt19937_64& random) {
    std::unique_ptr<Record> record(new Record());
    record->resultsPlanned = 1 + static_cast<int>(random() % 3);
    for (int i = 0; i < record->resultsPlanned; ++i) {
      record->stepsPlanned.push_back(random() % 4 == 0 ? 1 + static_cast<int>(random() % 2) : 0);
    }
    record->stepsSeen.assign(record->resultsPlanned, 0);
    record->cancelsOnTake = random() % 100 == 0;
    std::lock_guard<std::mutex> lock(mMutex);
    record->index = static_cast<int>(mRecords.size());
    mRecords.push_back(std::move(record));
    mReceivers.push_back(boost::shared_ptr<StressReceiver>());
    return mRecords.back().get();
  }
  void setReceiver(Record* record, const boost::shared_ptr<StressReceiver>& receiver) {
    std::lock_guard<std::mutex> lock(mMutex);
    mReceivers[record->index] = receiver;
  }
  // A recent receiver, or empty when none is sent yet.
  boost::shared_ptr<StressReceiver> pick(std::mt19937_64& random) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mReceivers.empty()) return boost::shared_ptr<StressReceiver>();
    const size_t window = std::min<size_t>(mReceivers.size(), 200);
    return mReceivers[mReceivers.size() - 1 - random() % window];
  }
  // A cancelAllRequests that began at event `start` has returned: requests
  // registered so far and not completed before it began may have been
  // dropped unanswered.
  void noteCancelAll(long start) {
    std::lock_guard<std::mutex> lock(mMutex);
    mCancelAlls.push_back(CancelAll{start, mRecords.size()});
  }
  bool mayBeDroppedByCancelAll(const Record& record) {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const CancelAll& cancelAll : mCancelAlls) {
      const bool completedBefore = record.completedAt != 0 && record.completedAt < cancelAll.start;
      if (static_cast<size_t>(record.index) < cancelAll.registered && !completedBefore) return true;
    }
    return false;
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRecords.size();
  }
  std::vector<Record*> all() {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<Record*> records;
    for (const std::unique_ptr<Record>& record : mRecords) records.push_back(record.get());
    return records;
  }

 private:
  std::mutex mMutex;
  std::vector<std::unique_ptr<Record> > mRecords;
  std::vector<boost::shared_ptr<StressReceiver> > mReceivers;
  struct CancelAll {
    long start;
    size_t registered;
  };
  std::vector<CancelAll> mCancelAlls;
};

// Wakes the delivering thread; the callback notifies only when it sleeps.
class Wakeup {
 public:
  void notify() {
    std::lock_guard<std::mutex> lock(mMutex);
    mPending = true;
    mChanged.notify_one();
  }
  void waitBriefly() {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait_for(lock, std::chrono::milliseconds(5), [this] { return mPending; });
    mPending = false;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mPending = false;
};

Wakeup gWakeup;
void resultsAvailable() { gWakeup.notify(); }

struct Totals {
  std::atomic<long> requests{0};
  std::atomic<long> cancels{0};
  std::atomic<long> cancelAlls{0};
  std::atomic<long> blockingWaits{0};
  long results = 0;
  long steps = 0;
  long checkedInFull = 0;  // requests whose every result the model required
};

class Stress {
 public:
  explicit Stress(const Options& options) : mOptions(options) {}
  int run();

 private:
  void addQueues();
  Kep_RequestQPolicyHandle pickQueue(std::mt19937_64& random);
  void sendOne(std::mt19937_64& random, bool blocking);
  void senderLoop(uint64_t seed);
  void cancelerLoop(uint64_t seed);
  void cancelOne(std::mt19937_64& random);
  void delivererLoop(uint64_t seed);
  void drainUntilIdle();
  void check();

  const Options mOptions;
  Registry mRegistry;
  Totals mTotals;
  std::vector<Kep_RequestQPolicyHandle> mQueues;
  std::atomic<bool> mStop{false};
};

void Stress::addQueues() {
  const struct {
    RequestQType type;
    unsigned long pool;
  } kQueues[] = {{kRequestQTypeFIFO, 1},
                 {kRequestQTypeFIFO, 3},
                 {kRequestQTypeLIFO, 2},
                 {kRequestQTypeLIFO, 4}};
  for (const auto& queue : kQueues) {
    Kep_RequestQPolicyHandle handle(0ul);
    if (!Kep::addQueue(
            boost::make_shared<Kep_RequestQPolicy>(queue.type, kThreadPriorityDefault, queue.pool),
            handle)) {
      fault("addQueue refused", 0);
    }
    mQueues.push_back(handle);
  }
  mQueues.push_back(Kep_RequestQPolicyHandle(0ul));  // the default queue
}

Kep_RequestQPolicyHandle Stress::pickQueue(std::mt19937_64& random) {
  return mQueues[random() % mQueues.size()];
}

void Stress::sendOne(std::mt19937_64& random, bool blocking) {
  Record* record = mRegistry.add(random);
  boost::shared_ptr<StressReceiver> receiver;
  if (blocking) {
    receiver = boost::make_shared<StressBlockingReceiver>(record);
  } else {
    receiver = boost::make_shared<StressReceiver>(record);
    mRegistry.setReceiver(record, receiver);
  }
  // Blocking waits go to FIFO queues, where their requests are taken next.
  const Kep_RequestQPolicyHandle queue = blocking ? mQueues[random() % 2] : pickQueue(random);
  boost::shared_ptr<BudgetUnit> unit;
  if (!blocking) unit = boost::make_shared<BudgetUnit>();
  const Kep_RequestID id =
      Kep::sendRequest(boost::make_shared<StressRequest>(receiver, record, unit), queue);
  if (id != receiver->getRequestID()) fault("sendRequest answered another identifier", id.value());
  mTotals.requests.fetch_add(1);
  if (blocking) {
    mTotals.blockingWaits.fetch_add(1);
    static_cast<StressBlockingReceiver&>(*receiver).waitForResults(5000);
  }
}

void Stress::senderLoop(uint64_t seed) {
  std::mt19937_64 random(seed);
  while (static_cast<long>(mRegistry.size()) < mOptions.maxRequests && gBudget.take(mStop)) {
    sendOne(random, false);
  }
}

void Stress::cancelOne(std::mt19937_64& random) {
  const boost::shared_ptr<StressReceiver> receiver = mRegistry.pick(random);
  if (!receiver) return;
  Record* record = receiver->record;
  record->cancelTried.store(true);
  const Kep_RequestID id = receiver->getRequestID();
  bool returnedTrue = false;
  switch (random() % 5) {
    case 0:
      returnedTrue = Kep::cancelRequest(id);
      if (!returnedTrue) fault("cancelRequest of a valid identifier answered false", id.value());
      break;
    case 1:
      receiver->cancelRequest();  // false once the receiver finished: no strict check
      break;
    case 2: {
      Kep_AutoCancelRequestIDList ids;
      ids += id;
      returnedTrue = true;  // Kep::cancelRequest of a valid id while running
      break;
    }
    case 3: {
      Kep_AutoCancelResultsCBSPList receivers;
      receivers += receiver;
      break;
    }
    default: {
      Kep_RequestIDList ids;
      ids += id;
      returnedTrue = Kep::cancelRequests(ids);
      break;
    }
  }
  if (returnedTrue) record->canceledAt.store(gCancelClock.fetch_add(1) + 1);
  mTotals.cancels.fetch_add(1);
}

// One cancel for about every ten requests sent, and a cancelAllRequests for
// about every twenty thousand, so most requests run their course.
void Stress::cancelerLoop(uint64_t seed) {
  std::mt19937_64 random(seed);
  size_t lastSeen = 0;
  while (!mStop.load()) {
    const size_t sent = mRegistry.size();
    if (sent < lastSeen + 10) {
      std::this_thread::yield();
      continue;
    }
    lastSeen = sent;
    if (random() % 2000 == 0) {
      const long start = gEventClock.fetch_add(1) + 1;
      Kep::cancelAllRequests();
      mRegistry.noteCancelAll(start);
      mTotals.cancelAlls.fetch_add(1);
    } else {
      cancelOne(random);
    }
  }
}

void Stress::delivererLoop(uint64_t seed) {
  std::mt19937_64 random(seed);
  while (!mStop.load()) {
    gDeliveryCallClock = gCancelClock.load();
    if (!Kep::deliverNext(Kep_RequestID())) gWakeup.waitBriefly();
    if (random() % 5000 == 0) sendOne(random, true);
  }
}

void progressStep() {}

void Stress::drainUntilIdle() {
  while (!Kep::isIdle()) {
    gDeliveryCallClock = gCancelClock.load();
    if (!Kep::deliverNext(Kep_RequestID())) gWakeup.waitBriefly();
  }
  // A few last requests, delivered by waitUntilIdle's own steps.
  std::mt19937_64 random(mOptions.seed);
  for (int i = 0; i < 3; ++i) {
    Record* record = mRegistry.add(random);
    boost::shared_ptr<StressReceiver> receiver = boost::make_shared<StressReceiver>(record);
    mRegistry.setReceiver(record, receiver);
    Kep::sendRequest(
        boost::make_shared<StressRequest>(receiver, record, boost::shared_ptr<BudgetUnit>()),
        mQueues[i]);
    mTotals.requests.fetch_add(1);
  }
  gDeliveryCallClock = gCancelClock.load();
  Kep::waitUntilIdle(&progressStep);
}

void Stress::check() {
  for (Record* record : mRegistry.all()) {
    const long id = record->index;
    if (record->processCalls.load() + record->canceledAnswers.load() > 1) {
      fault("both processed and answered as canceled", id);
    }
    for (int sequence : record->resultsCompleted) {
      mTotals.steps += record->stepsSeen[sequence];
    }
    mTotals.results += static_cast<long>(record->resultsCompleted.size());
    if (record->cancelTried.load() || mRegistry.mayBeDroppedByCancelAll(*record)) continue;
    ++mTotals.checkedInFull;
    if (record->processCalls.load() != 1) fault("request never processed", id);
    if (static_cast<int>(record->resultsCompleted.size()) != record->resultsPlanned) {
      fault("results lost", id);
      continue;
    }
    for (int i = 0; i < record->resultsPlanned; ++i) {
      if (record->resultsCompleted[i] != i) fault("results out of order", id);
      if (record->stepsSeen[i] != record->stepsPlanned[i] + 1) fault("delivery steps lost", id);
    }
  }
}

// Ends the process if the run hangs: a deadlock must fail, not stall CI.
void startWatchdog(double seconds) {
  std::thread([seconds] {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    std::fprintf(stderr, "FAULT: the run did not finish within %.0f s (hang)\n", seconds);
    std::_Exit(3);
  }).detach();
}

int Stress::run() {
  boost::shared_ptr<boost::function<void()> > callback(
      new boost::function<void()>(&resultsAvailable));
  if (!Kep::startup(callback, nullptr)) {
    fault("startup failed", 0);
    return 1;
  }
  addQueues();
  std::vector<std::thread> threads;
  for (int i = 0; i < mOptions.senders; ++i) {
    threads.emplace_back(&Stress::senderLoop, this, mOptions.seed * 1000 + i);
  }
  threads.emplace_back(&Stress::cancelerLoop, this, mOptions.seed * 1000 + 500);
  std::thread deliverer(&Stress::delivererLoop, this, mOptions.seed * 1000 + 900);

  std::this_thread::sleep_for(std::chrono::duration<double>(mOptions.seconds));
  mStop.store(true);
  for (std::thread& thread : threads) thread.join();
  deliverer.join();
  drainUntilIdle();
  if (!Kep::isIdle()) fault("engine not idle after waitUntilIdle", 0);
  Kep::shutdown();
  check();
  std::printf(
      "stress: requests=%ld fully-checked=%ld results=%ld steps=%ld cancels=%ld cancelAll=%ld "
      "blocking=%ld seed=%llu faults=%ld\n",
      mTotals.requests.load(), mTotals.checkedInFull, mTotals.results, mTotals.steps,
      mTotals.cancels.load(), mTotals.cancelAlls.load(), mTotals.blockingWaits.load(),
      static_cast<unsigned long long>(mOptions.seed), gFaults.load());
  if (gFaults.load() != 0) {
    std::printf("reproduce with: kep_stress --seed %llu --seconds %g --senders %d\n",
                static_cast<unsigned long long>(mOptions.seed), mOptions.seconds, mOptions.senders);
  }
  return gFaults.load() == 0 ? 0 : 1;
}

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seed") == 0) {
      options.seed = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--seconds") == 0) {
      options.seconds = std::strtod(argv[i + 1], nullptr);
    } else if (std::strcmp(argv[i], "--max-requests") == 0) {
      options.maxRequests = std::atol(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--senders") == 0) {
      options.senders = std::atoi(argv[i + 1]);
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && options.seconds > 0 && options.senders > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: kep_stress [--seed N] [--seconds S] [--senders N] [--max-requests N]\n");
    return 2;
  }
  startWatchdog(options.seconds * 4 + 120);
  Stress stress(options);
  return stress.run();
}
