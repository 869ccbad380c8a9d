// The call scope: what a call retires lives until the thread's outermost call
// returns, the releases themselves count as a call, and what they retire in
// turn goes before that return completes.
#include "engine/call_scope.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

namespace {

// Records its destruction, and whether the thread was inside a call then;
// runs `onDestroyed` (may be empty) from its destructor.
class Witness {
 public:
  Witness(std::vector<bool>* destroyedInCall, std::function<void()> onDestroyed)
      : mDestroyedInCall(destroyedInCall), mOnDestroyed(std::move(onDestroyed)) {}
  ~Witness() {
    mDestroyedInCall->push_back(Kep_CallScope::InCall());
    if (mOnDestroyed) mOnDestroyed();
  }

 private:
  std::vector<bool>* mDestroyedInCall;
  std::function<void()> mOnDestroyed;
};

boost::shared_ptr<Witness> witness(std::vector<bool>* destroyedInCall,
                                   std::function<void()> onDestroyed = std::function<void()>()) {
  return boost::make_shared<Witness>(destroyedInCall, std::move(onDestroyed));
}

TEST(CallScopeTest, OutsideAnyCallAReleaseGoesAtOnce) {
  std::vector<bool> destroyed;
  boost::shared_ptr<Witness> object = witness(&destroyed);
  EXPECT_FALSE(Kep_CallScope::InCall());
  Kep_CallScope::Release(object);
  EXPECT_FALSE(object);
  EXPECT_EQ(std::vector<bool>{false}, destroyed);
}

TEST(CallScopeTest, ARetiredObjectLivesUntilTheOutermostCallReturns) {
  std::vector<bool> destroyed;
  {
    const Kep_CallScope outer;
    {
      const Kep_CallScope inner;
      boost::shared_ptr<Witness> object = witness(&destroyed);
      Kep_CallScope::Release(object);
      EXPECT_FALSE(object);
    }
    EXPECT_TRUE(Kep_CallScope::InCall());
    EXPECT_TRUE(destroyed.empty());
  }
  // Released as a call of its own, then the thread is outside every call.
  EXPECT_EQ(std::vector<bool>{true}, destroyed);
  EXPECT_FALSE(Kep_CallScope::InCall());
}

TEST(CallScopeTest, WhatAReleaseRetiresGoesBeforeTheOutermostReturnCompletes) {
  std::vector<bool> destroyed;
  {
    const Kep_CallScope call;
    // Its destructor is host code that calls the engine, which retires more.
    boost::shared_ptr<Witness> first = witness(&destroyed, [&destroyed] {
      const Kep_CallScope nested;
      boost::shared_ptr<Witness> second = witness(&destroyed);
      Kep_CallScope::Release(second);
    });
    Kep_CallScope::Release(first);
    EXPECT_TRUE(destroyed.empty());
  }
  EXPECT_EQ((std::vector<bool>{true, true}), destroyed);
  EXPECT_FALSE(Kep_CallScope::InCall());
  // Nothing stays pending: a later call retires nothing and releases nothing.
  {
    const Kep_CallScope later;
    EXPECT_TRUE(Kep_CallScope::InCall());
  }
  EXPECT_EQ(2u, destroyed.size());
  EXPECT_FALSE(Kep_CallScope::InCall());
}

}  // namespace
