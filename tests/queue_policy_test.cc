// Queue policies and handles: stored values, validity, handle numbers from the
// process-wide counter, comparison and wrap-around.
#include "kep/queue_policy.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <set>
#include <thread>
#include <vector>

#include "processing/queue_policy_test_seam.h"
#include "test_support.h"

namespace {

TEST(QueuePolicyTest, DefaultPolicyIsOneFifoWorkerAtDefaultPriority) {
  const Kep_RequestQPolicy policy;
  EXPECT_EQ(kRequestQTypeFIFO, policy.getQType());
  EXPECT_EQ(kThreadPriorityDefault, policy.getPriority());
  EXPECT_EQ(1ul, policy.getThreadPoolSize());
  EXPECT_TRUE(policy.isValid());
}

// The policy neither corrects nor rejects what it is given; isValid is the place where an unusable
// value shows.
TEST(QueuePolicyTest, ConstructorKeepsEveryValueUnchanged) {
  // Plain integers, so that the table can hold numbers for which the enumerations have no name.
  struct Case {
    int32_t type;
    int32_t priority;
    unsigned long poolSize;
    bool valid;
  };
  // Only the pool size of 0 makes a policy invalid here. Type 7, type -1 and priority 9 are stored
  // as given and still count as valid.
  const Case cases[] = {
      {kRequestQTypeLIFO, kThreadPriorityLevel5, 4, true},
      {kRequestQTypeFIFO, kThreadPriorityLevel1, 0, false},
      {7, kThreadPriorityLevel3, 2, true},
      {-1, 9, 1, true},
      {kRequestQTypeLIFO, kThreadPriorityDefault, 4294967295ul, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "type " << c.type << " priority " << c.priority << " pool " << c.poolSize);
    const Kep_RequestQPolicy policy(static_cast<RequestQType>(c.type),
                                    static_cast<RequestQThreadPriority>(c.priority), c.poolSize);
    EXPECT_EQ(c.type, policy.getQType());
    EXPECT_EQ(c.priority, policy.getPriority());
    EXPECT_EQ(c.poolSize, policy.getThreadPoolSize());
    EXPECT_EQ(c.valid, policy.isValid());

    const Kep_RequestQPolicy copy(policy);
    EXPECT_EQ(c.type, copy.getQType());
    EXPECT_EQ(c.priority, copy.getPriority());
    EXPECT_EQ(c.poolSize, copy.getThreadPoolSize());

    // Starts with the default values, so a member that the assignment left out would keep its
    // default and be noticed in the cases that differ from it.
    Kep_RequestQPolicy assigned;
    assigned = policy;
    EXPECT_EQ(c.type, assigned.getQType());
    EXPECT_EQ(c.priority, assigned.getPriority());
    EXPECT_EQ(c.poolSize, assigned.getThreadPoolSize());
    EXPECT_EQ(c.valid, assigned.isValid());
  }
}

// The counter is not set first, so the expected 1 and 2 hold only if no number has been taken
// earlier in the process.
TEST(QueuePolicyHandleTest, FreshHandlesCountFromOneAndCopiesTakeNoNumber) {
  const Kep_RequestQPolicyHandle first;
  const Kep_RequestQPolicyHandle second;
  EXPECT_EQ(1ul, first.toUInt32());
  EXPECT_EQ(2ul, second.toUInt32());

  // Copying, assigning and building from a value leave the counter alone.
  const Kep_RequestQPolicyHandle copy(second);
  EXPECT_EQ(2ul, copy.toUInt32());
  const Kep_RequestQPolicyHandle fromValue(40);
  EXPECT_EQ(40ul, fromValue.toUInt32());
  // Built from a value, so it takes no number, unlike the default-constructed variable further
  // down.
  Kep_RequestQPolicyHandle assigned(0);
  assigned = first;
  EXPECT_EQ(1ul, assigned.toUInt32());

  // A default-constructed variable that is overwritten still used a number.
  Kep_RequestQPolicyHandle overwritten;
  overwritten = fromValue;
  EXPECT_EQ(40ul, overwritten.toUInt32());
  // first and second took 1 and 2, overwritten took 3 before its value was replaced, so this
  // temporary gets 4.
  EXPECT_EQ(4ul, Kep_RequestQPolicyHandle().toUInt32());
}

TEST(QueuePolicyHandleTest, ComparesNumbersAsUnsigned) {
  const Kep_RequestQPolicyHandle zero(0);
  const Kep_RequestQPolicyHandle otherZero(0);
  const Kep_RequestQPolicyHandle one(1);
  // The largest 32-bit number. Compared as signed it would be -1 and sort below one, which the
  // checks on top and one would reveal.
  const Kep_RequestQPolicyHandle top(4294967295ul);

  EXPECT_TRUE(zero == otherZero);
  EXPECT_FALSE(zero != otherZero);
  EXPECT_FALSE(zero < otherZero);
  EXPECT_FALSE(zero > otherZero);

  EXPECT_TRUE(top > one);
  EXPECT_TRUE(one < top);
  EXPECT_FALSE(top < one);
  EXPECT_FALSE(one > top);
  EXPECT_TRUE(top != one);
  EXPECT_FALSE(top == one);
  EXPECT_TRUE(zero < one);
  EXPECT_EQ(4294967295ul, top.toUInt32());

  // A fresh handle never equals the default queue's.
  EXPECT_TRUE(Kep_RequestQPolicyHandle() != zero);
}

TEST(QueuePolicyHandleTest, CounterSkipsZeroWhenItWraps) {
  // The value set is the last number handed out, so the next handle gets 4294967295. The one after
  // it would be 0, which is skipped because 0 denotes the default queue, and so becomes 1.
  kep_testing::SetLastHandleValue(4294967294u);
  EXPECT_EQ(4294967295ul, Kep_RequestQPolicyHandle().toUInt32());
  EXPECT_EQ(1ul, Kep_RequestQPolicyHandle().toUInt32());
  EXPECT_EQ(2ul, Kep_RequestQPolicyHandle().toUInt32());

  // Here the very first handle after the call has to make the turn.
  kep_testing::SetLastHandleValue(4294967295u);
  EXPECT_EQ(1ul, Kep_RequestQPolicyHandle().toUInt32());
  EXPECT_EQ(2ul, Kep_RequestQPolicyHandle().toUInt32());
}

TEST(QueuePolicyHandleTest, HandlesMadeOnSeveralThreadsAtOnceAreDistinct) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  // Start near the wrap so the turn past 4294967295 is taken concurrently too.
  kep_testing::SetLastHandleValue(4294967295u - kPerThread);
  // Each thread appends to its own inner vector, and the outer one is not resized while they run,
  // so no lock is needed.
  std::vector<std::vector<unsigned long> > taken(kThreads);
  kep_test::CountDown ready(kThreads);
  kep_test::Gate go;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // All threads report in and then wait at the gate, so that they take their numbers at the
      // same time and not one thread after another.
      ready.arrive();
      go.wait();
      for (int i = 0; i < kPerThread; ++i) {
        taken[t].push_back(Kep_RequestQPolicyHandle().toUInt32());
      }
    });
  }
  ASSERT_TRUE(ready.wait());
  go.open();
  for (std::thread& thread : threads) thread.join();

  std::set<unsigned long> numbers;
  for (const std::vector<unsigned long>& values : taken) {
    numbers.insert(values.begin(), values.end());
  }
  // The counter starts at 4294965295. The first 2000 of the 8000 handles reach 4294967295 and the
  // other 6000 get 1 to 6000, so the set has 8000 entries unless a number was given twice.
  EXPECT_EQ(static_cast<size_t>(kThreads * kPerThread), numbers.size());
  EXPECT_EQ(0u, numbers.count(0));
  // Both sides of the turn must be present: the last number before it and the first one after it,
  // with 0 left out.
  EXPECT_EQ(1u, numbers.count(4294967295ul));
  EXPECT_EQ(1u, numbers.count(1));
}

}  // namespace
