// The spin policy of a semaphore, driven by the ends of waits it is told of.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "threads/spin_policy.h"

namespace {

using Threads::SpinPolicy;

// Taken from the policy, so the table follows a change of the limit as long as four doublings of
// the first budget still reach it.
constexpr uint32_t kWhole = SpinPolicy::kMaxBudget;
// After a whole spin runs out, this many short sleeps leave the budget at 0, and the next one
// brings back the whole.
constexpr uint32_t kHeld = SpinPolicy::kShortSleepsHeld;

// How a wait ended. A spin is made with the budget the policy gives.
enum class End {
  kSpinTook,
  kSpinRanOut,
  kShortSleepSpinWouldHaveTaken,
  kShortSleep,
  kLongSleep,
};

struct Step {
  End end;
  // May be 0, which checks the budget without telling the policy anything; the first case reads
  // the starting budget this way.
  int times;
  // Compared once, after the last repeat, so the budgets in between go unchecked.
  uint32_t budgetAfter;
};

// A spin reports the budget in force at that moment, so the same End can act differently: running
// out at the whole drops the budget to 0, while running out at 16 leaves 8.
void Tell(SpinPolicy& policy, End end) {
  switch (end) {
    case End::kSpinTook:
      policy.SpinTook(policy.Budget());
      break;
    case End::kSpinRanOut:
      policy.SpinRanOut(policy.Budget());
      break;
    case End::kShortSleepSpinWouldHaveTaken:
      policy.SleepTook(true, true);
      break;
    case End::kShortSleep:
      policy.SleepTook(false, true);
      break;
    case End::kLongSleep:
      policy.SleepTook(false, false);
      break;
  }
}

// From a fresh policy: spins that take units double the budget up to the
// whole, so this many reach it.
const std::vector<Step> kToWhole = {{End::kSpinTook, 4, kWhole}};

// The first list is taken by value, so kToWhole stays unchanged and can open many cases.
std::vector<Step> Then(std::vector<Step> steps, const std::vector<Step>& more) {
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

struct Case {
  const char* label;
  std::vector<Step> steps;
};

TEST(SpinPolicyTest, BudgetFollowsHowWaitsEnded) {
  // A fresh budget is 16. A spin that takes a unit makes it 32; spins that run out make it 8, 4,
  // 2, 1 and 0, and this way down sets no hold. A whole spin that runs out goes to 0 at once and
  // sets one. In the cases below, a sleep that a spin would have served ends the hold early when
  // no spin or two spins took a unit since the previous sleep; after exactly one, the hold lasts
  // its full kHeld sleeps.
  const std::vector<Case> cases = {
      {"a fresh policy spins a little", {{End::kSpinTook, 0, SpinPolicy::kFirstBudget}}},
      {"spins that take units grow it to the whole and no further",
       {{End::kSpinTook, 1, 32}, {End::kSpinTook, 3, kWhole}, {End::kSpinTook, 5, kWhole}}},
      {"a spin short of the whole that runs out halves it",
       {{End::kSpinRanOut, 1, 8}, {End::kSpinRanOut, 3, 1}, {End::kSpinRanOut, 1, 0}}},
      {"a whole spin that runs out leaves none, held for short sleeps",
       Then(kToWhole, {{End::kSpinRanOut, 1, 0},
                       {End::kShortSleep, kHeld, 0},
                       {End::kShortSleep, 1, kWhole}})},
      {"long sleeps grow nothing and leave the hold as it was",
       Then(kToWhole, {{End::kSpinRanOut, 1, 0},
                       {End::kLongSleep, 20, 0},
                       {End::kShortSleep, kHeld, 0},
                       {End::kShortSleep, 1, kWhole}})},
      {"once no budget is left without a hold, a short sleep gives the whole",
       {{End::kSpinRanOut, 5, 0}, {End::kLongSleep, 1, 0}, {End::kShortSleep, 1, kWhole}}},
      {"a sleep whose unit a whole spin would have taken ends the hold at once",
       Then(kToWhole, {{End::kSpinRanOut, 1, 0},
                       {End::kShortSleep, 2, 0},
                       {End::kShortSleepSpinWouldHaveTaken, 1, kWhole}})},
      {"so does one after a whole spin that ran out straight after a sleep",
       Then(kToWhole, {{End::kSpinRanOut, 1, 0},
                       {End::kShortSleep, kHeld + 1, kWhole},
                       {End::kSpinRanOut, 1, 0},
                       {End::kShortSleepSpinWouldHaveTaken, 1, kWhole}})},
      {"a hold after one spin that took a unit after a sleep is served in full",
       Then(kToWhole, {{End::kSpinRanOut, 1, 0},
                       {End::kShortSleepSpinWouldHaveTaken, 1, kWhole},
                       {End::kSpinTook, 1, kWhole},
                       {End::kSpinRanOut, 1, 0},
                       {End::kShortSleepSpinWouldHaveTaken, kHeld, 0},
                       {End::kShortSleepSpinWouldHaveTaken, 1, kWhole}})},
      {"and after it, a hold after two such spins ends at once again",
       Then(kToWhole, {{End::kSpinRanOut, 1, 0},
                       {End::kShortSleepSpinWouldHaveTaken, 1, kWhole},
                       {End::kSpinTook, 1, kWhole},
                       {End::kSpinRanOut, 1, 0},
                       {End::kShortSleep, kHeld + 1, kWhole},
                       {End::kSpinTook, 2, kWhole},
                       {End::kSpinRanOut, 1, 0},
                       {End::kShortSleepSpinWouldHaveTaken, 1, kWhole}})},
      {"a sleep while the whole budget is left changes nothing",
       Then(kToWhole, {{End::kLongSleep, 3, kWhole}, {End::kShortSleep, 3, kWhole}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Budget and hold carry over from step to step, so each case needs a policy of its own.
    SpinPolicy policy;
    int stepIndex = 0;
    for (const Step& step : c.steps) {
      for (int i = 0; i < step.times; ++i) Tell(policy, step.end);
      // The index counts from 0 and includes the kToWhole step, so in a case built with Then the
      // first step of its own list is step 1.
      EXPECT_EQ(step.budgetAfter, policy.Budget()) << "after step " << stepIndex;
      ++stepIndex;
    }
  }
}

}  // namespace
