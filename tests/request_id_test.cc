// Request identifiers: fresh values from the process-wide counter and its
// wrap-around past the reserved values, the markers and their tests, signed
// order, sets of identifiers, and fresh values created on many threads at once.
#include "kep/request_id.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "requests/request_id_test_seam.h"
#include "test_support.h"

namespace {

using kep_test::Gate;

// Read before any test runs: the counter as the library was loaded. The
// counter is a constant-initialised static, so it is set before this runs.
const int32_t kCounterAtLoad = kep_testing::LastRequestIDValue();

// An identifier holding `value`. -2 given to the constructor is New, which
// takes a fresh value, so the marker itself is stored with setNew.
Kep_RequestID idOf(int32_t value) {
  if (value == Kep_RequestID::New) {
    Kep_RequestID id;
    id.setNew();
    return id;
  }
  return Kep_RequestID(static_cast<Kep_RequestID::RequestType>(value));
}

bool isReservedValue(long value) { return value >= -3 && value <= 0; }

long fresh() { return Kep_RequestID(Kep_RequestID::New).value(); }

TEST(RequestIDTest, FreshValuesStartAtOneWhenTheLibraryIsLoaded) {
  EXPECT_EQ(0, kCounterAtLoad);
  // A run of several tests in one process has moved the counter on; start
  // again from where the library begins.
  kep_testing::SetLastRequestIDValue(kCounterAtLoad);
  EXPECT_EQ(1, fresh());
  EXPECT_EQ(2, fresh());
  EXPECT_EQ(2, kep_testing::LastRequestIDValue());
}

TEST(RequestIDTest, FreshValuesWrapAroundAndSkipTheReservedValues) {
  struct Case {
    int32_t counter;
    std::vector<long> next;
  };
  const std::vector<Case> cases = {
      {0, {1, 2, 3}},
      {INT32_MAX - 1, {INT32_MAX, INT32_MIN, INT32_MIN + 1}},
      {-6, {-5, -4, 1, 2}},
      {-4, {1}},
      // A counter left on a reserved value still never hands one out.
      {-3, {1}},
      {-2, {1}},
      {-1, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counter);
    kep_testing::SetLastRequestIDValue(c.counter);
    std::vector<long> got;
    for (size_t i = 0; i < c.next.size(); ++i) got.push_back(fresh());
    EXPECT_EQ(c.next, got);
    EXPECT_EQ(c.next.back(), kep_testing::LastRequestIDValue());
  }
}

TEST(RequestIDTest, MarkersAndOtherValuesAnswerTheirTests) {
  struct Case {
    const char* label;
    Kep_RequestID id;
    long value;
    bool isNull, isError, isNew, isUnsupported, isValid;
  };
  const std::vector<Case> cases = {
      {"default", Kep_RequestID(), 0, true, false, false, false, false},
      {"Null", Kep_RequestID(Kep_RequestID::Null), 0, true, false, false, false, false},
      {"Error", Kep_RequestID(Kep_RequestID::Error), -1, false, true, false, false, false},
      {"Unsupported", Kep_RequestID(Kep_RequestID::Unsupported), -3, false, false, false, true,
       false},
      {"the New marker", idOf(-2), -2, false, false, true, false, false},
      {"-4", idOf(-4), -4, false, false, false, false, true},
      {"7", idOf(7), 7, false, false, false, false, true},
      {"largest", idOf(INT32_MAX), INT32_MAX, false, false, false, false, true},
      {"smallest", idOf(INT32_MIN), -2147483648L, false, false, false, false, true},
  };
  const int32_t counter = kep_testing::LastRequestIDValue();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.value, c.id.value());
    EXPECT_EQ(c.value, c.id.toLong());
    EXPECT_EQ(c.isNull, c.id.isNull());
    EXPECT_EQ(c.isError, c.id.isError());
    EXPECT_EQ(c.isNew, c.id.isNew());
    EXPECT_EQ(c.isUnsupported, c.id.isUnsupported());
    EXPECT_EQ(c.isValid, c.id.isValid());
  }
  EXPECT_EQ(counter, kep_testing::LastRequestIDValue()) << "only New takes a fresh value";
}

TEST(RequestIDTest, SettersStoreTheMarkersWithoutTakingAFreshValue) {
  kep_testing::SetLastRequestIDValue(40);
  Kep_RequestID id = idOf(7);

  id.setNew();
  EXPECT_EQ(-2, id.value());
  EXPECT_TRUE(id.isNew());
  EXPECT_FALSE(id.isValid());
  EXPECT_EQ(40, kep_testing::LastRequestIDValue()) << "setNew must not advance the counter";

  id.setError();
  EXPECT_EQ(-1, id.value());
  EXPECT_TRUE(id.isError());
  id.setNull();
  EXPECT_EQ(0, id.value());
  EXPECT_TRUE(id.isNull());

  EXPECT_EQ(41, fresh()) << "the counter goes on from where it was";
}

