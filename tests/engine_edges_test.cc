// The engine at its edges: host code that ends the engine while the engine
// walks its queues.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "kep/kep.h"
#include "test_support.h"

namespace {

using kep_test::FunctionRequest;
using kep_test::Gate;
using kep_test::waitUntil;

typedef boost::shared_ptr<Kep_RequestQPolicy> PolicySP;

const Kep_RequestQPolicyHandle kDefaultQueue(0ul);

PolicySP fifoPolicy(unsigned long poolSize = 1) {
  return boost::make_shared<Kep_RequestQPolicy>(kRequestQTypeFIFO, kThreadPriorityDefault,
                                                poolSize);
}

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

}  // namespace
