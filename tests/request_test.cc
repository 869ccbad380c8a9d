// Requests: identity through the receiver, canceled results, copies and the
// canceled flag.
#include "kep/request.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <atomic>
#include <string>
#include <thread>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "kep/result.h"
#include "requests/request_id_test_seam.h"
#include "test_support.h"

namespace {

using kep_test::idOf;

typedef boost::shared_ptr<Kep_ResultsCB> ReceiverSP;

// A request that does nothing and opens the engine-only operations to the
// tests.
class PlainRequest : public Kep_Request {
 public:
  PlainRequest() = default;
  PlainRequest(const std::string& name, ReceiverSP receiver) : Kep_Request(name, receiver) {}
  PlainRequest(const PlainRequest& other) = default;

  void process(boost::shared_ptr<Kep_ResultQ>) override {}

  using Kep_Request::makeCanceledResult;
  using Kep_Request::resultsCB;
  using Kep_Request::setCanceled;
};

TEST(RequestTest, IdentifierIsTheReceiversAndSharedByItsRequests) {
  const ReceiverSP receiver = boost::make_shared<Kep_ResultsCB>(idOf(12));
  const PlainRequest first("first", receiver);
  const PlainRequest second("second", receiver);
  EXPECT_EQ(12, first.getRequestID().value());
  EXPECT_EQ(12, second.getRequestID().value());
  EXPECT_EQ(receiver, first.resultsCB());
  EXPECT_EQ("first", first.name());
  EXPECT_EQ("second", second.name());

  // A request takes no identifier of its own: only the receiver did.
  const ReceiverSP fresh = boost::make_shared<Kep_ResultsCB>();
  const int32_t last = kep_testing::LastRequestIDValue();
  const PlainRequest third("third", fresh);
  EXPECT_EQ(last, kep_testing::LastRequestIDValue());
  EXPECT_EQ(fresh->getRequestID(), third.getRequestID());
  EXPECT_NE(first.getRequestID(), third.getRequestID());
}

TEST(RequestTest, DefaultRequestHasEmptyNameNoReceiverAndNullIdentifier) {
  const PlainRequest request;
  EXPECT_EQ("", request.name());
  EXPECT_FALSE(request.resultsCB());
  EXPECT_FALSE(request.isCanceled());
  EXPECT_TRUE(request.getRequestID().isNull());

  const PlainRequest named("named", ReceiverSP());
  EXPECT_TRUE(named.getRequestID().isNull());
}

TEST(RequestTest, CanceledResultIsFinalAndBelongsToTheRequestsReceiver) {
  const ReceiverSP receiver = boost::make_shared<Kep_ResultsCB>(idOf(12));
  PlainRequest request("work", receiver);
  const boost::shared_ptr<Kep_Result> result = request.makeCanceledResult();
  ASSERT_TRUE(result);
  EXPECT_TRUE(boost::dynamic_pointer_cast<Kep_CanceledResult>(result));
  EXPECT_EQ(receiver, result->resultsCB());
  EXPECT_EQ(request.getRequestID(), result->getRequestID());
  EXPECT_TRUE(result->isFinalResult());
  EXPECT_FALSE(result->deliverNext());
  // Making it changes nothing on the request or the receiver.
  EXPECT_FALSE(request.isCanceled());
  EXPECT_FALSE(receiver->isFinished());

  // Each call makes a new result.
  EXPECT_NE(result, request.makeCanceledResult());

  // Without a receiver the canceled result has none either.
  PlainRequest orphan;
  const boost::shared_ptr<Kep_Result> orphanResult = orphan.makeCanceledResult();
  ASSERT_TRUE(orphanResult);
  EXPECT_FALSE(orphanResult->resultsCB());
  EXPECT_TRUE(orphanResult->isFinalResult());
}

TEST(RequestTest, CopyTakesNameReceiverAndFlagThenCancelsOnItsOwn) {
  for (const bool canceledBefore : {false, true}) {
    SCOPED_TRACE(canceledBefore ? "copied canceled" : "copied uncanceled");
    const ReceiverSP receiver = boost::make_shared<Kep_ResultsCB>();
    PlainRequest original("original", receiver);
    original.setCanceled(canceledBefore);

    PlainRequest copy(original);
    EXPECT_EQ("original", copy.name());
    EXPECT_EQ(receiver, copy.resultsCB());
    EXPECT_EQ(original.getRequestID(), copy.getRequestID());
    EXPECT_EQ(canceledBefore, copy.isCanceled());

    // Changing the flag of one afterwards leaves the other as it was, both
    // ways round.
    original.setCanceled(!canceledBefore);
    EXPECT_EQ(canceledBefore, copy.isCanceled());
    copy.setCanceled(!canceledBefore);
    original.setCanceled(canceledBefore);
    EXPECT_EQ(!canceledBefore, copy.isCanceled());
    EXPECT_EQ(canceledBefore, original.isCanceled());
  }
}

TEST(RequestTest, CanceledFlagStoresWhatIsGiven) {
  PlainRequest request("work", boost::make_shared<Kep_ResultsCB>());
  EXPECT_FALSE(request.isCanceled());
  request.setCanceled(true);
  EXPECT_TRUE(request.isCanceled());
  request.setCanceled(true);
  EXPECT_TRUE(request.isCanceled());
  request.setCanceled(false);
  EXPECT_FALSE(request.isCanceled());
}

// A request reads its own flag while it runs on a worker, and the engine sets
// it from another thread.
TEST(RequestTest, CanceledFlagSetOnOneThreadIsSeenOnAnother) {
  PlainRequest request("work", boost::make_shared<Kep_ResultsCB>());
  kep_test::Gate reading;
  std::atomic<bool> seen(false);
  std::thread reader([&] {
    reading.open();
    const bool sawIt = kep_test::waitUntil([&] { return request.isCanceled(); });
    seen.store(sawIt);
  });
  ASSERT_TRUE(reading.wait());
  request.setCanceled(true);
  reader.join();
  EXPECT_TRUE(seen.load());
}

}  // namespace
