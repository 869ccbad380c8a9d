// The threading layer: recursive mutexes and their scoped lock, counting
// semaphores with timed waits, threads started from cloned bodies with a name
// and a priority, thread handles and joining, the creation seam, and the
// atomic counter.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.h"
#include "threads/errors.h"
#include "threads/mutex.h"
#include "threads/sema.h"
#include "threads/thread.h"
#include "threads/thread_safe_long.h"
#include "threads/thread_test_seam.h"
#include "threads/time_out.h"

namespace {

using kep_test::CountDown;
using kep_test::Gate;
using kep_test::kWaitLimit;
using kep_test::waitUntil;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Bounds for timed waits: a 50 ms wait must take at least about that long and
// far less than this.
constexpr milliseconds kFiftyMsLowerBound(45);
constexpr milliseconds kGenerousUpperBound(5000);
constexpr int64_t kFiftyMs = -50000;

pid_t currentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Whether the thread `tid` of this process sleeps in the kernel (state 'S'),
// which is where a waiter of a semaphore or mutex ends up.
bool isSleeping(pid_t tid) {
  if (tid == 0) return false;
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t end = text.rfind(')');  // The name may hold blanks and parentheses.
  return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S';
}

// Waits until a waiter either sleeps or has answered, so that whatever the
// test does next reaches it in its wait whenever the wait is still going on.
template <typename T>
bool waitUntilAsleepOrDone(const std::atomic<pid_t>& tid, const std::future<T>& answer) {
  return waitUntil([&] {
    return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
           isSleeping(tid.load());
  });
}

int64_t absoluteMicrosecondsFromNow(milliseconds delay) {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             (std::chrono::system_clock::now() + delay).time_since_epoch())
      .count();
}

// The time-out forms of the layer, each with the least time a wait on an
// unavailable resource must take.
struct TimeOutCase {
  const char* label;
  std::function<int64_t()> timeout;
  milliseconds leastWait;
};

std::vector<TimeOutCase> boundedTimeOuts() {
  return {
      {"zero tries once", [] { return int64_t(0); }, milliseconds(0)},
      {"-50000 is 50 ms", [] { return kFiftyMs; }, kFiftyMsLowerBound},
      {"absolute 50 ms ahead", [] { return absoluteMicrosecondsFromNow(milliseconds(50)); },
       kFiftyMsLowerBound},
      {"absolute in the past", [] { return int64_t(1); }, milliseconds(0)},
  };
}

// Time-outs too long for any clock: each must wait as if unbounded rather than
// give up at once.
const int64_t kHugeTimeOuts[] = {
    INT64_MIN,               // minus the largest microsecond count
    -INT64_MAX,              // about 292000 years from now
    -(INT64_C(1) << 62),     // beyond what the clock holds in nanoseconds
    Threads::kInfinite - 1,  // an absolute point past the year 2262
    INT64_C(1) << 62,        // likewise
};

// ---------------------------------------------------------------------------
// Mutex

class MutexTest : public ::testing::TestWithParam<bool> {
 protected:
  Threads::Mutex mMutex{"Test Mutex", GetParam()};
};

// Runs `work` on a thread of its own and answers its result.
template <typename F>
auto onOtherThread(F work) -> decltype(work()) {
  auto answer = std::async(std::launch::async, work);
  EXPECT_EQ(std::future_status::ready, answer.wait_for(kWaitLimit));
  return answer.get();
}

TEST_P(MutexTest, OwnerLocksAgainAndOthersWaitUntilTheLastUnlock) {
  ASSERT_TRUE(mMutex.Lock(nullptr, Threads::kInfinite));
  ASSERT_TRUE(mMutex.Lock("again", Threads::kInfinite));
  ASSERT_TRUE(mMutex.Lock(nullptr, 0)) << "the owner must not wait for itself";

  auto tryLockElsewhere = [this] {
    const bool locked = mMutex.Lock(nullptr, 0);
    if (locked) mMutex.Unlock(nullptr);
    return locked;
  };
  EXPECT_FALSE(onOtherThread(tryLockElsewhere));
  EXPECT_EQ(Threads::kThreadOk, mMutex.Unlock(nullptr));
  EXPECT_EQ(Threads::kThreadOk, mMutex.Unlock(nullptr));
  EXPECT_FALSE(onOtherThread(tryLockElsewhere)) << "one lock of three is still held";

  // A waiter that blocks while the last lock is held gets the mutex once it
  // goes.
  std::atomic<pid_t> waiterTid(0);
  auto waiter = std::async(std::launch::async, [&] {
    waiterTid = currentTid();
    const bool locked = mMutex.Lock(nullptr, Threads::kInfinite);
    const Threads::ThreadErrorCode unlocked = mMutex.Unlock(nullptr);
    return locked && unlocked == Threads::kThreadOk;
  });
  ASSERT_TRUE(waitUntilAsleepOrDone(waiterTid, waiter));
  EXPECT_NE(std::future_status::ready, waiter.wait_for(std::chrono::seconds(0)))
      << "the waiter got a mutex that is still held";
  EXPECT_EQ(Threads::kThreadOk, mMutex.Unlock(nullptr));
  ASSERT_EQ(std::future_status::ready, waiter.wait_for(kWaitLimit));
  EXPECT_TRUE(waiter.get());

  EXPECT_EQ(Threads::kThreadNotOwner, mMutex.Unlock(nullptr)) << "every lock was released";
  EXPECT_TRUE(onOtherThread(tryLockElsewhere));
}