TEST(RequestIDTest, CopiesCarryTheValueAndCompareEqual) {
  const Kep_RequestID original = idOf(12345);
  Kep_RequestID copy(original);
  EXPECT_EQ(12345, copy.value());
  EXPECT_TRUE(copy == original);
  EXPECT_FALSE(copy != original);

  Kep_RequestID assigned;
  Kep_RequestID& self = (assigned = original);
  EXPECT_EQ(&assigned, &self);
  EXPECT_TRUE(assigned == original);

  assigned.setError();
  EXPECT_TRUE(assigned != original);
  EXPECT_FALSE(assigned == original);
  EXPECT_EQ(12345, original.value()) << "a copy is independent of its source";
}

TEST(RequestIDTest, OrderIsSignedAcrossTheWholeRange) {
  const std::vector<int32_t> ascending = {INT32_MIN, -4, -3, -1, 0, 1, 2, INT32_MAX};
  for (size_t i = 0; i < ascending.size(); ++i) {
    for (size_t j = 0; j < ascending.size(); ++j) {
      EXPECT_EQ(i < j, idOf(ascending[i]) < idOf(ascending[j]))
          << ascending[i] << " < " << ascending[j];
    }
  }
}

std::vector<long> valuesOf(const Kep_RequestIDList& list) {
  std::vector<long> values;
  for (const Kep_RequestID& id : list) values.push_back(id.value());
  return values;
}

TEST(RequestIDListTest, KeepsEachIdentifierOnceInSignedOrder) {
  Kep_RequestIDList list;
  EXPECT_TRUE(list.empty());
  for (int32_t value : {1, -3, INT32_MIN, 5, 1, INT32_MIN}) list += idOf(value);
  EXPECT_EQ((std::vector<long>{INT32_MIN, -3, 1, 5}), valuesOf(list));

  Kep_RequestIDList copy(list);
  list.erase(idOf(-3));
  EXPECT_EQ((std::vector<long>{INT32_MIN, 1, 5}), valuesOf(list));
  EXPECT_EQ(4u, copy.size()) << "a copy keeps its own elements";
  copy = list;
  EXPECT_EQ(valuesOf(list), valuesOf(copy));
  EXPECT_TRUE(copy.find(idOf(5)) != copy.end());
  EXPECT_TRUE(copy.find(idOf(-3)) == copy.end());
}

TEST(RequestIDListTest, IsValidOnlyWhenNoElementIsReserved) {
  struct Case {
    std::vector<int32_t> values;
    bool valid;
  };
  const std::vector<Case> cases = {
      {{}, true},       {{5, 0}, false},  {{5, 7}, true},   {{INT32_MIN, -4, INT32_MAX}, true},
      {{5, -1}, false}, {{5, -2}, false}, {{5, -3}, false}, {{-3, -2, -1, 0}, false},
  };
  for (const Case& c : cases) {
    Kep_RequestIDList list;
    for (int32_t value : c.values) list += idOf(value);
    EXPECT_EQ(c.valid, list.isValid()) << ::testing::PrintToString(c.values);
  }
}

// Many threads taking fresh values at once, from counters placed so that the
// run also crosses the reserved values and the wrap-around: every value is
// distinct, none is reserved, and none is lost.
TEST(RequestIDTest, ThreadsCreatingAtOnceNeverShareAValue) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  constexpr int32_t kTotal = kThreads * kPerThread;
  struct Case {
    const char* label;
    int32_t counter;
    int32_t last;
  };
  const std::vector<Case> cases = {
      {"from the start", 0, kTotal},
      {"across the reserved values", -kTotal / 2 - 4, kTotal / 2},
      {"across the wrap-around", INT32_MAX - kTotal / 2, INT32_MIN + kTotal / 2 - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    kep_testing::SetLastRequestIDValue(c.counter);
    Gate go;
    std::vector<std::vector<long>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        made[t].reserve(kPerThread);
        if (!go.wait()) return;
        for (int i = 0; i < kPerThread; ++i) made[t].push_back(fresh());
      });
    }
    go.open();
    for (std::thread& thread : threads) thread.join();

    std::set<long> distinct;
    bool anyReserved = false;
    for (const auto& values : made) {
      EXPECT_EQ(size_t(kPerThread), values.size());
      for (long value : values) {
        anyReserved = anyReserved || isReservedValue(value);
        distinct.insert(value);
      }
    }
    EXPECT_EQ(size_t(kTotal), distinct.size()) << "a value was handed out twice";
    EXPECT_FALSE(anyReserved);
    EXPECT_EQ(c.last, kep_testing::LastRequestIDValue()) << "a creation was lost";
  }
}

}  // namespace
