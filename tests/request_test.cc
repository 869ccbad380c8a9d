// Requests: identity through the receiver, canceled results, copies and the
// canceled flag.
#include "kep/request.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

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
  PlainRequest(const Kep_RequestName& name, ReceiverSP receiver) : Kep_Request(name, receiver) {}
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

// Every way of naming a request, and a copy of each: the name reads back,
// unnamed requests share one empty name, a shared name is not copied, and a
// request's own copy of its name outlives the string it was given and the
// request it was copied from.
TEST(RequestTest, NamesReadBackAndOnlyARequestsOwnNameIsCopied) {
  static const Kep_RequestName shared("shared by many requests");
  const PlainRequest unnamed;
  struct Case {
    const char* how;
    std::unique_ptr<PlainRequest> request;
    std::string expected;
    const std::string* sharedWith;  // the string it must not copy, if any
  };
  Case cases[] = {
      {"default", std::unique_ptr<PlainRequest>(new PlainRequest()), "", &unnamed.name()},
      {"empty", std::unique_ptr<PlainRequest>(new PlainRequest("", ReceiverSP())), "",
       &unnamed.name()},
      {"short", nullptr, "job", nullptr},
      {"long", nullptr, "a name longer than any short-string buffer", nullptr},
      {"shared", std::unique_ptr<PlainRequest>(new PlainRequest(shared, ReceiverSP())),
       shared.str(), &shared.str()},
  };
  for (Case& c : cases) {
    if (!c.request) {
      std::string given = c.expected;
      c.request.reset(new PlainRequest(given, ReceiverSP()));
      given.assign(given.size(), '#');
    }
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.how);
    EXPECT_EQ(c.expected, c.request->name());
    std::unique_ptr<PlainRequest> copy(new PlainRequest(*c.request));
    c.request.reset();
    EXPECT_EQ(c.expected, copy->name());
    if (c.sharedWith != nullptr) {
      EXPECT_EQ(c.sharedWith, &copy->name());
    }
  }
}

// A shared name must outlive its requests, so a temporary one is refused.
class NamedRequest : public Kep_Request {
 public:
  using Kep_Request::Kep_Request;
  void process(boost::shared_ptr<Kep_ResultQ>) override {}
};
static_assert(std::is_constructible<NamedRequest, const Kep_RequestName&, ReceiverSP>::value,
              "a request may be named by a lasting shared name");
static_assert(!std::is_constructible<NamedRequest, Kep_RequestName, ReceiverSP>::value,
              "a temporary shared name would end before the request");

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
