// A host that keeps the engine running for a long time and cancels requests
// after they have finished: an auto-cancel list of identifiers that ends once
// its requests are done. Each such cancel posts an identifier that no result
// will ever take off the result queue's cancel list again. The test holds the
// engine to what it promises (it keeps working, every cancel answers true)
// and prints what the stale identifiers cost.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "kep/kep.h"
#include "test_support.h"

namespace {

using kep_test::countContaining;
using kep_test::FunctionRequest;
using kep_test::heapInUse;
using kep_test::messagesOf;
using kep_test::residentKiB;
using kep_test::TempPath;
using kep_test::waitUntil;

typedef boost::shared_ptr<Kep_ResultsCB> ReceiverSP;
typedef boost::shared_ptr<Kep_Request> RequestSP;

const Kep_RequestID kOldest(Kep_RequestID::Null);

// A final result that counts its delivery.
class CountedResult : public Kep_Result {
 public:
  CountedResult(ReceiverSP receiver, std::atomic<long>* delivered)
      : Kep_Result(receiver, true), mDelivered(delivered) {}
  bool deliverNext() override {
    ++*mDelivered;
    return false;
  }

 private:
  std::atomic<long>* mDelivered;
};

class LongRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Kep::startup(boost::make_shared<boost::function<void()> >([this] { ++mPushed; }),
                             mLog.c_str()));
    ASSERT_TRUE(Kep::addQueue(
        boost::make_shared<Kep_RequestQPolicy>(kRequestQTypeFIFO, kThreadPriorityDefault, 2),
        mQueue));
  }
  void TearDown() override { Kep::shutdown(); }

  // Runs `count` requests to the end, each delivering one final result, and
  // lists their identifiers in `ids`; `receivers`, when given, keeps their
  // receivers.
  void runToTheEnd(int count, Kep_RequestIDList& ids,
                   std::vector<ReceiverSP>* receivers = nullptr) {
    const long pushedTarget = mPushed.load() + count;
    const long deliveredTarget = mDelivered.load() + count;
    std::atomic<long>* delivered = &mDelivered;
    for (int i = 0; i < count; ++i) {
      const ReceiverSP receiver = boost::make_shared<Kep_ResultsCB>();
      const RequestSP request = boost::make_shared<FunctionRequest>(
          "short", receiver,
          [delivered](FunctionRequest& self, boost::shared_ptr<Kep_ResultQ> resultQ) {
            resultQ->Push(boost::make_shared<CountedResult>(self.resultsCB(), delivered));
          });
      const Kep_RequestID id = Kep::sendRequest(request, mQueue);
      ASSERT_TRUE(id.isValid());
      ids += id;
      if (receivers) receivers->push_back(receiver);
    }
    ASSERT_TRUE(waitUntil([&] { return mPushed.load() >= pushedTarget; }));
    ASSERT_TRUE(waitUntil([&] {
      while (Kep::deliverNext(kOldest)) {
      }
      return mDelivered.load() >= deliveredTarget;
    }));
  }

  // One batch: requests run to the end, then their auto-cancel list cancels
  // them all anyway. Answers whether every cancel answered true.
  bool cancelAfterTheEnd(int count) {
    Kep_AutoCancelRequestIDList ids;
    runToTheEnd(count, ids);
    return ids.cancel();
  }

  TempPath mLog{"long_run"};
  Kep_RequestQPolicyHandle mQueue{0ul};
  std::atomic<long> mPushed{0};
  std::atomic<long> mDelivered{0};
};

TEST_F(LongRunTest, CancelsAfterTheEndKeepTheEngineWorkingAndLeaveTheirIdentifiersListed) {
  constexpr int kBatch = 1000;
  constexpr int kBatches = 200;  // 200,000 stale cancels

  // A logged sample: the list ends after its requests did, and each of its
  // cancels puts an identifier on the cancel list that nothing takes off.
  {
    Kep_AutoCancelRequestIDList ids;
    runToTheEnd(kBatch, ids);
    ASSERT_FALSE(HasFatalFailure());
  }
  const std::vector<std::string> messages = messagesOf(mLog.path());
  const int inserted = countContaining(messages, "inserted on cancel list");
  const int removed = countContaining(messages, "removed from cancel list");
  std::printf("logged sample: %d identifiers inserted on the cancel list, %d removed\n", inserted,
              removed);
  EXPECT_EQ(kBatch, inserted);

  // Receivers know they are finished: a receiver list posts nothing for them.
  {
    Kep_RequestIDList ids;
    std::vector<ReceiverSP> receivers;
    runToTheEnd(10, ids, &receivers);
    Kep_AutoCancelResultsCBSPList finished;
    for (const ReceiverSP& receiver : receivers) finished += receiver;
    EXPECT_FALSE(finished.cancel());
  }
  EXPECT_EQ(inserted, countContaining(messagesOf(mLog.path()), "inserted on cancel list"));

  // The long run, unlogged, measured after a warm-up.
  Kep::enableLogging(false);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(cancelAfterTheEnd(kBatch));
  const size_t heapBefore = heapInUse();
  const long residentBefore = residentKiB();
  const auto started = std::chrono::steady_clock::now();
  int refused = 0;
  for (int i = 0; i < kBatches; ++i) {
    if (!cancelAfterTheEnd(kBatch)) ++refused;
    ASSERT_FALSE(HasFatalFailure());
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const size_t heapAfter = heapInUse();
  const long residentAfter = residentKiB();
  EXPECT_EQ(0, refused) << "batches with a cancel that answered false";

  const double cancels = static_cast<double>(kBatch) * kBatches;
  const double heapPerCancel =
      (static_cast<double>(heapAfter) - static_cast<double>(heapBefore)) / cancels;
  const double residentPerCancel =
      (static_cast<double>(residentAfter) - static_cast<double>(residentBefore)) * 1024.0 / cancels;
  std::printf("%.0f requests run to the end and canceled afterwards in %.1f s\n", cancels, seconds);
  std::printf(
      "heap in use: %zu -> %zu bytes, %.1f bytes per stale identifier, %.1f MiB per "
      "1,000,000\n",
      heapBefore, heapAfter, heapPerCancel, heapPerCancel * 1e6 / (1024.0 * 1024.0));
  std::printf(
      "resident size: %ld -> %ld KiB, %.1f bytes per stale identifier, %.1f MiB per "
      "1,000,000\n",
      residentBefore, residentAfter, residentPerCancel,
      residentPerCancel * 1e6 / (1024.0 * 1024.0));

  // The engine still serves, cancels and drops as before.
  Kep_RequestIDList ids;
  runToTheEnd(1, ids);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(Kep::cancelRequest(*ids.begin()));
  EXPECT_TRUE(waitUntil([] { return Kep::isIdle(); }));
}

}  // namespace
