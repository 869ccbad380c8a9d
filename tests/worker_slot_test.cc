// A pool's worker slots: which running request a cancel by identifier marks
// when several carry it, the take numbers that rank them, and the audit
// order across slots.
#include "processing/worker_slot.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "kep/output_mgr.h"
#include "kep/request.h"
#include "kep/request_queue.h"
#include "kep/result.h"
#include "kep/result_queue.h"
#include "test_support.h"

namespace {

using kep_test::idOf;
using kep_test::NamedRequest;

typedef boost::shared_ptr<Kep_Request> RequestSP;
typedef boost::shared_ptr<Kep_ResultsCB> ReceiverSP;

RequestSP request(const std::string& name, const ReceiverSP& receiver) {
  return boost::make_shared<NamedRequest>(name, receiver);
}

// Two slots run requests carrying one identifier, listed with the given take
// numbers; a cancel that read `takenSoFar` marks the earliest take it counts.
TEST(WorkerSlotsTest, CancelMarksTheEarliestCountedTakeCarryingTheIdentifier) {
  struct Case {
    uint64_t orders[2];
    uint64_t takenSoFar;
    int marked;  // slot, or -1 for none
  };
  const Case cases[] = {
      {{3, 7}, 10, 0},
      {{7, 3}, 10, 1},
      // A take numbered after the count was listed while the cancel walked:
      // it was still waiting when the cancel began.
      {{9, 5}, 6, 1},
      {{5, 9}, 6, 0},
      {{7, 8}, 6, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.orders[0] << "," << c.orders[1] << " up to " << c.takenSoFar);
    Kep_WorkerSlots slots(3);
    const ReceiverSP shared = boost::make_shared<Kep_ResultsCB>(idOf(4));
    const RequestSP running[] = {request("first", shared), request("second", shared)};
    const RequestSP other = request("other", boost::make_shared<Kep_ResultsCB>(idOf(5)));
    slots[0].List(running[0], c.orders[0]);
    slots[1].List(running[1], c.orders[1]);
    slots[2].List(other, 1);

    slots.Cancel(shared->getRequestID(), c.takenSoFar);

    for (int slot = 0; slot < 2; ++slot) {
      EXPECT_EQ(slot == c.marked, running[slot]->isCanceled()) << "slot " << slot;
    }
    EXPECT_FALSE(other->isCanceled());
  }
}

TEST(WorkerSlotsTest, CancelOfAnIdentifierNoSlotRunsMarksNothing) {
  Kep_WorkerSlots slots(2);
  const RequestSP running = request("running", boost::make_shared<Kep_ResultsCB>(idOf(4)));
  slots[1].List(running, 1);
  slots.Cancel(idOf(6), 10);
  EXPECT_FALSE(running->isCanceled());
}

// Cancel-all posts the running requests' identifiers in the order they
// started, whichever slots they run in, and marks them.
TEST(WorkerSlotsTest, CancelAllPostsInStartOrderAndMarksEveryRunningRequest) {
  kep_test::TempPath path("slots_cancel_all");
  const boost::shared_ptr<Kep_OutputMgr> outputMgr =
      boost::make_shared<kep_test::TestOutputMgr>(path.c_str());
  const boost::shared_ptr<Kep_ResultQ> resultQ =
      boost::make_shared<Kep_ResultQ>(boost::shared_ptr<boost::function<void()> >(), outputMgr);
  Kep_WorkerSlots slots(3);
  const RequestSP later = request("later", boost::make_shared<Kep_ResultsCB>(idOf(17)));
  const RequestSP earlier = request("earlier", boost::make_shared<Kep_ResultsCB>(idOf(31)));
  slots[0].List(later, 8);
  slots[2].List(earlier, 5);

  slots.CancelAll(resultQ);

  EXPECT_TRUE(later->isCanceled());
  EXPECT_TRUE(earlier->isCanceled());
  std::vector<std::string> posted;
  for (const std::string& line : kep_test::readLines(path.path())) {
    const std::string message = kep_test::messageOf(line);
    if (message.find("inserted on cancel list") != std::string::npos) posted.push_back(message);
  }
  const std::vector<std::string> expected = {
      "KEP: RESULTQ: RequestID [ID: 31] inserted on cancel list ",
      "KEP: RESULTQ: RequestID [ID: 17] inserted on cancel list ",
  };
  EXPECT_EQ(expected, posted);
}

// Takes from a waiting list into slots: each take is numbered in the order
// taken, the count covers only listed takes, and the audit lists the running
// requests in that order whichever slot holds them.
TEST(WorkerSlotsTest, TakesAreNumberedAndAuditedInTheOrderTaken) {
  Kep_RequestQFIFO queue;
  const char* const names[] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i) {
    queue.Push(request(names[i], boost::make_shared<Kep_ResultsCB>(idOf(i + 1))));
  }
  queue.Push(RequestSP());
  Kep_WorkerSlots slots(4);
  EXPECT_EQ(0u, TakesSoFar(queue));
  const size_t slotOrder[] = {2, 0, 3, 1};
  std::vector<RequestSP> taken;
  for (size_t slot : slotOrder) {
    RequestSP next;
    ASSERT_TRUE(TakeNextListed(queue, slots[slot], next));
    taken.push_back(next);
  }
  // The empty element was taken but neither listed nor counted.
  EXPECT_FALSE(taken.back());
  EXPECT_EQ(3u, TakesSoFar(queue));
  EXPECT_EQ(3u, slots.Running());
  EXPECT_EQ("id: 1 name: a\nid: 2 name: b\nid: 3 name: c\n", slots.audit());

  slots[0].Unlist();
  EXPECT_EQ(2u, slots.Running());
  EXPECT_EQ("id: 1 name: a\nid: 3 name: c\n", slots.audit());
}

}  // namespace