TEST_P(MutexTest, UnlockByAThreadThatDoesNotHoldItAnswersNotOwner) {
  EXPECT_EQ(Threads::kThreadNotOwner, mMutex.Unlock(nullptr)) << "nobody holds it";

  ASSERT_TRUE(mMutex.Lock(nullptr, Threads::kInfinite));
  EXPECT_EQ(Threads::kThreadNotOwner, onOtherThread([this] { return mMutex.Unlock("other"); }));
  EXPECT_FALSE(onOtherThread([this] { return mMutex.Lock(nullptr, 0); }))
      << "a refused Unlock must leave the mutex held";
  EXPECT_EQ(Threads::kThreadOk, mMutex.Unlock(nullptr));
}

TEST_P(MutexTest, BoundedLockGivesUpWhileAnotherThreadHoldsIt) {
  ASSERT_TRUE(mMutex.Lock(nullptr, Threads::kInfinite));
  for (const TimeOutCase& c : boundedTimeOuts()) {
    SCOPED_TRACE(c.label);
    const int64_t timeout = c.timeout();
    const auto start = steady_clock::now();
    EXPECT_FALSE(onOtherThread([&] { return mMutex.Lock(nullptr, timeout); }));
    const auto waited = steady_clock::now() - start;
    EXPECT_GE(waited, c.leastWait);
    EXPECT_LT(waited, kGenerousUpperBound);
  }
  EXPECT_EQ(Threads::kThreadOk, mMutex.Unlock(nullptr));

  // Free, every bounded form locks at once.
  for (const TimeOutCase& c : boundedTimeOuts()) {
    SCOPED_TRACE(c.label);
    const int64_t timeout = c.timeout();
    EXPECT_TRUE(onOtherThread([&] {
      const bool locked = mMutex.Lock(nullptr, timeout);
      return locked && mMutex.Unlock(nullptr) == Threads::kThreadOk;
    }));
  }
}

TEST_P(MutexTest, TimeOutTooLongForTheClockWaitsForTheHolder) {
  for (const int64_t timeout : kHugeTimeOuts) {
    SCOPED_TRACE(timeout);
    ASSERT_TRUE(mMutex.Lock(nullptr, Threads::kInfinite));
    std::atomic<pid_t> waiterTid(0);
    auto waiter = std::async(std::launch::async, [&] {
      waiterTid = currentTid();
      const bool locked = mMutex.Lock(nullptr, timeout);
      if (locked) mMutex.Unlock(nullptr);
      return locked;
    });
    EXPECT_TRUE(waitUntilAsleepOrDone(waiterTid, waiter));
    EXPECT_EQ(Threads::kThreadOk, mMutex.Unlock(nullptr));
    ASSERT_EQ(std::future_status::ready, waiter.wait_for(kWaitLimit));
    EXPECT_TRUE(waiter.get()) << "the wait gave up instead of waiting for the holder";
  }
}

TEST_P(MutexTest, TenureHoldsForItsScopeNestsAndReleasesWhenAnExceptionPasses) {
  auto heldElsewhere = [this] {
    return onOtherThread([this] {
      const bool locked = mMutex.Lock(nullptr, 0);
      if (locked) mMutex.Unlock(nullptr);
      return !locked;
    });
  };
  {
    Threads::MutexTenure outer(mMutex, nullptr);
    {
      Threads::MutexTenure inner(mMutex, "nested");
      EXPECT_TRUE(heldElsewhere());
    }
    EXPECT_TRUE(heldElsewhere()) << "the outer tenure still holds it";
  }
  EXPECT_FALSE(heldElsewhere());

  try {
    Threads::MutexTenure tenure(mMutex, nullptr);
    throw std::runtime_error("leaves the scope");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(heldElsewhere());
  EXPECT_EQ(Threads::kThreadNotOwner, mMutex.Unlock(nullptr));
}

// A mutex that lockers race for, and the count they raise under it.
struct LockRace {
  LockRace(bool spin, int lockers) : mutex("Racing Mutex", spin), lockersDone(lockers) {}
  Threads::Mutex mutex;
  long counter = 0;
  CountDown lockersDone;
};

// Runs `lockers` threads that each call `lockOnce(race, locker, locked)` until
// it has answered true `locksEach` times (an answer true says it raised the
// count under the mutex once), with a gap between holds that varies, then
// checks that every increment was kept, that no waiter was left asleep behind
// a free mutex, and that the last release left it free.
template <typename LockOnce>
void expectLockersAllGetTheMutexInTurn(bool spin, int lockers, int locksEach, LockOnce lockOnce) {
  std::unique_ptr<LockRace> race(new LockRace(spin, lockers));
  std::vector<std::thread> threads;
  for (int i = 0; i < lockers; ++i) {
    threads.emplace_back([shared = race.get(), i, locksEach, lockOnce] {
      for (int locked = 0; locked < locksEach;) {
        if (!lockOnce(*shared, i, locked)) continue;
        ++locked;
        for (volatile int gap = (locked * 7 + i) % 256; gap > 0;) gap = gap - 1;
      }
      shared->lockersDone.arrive();
    });
  }
  const bool done = race->lockersDone.wait();
  EXPECT_TRUE(done) << "a waiter was left asleep behind a free mutex";
  if (!done) {
    // The stranded threads still use the race: both are left behind.
    for (std::thread& thread : threads) thread.detach();
    static_cast<void>(race.release());
    return;
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(long(lockers) * locksEach, race->counter);
  EXPECT_TRUE(race->mutex.Lock(nullptr, 0)) << "the last release left the mutex free";
  race->mutex.Unlock(nullptr);
}

// Threads race for the mutex, some with short time-outs or none at all that
// give up while a wake-up may be on its way to them, some locking it again
// inside: every increment under the mutex is kept, and no waiter is left
// asleep behind a free mutex. The hold and the gap vary, so that waiters spin,
// sleep and are woken in every order.
TEST_P(MutexTest, RacingLockersAllGetTheMutexInTurn) {
  expectLockersAllGetTheMutexInTurn(GetParam(), 8, 20000, [](LockRace& race, int i, int locked) {
    static const int64_t kTimeouts[] = {Threads::kInfinite, Threads::kInfinite, -50, 0};
    Threads::Mutex& mutex = race.mutex;
    if (!mutex.Lock(nullptr, kTimeouts[i % 4])) return false;
    const bool again = (locked + i) % 16 == 0;
    if (again) {
      EXPECT_TRUE(mutex.Lock(nullptr, 0)) << "the holder locks again at once";
    }
    ++race.counter;
    for (volatile int hold = (locked * 13 + i) % 64; hold > 0;) hold = hold - 1;
    if (again) mutex.Unlock(nullptr);
    EXPECT_EQ(Threads::kThreadOk, mutex.Unlock(nullptr));
    return true;
  });
}

// A crowd asleep behind the holder: its release wakes one sleeper, and each
// woken sleeper passes the wake-up on, also while another thread keeps taking
// and releasing the mutex as the sleepers wake, whose releases may leave
// their wake-ups to a sleeper being woken. None may stay asleep behind a free
// mutex.
TEST_P(MutexTest, SleepersBehindTheHolderAllGetItWhileAnotherThreadKeepsTakingIt) {
  constexpr int kSleepers = 6;
  constexpr int kRounds = 10;
  struct Crowd {
    explicit Crowd(bool spin) : mutex("Crowded Mutex", spin) {}
    Threads::Mutex mutex;
    std::atomic<pid_t> tids[kSleepers] = {};
    std::atomic<bool> stop{false};
    CountDown sleepersDone{kSleepers};
  };
  for (int round = 0; round < kRounds; ++round) {
    std::unique_ptr<Crowd> crowd(new Crowd(GetParam()));
    ASSERT_TRUE(crowd->mutex.Lock(nullptr, Threads::kInfinite));
    std::vector<std::thread> threads;
    for (int i = 0; i < kSleepers; ++i) {
      threads.emplace_back([shared = crowd.get(), i] {
        shared->tids[i].store(currentTid());
        if (shared->mutex.Lock(nullptr, Threads::kInfinite)) shared->mutex.Unlock(nullptr);
        shared->sleepersDone.arrive();
      });
    }
    const bool allAsleep = waitUntil([&] {
      for (const std::atomic<pid_t>& tid : crowd->tids) {
        if (!isSleeping(tid.load())) return false;
      }
      return true;
    });
    threads.emplace_back([shared = crowd.get()] {
      while (!shared->stop.load()) {
        if (shared->mutex.Lock(nullptr, 0)) shared->mutex.Unlock(nullptr);
      }
    });
    EXPECT_EQ(Threads::kThreadOk, crowd->mutex.Unlock(nullptr));
    const bool done = crowd->sleepersDone.wait();
    crowd->stop.store(true);
    EXPECT_TRUE(allAsleep) << "round " << round << ": the waiters did not all sleep";
    EXPECT_TRUE(done) << "round " << round << ": a sleeper was left behind a free mutex";
    if (!done) {
      // The stranded threads still use the crowd: both are left behind.
      for (std::thread& thread : threads) thread.detach();
      static_cast<void>(crowd.release());
      return;
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_TRUE(crowd->mutex.Lock(nullptr, 0)) << "the last release left the mutex free";
    crowd->mutex.Unlock(nullptr);
  }
}

// An unnested hold excludes every other locker, refuses another thread's
// Unlock, and leaves no owner behind: taken after a wait, released, and the
// mutex then held by another thread, a Lock of the first thread must fail
// like anyone's instead of passing as the holder's.
TEST_P(MutexTest, UnnestedHoldExcludesOthersAndLeavesNoOwnerBehind) {
  mMutex.LockUnnested();
  EXPECT_FALSE(onOtherThread([this] { return mMutex.Lock(nullptr, 0); }));
  EXPECT_EQ(Threads::kThreadNotOwner, onOtherThread([this] { return mMutex.Unlock(nullptr); }));
  EXPECT_EQ(Threads::kThreadNotOwner, mMutex.Unlock(nullptr)) << "no owner is recorded";
  mMutex.UnlockUnnested();

  ASSERT_TRUE(mMutex.Lock(nullptr, Threads::kInfinite));
  std::atomic<pid_t> waiterTid(0);
  std::promise<void> released;
  std::promise<void> heldAgain;
  auto waiter = std::async(std::launch::async, [&] {
    waiterTid = currentTid();
    // Waits behind this thread's hold, so it takes the mutex the slow way.
    mMutex.LockUnnested();
    mMutex.UnlockUnnested();
    released.set_value();
    EXPECT_EQ(std::future_status::ready, heldAgain.get_future().wait_for(kWaitLimit));
    return mMutex.Lock(nullptr, 0);
  });
  ASSERT_TRUE(waitUntilAsleepOrDone(waiterTid, waiter));
  EXPECT_EQ(Threads::kThreadOk, mMutex.Unlock(nullptr));
  ASSERT_EQ(std::future_status::ready, released.get_future().wait_for(kWaitLimit));
  // Held unnested, so that no owner of this hold overwrites a stale one.
  mMutex.LockUnnested();
  heldAgain.set_value();
  ASSERT_EQ(std::future_status::ready, waiter.wait_for(kWaitLimit));
  EXPECT_FALSE(waiter.get()) << "the unnested hold left its thread recorded as the owner";
  mMutex.UnlockUnnested();
}

// Lockers that take the mutex by Lock (some nesting a second lock) and by
// unnested holds race: every increment is kept and no waiter is stranded.
TEST_P(MutexTest, UnnestedAndOwnedHoldsRaceInTurn) {
  expectLockersAllGetTheMutexInTurn(GetParam(), 6, 20000, [](LockRace& race, int i, int locked) {
    if ((locked + i) % 2 == 0) {
      Threads::UnnestedTenure hold(race.mutex);
      ++race.counter;
    } else {
      Threads::MutexTenure outer(race.mutex, nullptr);
      Threads::MutexTenure inner(race.mutex, nullptr);
      ++race.counter;
    }
    return true;
  });
}

INSTANTIATE_TEST_SUITE_P(BothKinds, MutexTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Spinning" : "Blocking";
                         });

// ---------------------------------------------------------------------------
// Sema

TEST(SemaTest, WaitOnAnEmptySemaphoreGivesUpAfterItsTimeOut) {
  Threads::Sema sema(nullptr, 1);
  for (const TimeOutCase& c : boundedTimeOuts()) {
    SCOPED_TRACE(c.label);
    const int64_t timeout = c.timeout();
    const auto start = steady_clock::now();
    EXPECT_FALSE(sema.Decrement("Sleeping", timeout));
    const auto waited = steady_clock::now() - start;
    EXPECT_GE(waited, c.leastWait);
    EXPECT_LT(waited, kGenerousUpperBound);
  }
  EXPECT_EQ(0u, sema.Count());
}

TEST(SemaTest, EveryTimeOutTakesAUnitThatIsThere) {
  Threads::Sema sema(nullptr, 0xFFFFFFFF);
  ASSERT_TRUE(sema.Increment(nullptr, 5));
  for (const TimeOutCase& c : boundedTimeOuts()) {
    SCOPED_TRACE(c.label);
    EXPECT_TRUE(sema.Decrement(nullptr, c.timeout()));
  }
  EXPECT_TRUE(sema.Decrement(nullptr, Threads::kInfinite));
  EXPECT_EQ(0u, sema.Count());
  EXPECT_FALSE(sema.Decrement(nullptr, 0));
}

TEST(SemaTest, UnboundedWaitEndsWhenAnotherThreadRaisesIt) {
  Threads::Sema sema(nullptr, 0xFFFFFFFF);
  std::atomic<pid_t> waiterTid(0);
  auto waiter = std::async(std::launch::async, [&] {
    waiterTid = currentTid();
    return sema.Decrement(nullptr, Threads::kInfinite);
  });
  ASSERT_TRUE(waitUntilAsleepOrDone(waiterTid, waiter));
  EXPECT_NE(std::future_status::ready, waiter.wait_for(std::chrono::seconds(0)))
      << "the waiter returned from an empty semaphore";
  EXPECT_TRUE(sema.Increment(nullptr, 1));
  ASSERT_EQ(std::future_status::ready, waiter.wait_for(kWaitLimit));
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(0u, sema.Count());
}

TEST(SemaTest, TimeOutTooLongForTheClockWaitsForARaise) {
  Threads::Sema sema(nullptr, 1);
  for (const int64_t timeout : kHugeTimeOuts) {
    SCOPED_TRACE(timeout);
    std::atomic<pid_t> waiterTid(0);
    auto waiter = std::async(std::launch::async, [&] {
      waiterTid = currentTid();
      return sema.Decrement(nullptr, timeout);
    });
    EXPECT_TRUE(waitUntilAsleepOrDone(waiterTid, waiter));
    EXPECT_TRUE(sema.Increment(nullptr, 1));
    ASSERT_EQ(std::future_status::ready, waiter.wait_for(kWaitLimit));
    EXPECT_TRUE(waiter.get()) << "the wait gave up instead of waiting for the unit";
    sema.Decrement(nullptr, 0);  // A unit left by a failed wait must not reach the next case.
  }
}

TEST(SemaTest, IncrementPastTheMaximumAnswersFalseAndAddsNothing) {
  struct Step {
    unsigned long count;
    bool accepted;
  };
  struct Case {
    const char* label;
    unsigned long maxCount;
    std::vector<Step> steps;
    uint32_t countAfter;
  };
  const std::vector<Case> cases = {
      {"a sleep's semaphore holds one", 1, {{1, true}, {1, false}}, 1},
      {"fills up in parts", 3, {{2, true}, {2, false}, {1, true}, {1, false}}, 3},
      {"one raise larger than the maximum", 3, {{4, false}}, 0},
      {"nothing to add", 2, {{0, true}, {2, true}, {0, true}}, 2},
      {"a request queue's semaphore", 0xFFFFFFFF, {{0xFFFFFFFF, true}, {1, false}}, 0xFFFFFFFF},
      {"a larger maximum is capped",
       ULONG_MAX,
       {{ULONG_MAX, false}, {0xFFFFFFFF, true}},
       0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Threads::Sema sema("Test Sema", c.maxCount);
    for (const Step& step : c.steps) {
      EXPECT_EQ(step.accepted, sema.Increment(nullptr, step.count)) << "count " << step.count;
    }
    EXPECT_EQ(c.countAfter, sema.Count());
    if (c.countAfter <= 3) {
      for (uint32_t i = 0; i < c.countAfter; ++i) EXPECT_TRUE(sema.Decrement(nullptr, 0));
      EXPECT_FALSE(sema.Decrement(nullptr, 0)) << "more units than were accepted";
    }
  }
}

TEST(SemaTest, IncrementByNWakesNWaiters) {
  constexpr int kWaiters = 4;
  constexpr int kRaised = 3;
  Threads::Sema sema(nullptr, 0xFFFFFFFF);
  std::vector<std::atomic<pid_t>> tids(kWaiters);
  std::atomic<int> woken(0);
  CountDown firstWoken(kRaised);
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      tids[i] = currentTid();
      if (sema.Decrement(nullptr, Threads::kInfinite)) ++woken;
      firstWoken.arrive();
    });
  }
  EXPECT_TRUE(waitUntil([&] {
    for (const auto& tid : tids) {
      if (!isSleeping(tid.load())) return false;
    }
    return true;
  }));
  EXPECT_EQ(0, woken.load());

  EXPECT_TRUE(sema.Increment(nullptr, kRaised));
  EXPECT_TRUE(firstWoken.wait()) << "a raise of " << kRaised << " woke " << woken.load();
  EXPECT_EQ(kRaised, woken.load());
  EXPECT_EQ(0u, sema.Count());

  // The last waiter is still waiting and takes the next unit.
  EXPECT_TRUE(sema.Increment(nullptr, kWaiters - woken.load()));
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(kWaiters, woken.load());
  EXPECT_EQ(0u, sema.Count());
}

// A raise of one unit wakes the waiter that went to sleep last, whose core
// and caches are the warmest; the others sleep on until units come for them.
TEST(SemaTest, ARaiseOfOneWakesTheWaiterThatSleptLast) {
  constexpr int kWaiters = 3;
  Threads::Sema sema(nullptr, 0xFFFFFFFF);
  std::vector<std::atomic<pid_t>> tids(kWaiters);
  std::atomic<int> firstToTake(-1);
  CountDown firstTook(1);
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      tids[i] = currentTid();
      if (!sema.Decrement(nullptr, Threads::kInfinite)) return;
      int none = -1;
      if (firstToTake.compare_exchange_strong(none, i)) firstTook.arrive();
    });
    // Each goes to sleep before the next starts, so the last started slept last.
    ASSERT_TRUE(waitUntil([&] { return isSleeping(tids[i].load()); })) << "waiter " << i;
  }

  EXPECT_TRUE(sema.Increment(nullptr, 1));
  EXPECT_TRUE(firstTook.wait());
  EXPECT_EQ(kWaiters - 1, firstToTake.load());
  for (int i = 0; i + 1 < kWaiters; ++i) EXPECT_TRUE(isSleeping(tids[i].load())) << "waiter " << i;

  EXPECT_TRUE(sema.Increment(nullptr, kWaiters - 1));
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(0u, sema.Count());
}

// A single thread raising one unit at a time wakes one sleeper at a time;
// each woken waiter passes the wake-up on, so every unit still reaches a
// sleeper.
TEST(SemaTest, UnitsRaisedOneAtATimeReachEverySleeper) {
  constexpr int kWaiters = 4;
  Threads::Sema sema(nullptr, 0xFFFFFFFF);
  std::vector<std::atomic<pid_t>> tids(kWaiters);
  CountDown allTook(kWaiters);
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      tids[i] = currentTid();
      if (sema.Decrement(nullptr, Threads::kInfinite)) allTook.arrive();
    });
  }
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& tid : tids) {
      if (!isSleeping(tid.load())) return false;
    }
    return true;
  }));
  for (int i = 0; i < kWaiters; ++i) EXPECT_TRUE(sema.Increment(nullptr, 1));
  const bool reached = allTook.wait();
  EXPECT_TRUE(reached) << "a unit was left with its sleeper asleep";
  // Frees waiters a lost wake-up stranded, so that the test ends.
  if (!reached) sema.Increment(nullptr, kWaiters);
  for (std::thread& waiter : waiters) waiter.join();
  if (reached) {
    EXPECT_EQ(0u, sema.Count());
  }
}

// Raisers and waiters race, some waiters with short time-outs that end their
// waits while wake-ups are on their way: every unit raised is taken, and no
// waiter without a time-out is left asleep beside a unit.
TEST(SemaTest, RacingRaisersAndWaitersTakeEveryUnit) {
  constexpr int kRaisers = 3;
  constexpr int kRaisesEach = 20000;
  constexpr int kWaiters = 6;
  constexpr int kTotal = kRaisers * kRaisesEach;
  static_assert(kTotal % kWaiters == 0, "each waiter takes an equal share");
  Threads::Sema sema(nullptr, 0xFFFFFFFF);
  CountDown waitersDone(kWaiters);
  std::atomic<bool> giveUp(false);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    const int64_t timeout = i % 2 == 0 ? Threads::kInfinite : -50;
    threads.emplace_back([&, timeout] {
      for (int taken = 0; taken < kTotal / kWaiters && !giveUp.load();) {
        if (sema.Decrement(nullptr, timeout)) ++taken;
      }
      waitersDone.arrive();
    });
  }
  for (int i = 0; i < kRaisers; ++i) {
    threads.emplace_back([&, i] {
      for (int raised = 0; raised < kRaisesEach;) {
        // Now and then a raise of several units at once.
        const int units = (raised + i) % 64 == 0 && raised + 3 <= kRaisesEach ? 3 : 1;
        EXPECT_TRUE(sema.Increment(nullptr, units));
        raised += units;
        // A pause of varying length, so that waiters often drain the units
        // and go to sleep between raises.
        for (volatile int pause = (raised * 7 + i) % 512; pause > 0;) pause = pause - 1;
      }
    });
  }
  const bool done = waitersDone.wait();
  EXPECT_TRUE(done) << "a waiter was left asleep with units raised";
  if (!done) {
    giveUp = true;
    sema.Increment(nullptr, kWaiters);
  }
  for (std::thread& thread : threads) thread.join();
  if (done) {
    EXPECT_EQ(0u, sema.Count());
  }
}

// ---------------------------------------------------------------------------
// Threads

// Counts the bodies of one test alive and the clones made.
struct BodyCensus {
  std::atomic<int> alive{0};
  std::atomic<int> clones{0};
};

// A body that runs a function given at construction, on itself.
class ProbeBody : public Threads::Body {
 public:
  typedef std::function<void(const ProbeBody&)> Work;

  ProbeBody(std::shared_ptr<BodyCensus> census, Work work, int priority = 0,
            std::string label = "the body's own label, long enough for the heap")
      : Threads::Body(optionsWith(priority)),
        mCensus(std::move(census)),
        mWork(std::move(work)),
        mLabel(std::move(label)) {
    ++mCensus->alive;
  }
  ~ProbeBody() override { --mCensus->alive; }

  void Run() override {
    if (mWork) mWork(*this);
  }
  Threads::Body* Clone() const override {
    ++mCensus->clones;
    return new ProbeBody(*this);
  }

  const std::string& label() const { return mLabel; }

 private:
  ProbeBody(const ProbeBody& other)
      : Threads::Body(other), mCensus(other.mCensus), mWork(other.mWork), mLabel(other.mLabel) {
    ++mCensus->alive;
  }
  static Threads::CreateOptions optionsWith(int priority) {
    Threads::CreateOptions options;
    options.priority = priority;
    return options;
  }

  std::shared_ptr<BodyCensus> mCensus;
  Work mWork;
  std::string mLabel;
};

// Creates a joinable thread on `work` and answers its handle.
Threads::ThreadPtr start(const std::shared_ptr<BodyCensus>& census, ProbeBody::Work work,
                         int priority = 0, const char* name = "kep test") {
  return Threads::ThreadControl::Create(ProbeBody(census, std::move(work), priority), name,
                                        Threads::ThreadControl::kJoinable);
}

TEST(ThreadTest, RunsOnACloneThatOutlivesTheCallersBody) {
  auto census = std::make_shared<BodyCensus>();
  Gate originalGone;
  std::promise<std::pair<const void*, std::string>> seen;
  const void* original = nullptr;
  Threads::ThreadPtr thread;
  {
    ProbeBody body(
        census,
        [&](const ProbeBody& self) {
          if (originalGone.wait()) seen.set_value({&self, self.label()});
        },
        0, "a label that lives on the heap of the body");
    original = &body;
    thread = Threads::ThreadControl::Create(body, "clone", Threads::ThreadControl::kJoinable);
  }
  EXPECT_EQ(1, census->alive.load()) << "only the library's copy is left";
  originalGone.open();
  auto future = seen.get_future();
  ASSERT_EQ(std::future_status::ready, future.wait_for(kWaitLimit));
  const auto ran = future.get();
  EXPECT_NE(original, ran.first);
  EXPECT_EQ("a label that lives on the heap of the body", ran.second);

  EXPECT_TRUE(thread.Join());
  EXPECT_EQ(1, census->clones.load());
  EXPECT_EQ(0, census->alive.load()) << "the library must delete its copy when the thread ends";
}

std::string threadName() {
  char name[64] = {0};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(ThreadTest, GivesTheSystemTheNameCutToFifteenCharacters) {
  struct Case {
    const char* name;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Kep_RequestProcessorUnit", "Kep_RequestProc"},
      {"exactly15chars!", "exactly15chars!"},
      {"short", "short"},
      {nullptr, threadName()},  // a thread without a name keeps its creator's
  };
  auto census = std::make_shared<BodyCensus>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    std::promise<std::string> seen;
    Threads::ThreadPtr thread = start(
        census, [&](const ProbeBody&) { seen.set_value(threadName()); }, 0, c.name);
    auto future = seen.get_future();
    ASSERT_EQ(std::future_status::ready, future.wait_for(kWaitLimit));
    EXPECT_EQ(c.expected, future.get());
    EXPECT_TRUE(thread.Join());
  }
}

int niceOfThisThread() {
  errno = 0;
  return getpriority(PRIO_PROCESS, static_cast<id_t>(currentTid()));
}

TEST(ThreadTest, AppliesPriorityCodesAndNeverFailsOnOthers) {
  const int inherited = niceOfThisThread();
  struct Case {
    int code;
    bool setsNice;
    int nice;
  };
  const std::vector<Case> cases = {
      {1000, true, 10},  {1001, true, 5},     {1002, true, 0},     {1003, true, -5},
      {1004, true, -10}, {0, false, 0},       {999, false, 0},     {1005, false, 0},
      {-1, false, 0},    {INT_MAX, false, 0}, {INT_MIN, false, 0},
  };
  auto census = std::make_shared<BodyCensus>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    std::promise<int> seen;
    Threads::ThreadPtr thread;
    ASSERT_NO_THROW(
        thread = start(
            census, [&](const ProbeBody&) { seen.set_value(niceOfThisThread()); }, c.code));
    auto future = seen.get_future();
    ASSERT_EQ(std::future_status::ready, future.wait_for(kWaitLimit));
    const int nice = future.get();
    if (!c.setsNice) {
      EXPECT_EQ(inherited, nice);
    } else if (c.nice >= inherited) {
      EXPECT_EQ(c.nice, nice) << "lowering the priority is always allowed";
    } else {
      // Raising it needs a privilege the process may lack; refused, the
      // thread keeps what it inherited.
      EXPECT_TRUE(nice == c.nice || nice == inherited) << nice;
    }
    EXPECT_TRUE(thread.Join());
  }
  EXPECT_EQ(inherited, niceOfThisThread()) << "the creator's priority must not change";
}

TEST(ThreadTest, JoinWaitsForTheEndAndRefusesTheNullHandleAndTheThreadItself) {
  EXPECT_TRUE(Threads::kNullThreadPtr.IsNull());
  EXPECT_FALSE(Threads::kNullThreadPtr.Join());
  EXPECT_FALSE(Threads::ThreadPtr().Join());
  EXPECT_FALSE(Threads::kNullThreadPtr.IsCurrentThread());

  auto census = std::make_shared<BodyCensus>();
  Gate finish;
  std::atomic<bool> ended(false);
  std::promise<Threads::ThreadPtr> handle;
  std::shared_future<Threads::ThreadPtr> handleSeen = handle.get_future().share();
  std::promise<std::pair<bool, bool>> selfJoin;
  Threads::ThreadPtr thread = start(census, [&](const ProbeBody&) {
    if (handleSeen.wait_for(kWaitLimit) != std::future_status::ready) return;
    const Threads::ThreadPtr self = handleSeen.get();
    selfJoin.set_value({self.Join(), self.IsCurrentThread()});
    if (finish.wait()) ended = true;
  });
  EXPECT_FALSE(thread.IsNull());
  EXPECT_FALSE(thread.IsCurrentThread());
  handle.set_value(thread);

  auto selfAnswers = selfJoin.get_future();
  ASSERT_EQ(std::future_status::ready, selfAnswers.wait_for(kWaitLimit));
  const auto answers = selfAnswers.get();
  EXPECT_FALSE(answers.first) << "a thread cannot wait for its own end";
  EXPECT_TRUE(answers.second);

  const Threads::ThreadPtr copy = thread;
  auto joined = std::async(std::launch::async, [&] {
    const bool answer = copy.Join();
    return answer && ended.load();
  });
  EXPECT_EQ(std::future_status::timeout, joined.wait_for(std::chrono::seconds(0)))
      << "Join returned while the thread is held at its gate";
  finish.open();
  ASSERT_EQ(std::future_status::ready, joined.wait_for(kWaitLimit));
  EXPECT_TRUE(joined.get()) << "Join must return true after the body ended";
  EXPECT_TRUE(thread.Join()) << "another handle of an ended thread joins at once";
}

TEST(ThreadTest, HandlesMayGoBeforeOrAfterTheThreadEnds) {
  auto census = std::make_shared<BodyCensus>();

  // The last handle goes while the thread runs; the thread finishes alone.
  Gate release;
  std::promise<void> finished;
  {
    Threads::ThreadPtr thread = start(census, [&](const ProbeBody&) {
      if (release.wait()) finished.set_value();
    });
    Threads::ThreadPtr copy = thread;
  }
  release.open();
  auto future = finished.get_future();
  ASSERT_EQ(std::future_status::ready, future.wait_for(kWaitLimit));
  EXPECT_TRUE(waitUntil([&] { return census->alive.load() == 0; }))
      << "the thread's copy of the body must go when it ends";

  // A detached thread cannot be joined but runs all the same.
  std::promise<void> detachedRan;
  Threads::ThreadPtr detached = Threads::ThreadControl::Create(
      ProbeBody(census, [&](const ProbeBody&) { detachedRan.set_value(); }), "detached",
      Threads::ThreadControl::kDetached);
  EXPECT_FALSE(detached.Join());
  auto ran = detachedRan.get_future();
  EXPECT_EQ(std::future_status::ready, ran.wait_for(kWaitLimit));

  // Handles of an ended thread go after it.
  std::vector<Threads::ThreadPtr> handles(3, start(census, [](const ProbeBody&) {}));
  EXPECT_TRUE(handles.front().Join());
  handles.clear();
  EXPECT_TRUE(waitUntil([&] { return census->alive.load() == 0; }));
}

TEST(ThreadTest, CreationSeamMakesCreateRaiseWithoutStartingAThread) {
  auto census = std::make_shared<BodyCensus>();
  std::atomic<int> ran(0);
  auto work = [&](const ProbeBody&) { ++ran; };

  int asked = 0;
  kep_testing::SetThreadCreateFailure([&asked] { return ++asked == 2; });
  Threads::ThreadPtr first;
  EXPECT_NO_THROW(first = start(census, work));
  Threads::ThreadPtr second = Threads::kNullThreadPtr;
  EXPECT_THROW(second = start(census, work), Threads::ThreadError);
  EXPECT_TRUE(second.IsNull());
  Threads::ThreadPtr third;
  EXPECT_NO_THROW(third = start(census, work));
  kep_testing::SetThreadCreateFailure(nullptr);
  EXPECT_EQ(3, asked);

  EXPECT_TRUE(first.Join());
  EXPECT_TRUE(third.Join());
  EXPECT_EQ(2, ran.load());
  EXPECT_EQ(2, census->clones.load()) << "a refused creation must not copy the body";

  kep_testing::SetThreadCreateFailure([] { return true; });
  EXPECT_THROW(start(census, work), Threads::ThreadError);
  kep_testing::SetThreadCreateFailure(std::function<bool()>());
  Threads::ThreadPtr after;
  EXPECT_NO_THROW(after = start(census, work));
  EXPECT_TRUE(after.Join());
  EXPECT_EQ(3, ran.load());
  EXPECT_EQ(0, census->alive.load());
}

TEST(ThreadTest, ExceptionLeavingRunEndsOnlyThatThread) {
  struct Case {
    const char* label;
    std::function<void()> raise;
  };
  const std::vector<Case> cases = {
      {"ExitException", [] { throw Threads::ExitException(); }},
      {"a standard exception", [] { throw std::runtime_error("from the body"); }},
      {"the layer's error", [] { throw Threads::ThreadError("from the body"); }},
      {"not an exception class", [] { throw 42; }},
  };
  auto census = std::make_shared<BodyCensus>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::atomic<bool> reachedThrow(false), passedThrow(false);
    Threads::ThreadPtr thread = start(census, [&](const ProbeBody&) {
      reachedThrow = true;
      c.raise();
      passedThrow = true;
    });
    EXPECT_TRUE(thread.Join());
    EXPECT_TRUE(reachedThrow.load());
    EXPECT_FALSE(passedThrow.load());
  }
  EXPECT_EQ(0, census->alive.load()) << "a body that threw must still be deleted";
}

// ---------------------------------------------------------------------------
// ThreadSafeLong

TEST(ThreadSafeLongTest, StartsAtZeroAndEachChangeAnswersItsOwnValue) {
  Threads::ThreadSafeLong counter;
  EXPECT_EQ(0, counter.Value());
  EXPECT_EQ(-1, --counter);
  EXPECT_EQ(0, ++counter);
  EXPECT_EQ(1, ++counter);
  EXPECT_EQ(1, counter.Value());

  constexpr int kThreads = 8;
  constexpr int kSteps = 10000;
  Gate go;
  CountDown allRaised(kThreads);
  std::vector<std::vector<long>> raised(kThreads), lowered(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      if (!go.wait()) return;
      for (int i = 0; i < kSteps; ++i) raised[t].push_back(++counter);
      allRaised.arrive();
      if (!allRaised.wait()) return;
      for (int i = 0; i < kSteps; ++i) lowered[t].push_back(--counter);
    });
  }
  go.open();
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(1, counter.Value());

  // While all threads only raise, and then only lower, every change answers a
  // value no other change answered.
  for (const auto* answers : {&raised, &lowered}) {
    std::set<long> distinct;
    for (const auto& list : *answers) distinct.insert(list.begin(), list.end());
    EXPECT_EQ(size_t(kThreads) * kSteps, distinct.size()) << "two changes answered the same value";
  }
}

#ifdef KEP_CHECK_LOCK_ORDER
// Ranked mutexes taken in rank order pass; taking an earlier rank while a
// later one is held ends the process and names both.
TEST(LockOrderDeathTest, OutOfOrderLockingIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Threads::Mutex requestList("request list", true);
  Threads::Mutex log("log", false);
  requestList.SetRank(Threads::kRankRequestList);
  log.SetRank(Threads::kRankLog);
  {
    Threads::MutexTenure outer(requestList, nullptr);
    Threads::MutexTenure inner(log, nullptr);
    Threads::MutexTenure again(log, nullptr);  // the holder may lock again
  }
  EXPECT_DEATH(
      {
        Threads::MutexTenure inner(log, nullptr);
        Threads::MutexTenure outer(requestList, nullptr);
      },
      "lock order violated: \"request list\" \\(request list\\) taken while \"log\" \\(log\\) "
      "is held");
}

// An unnested hold is checked like any other: a later rank held before it
// is reported, and so is a Lock of its own mutex inside it, which would
// otherwise wait for good.
TEST(LockOrderDeathTest, UnnestedHoldsAreChecked) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Threads::Mutex requestList("request list", true);
  Threads::Mutex log("log", false);
  requestList.SetRank(Threads::kRankRequestList);
  log.SetRank(Threads::kRankLog);
  {
    Threads::UnnestedTenure outer(requestList);
    Threads::MutexTenure inner(log, nullptr);
  }
  EXPECT_DEATH(
      {
        Threads::MutexTenure inner(log, nullptr);
        Threads::UnnestedTenure outer(requestList);
      },
      "\"request list\" \\(request list\\) taken while \"log\" \\(log\\) is held");
  EXPECT_DEATH(
      {
        // Unchecked, this Lock waits for good: the alarm ends the child
        // instead, with no report, so the expectation fails in seconds.
        alarm(10);
        Threads::UnnestedTenure hold(requestList);
        Threads::MutexTenure again(requestList, nullptr);
      },
      "\"request list\" \\(request list\\) taken while \"request list\" \\(request list\\) "
      "is held");
}

// The request and result lists' mutexes share one name; the report tells the
// two places apart by their labels.
TEST(LockOrderDeathTest, ReportLabelsMutexesThatShareAName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Threads::Mutex requestList("Core_ThreadSafeQueue Mutex", true);
  Threads::Mutex resultList("Core_ThreadSafeQueue Mutex", true);
  requestList.SetRank(Threads::kRankRequestList);
  resultList.SetRank(Threads::kRankResultList);
  EXPECT_DEATH(
      {
        Threads::MutexTenure inner(resultList, nullptr);
        Threads::MutexTenure outer(requestList, nullptr);
      },
      "\\(request list\\) taken while \"Core_ThreadSafeQueue Mutex\" \\(result list\\) is held");
}
#endif

}  // namespace
