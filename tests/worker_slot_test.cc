// A pool's worker slots: takes from the waiting list listed as running in
// the order taken, which running request a cancel by identifier marks when
// several carry it, cancel-all's order, the audit order across slots, and the
// next take that ends a listing only when a unit is counted.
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
#include "threads/sema.h"

namespace {

using kep_test::idOf;
using kep_test::NamedRequest;

typedef boost::shared_ptr<Kep_Request> RequestSP;
typedef boost::shared_ptr<Kep_ResultsCB> ReceiverSP;

RequestSP request(const std::string& name, const ReceiverSP& receiver) {
  return boost::make_shared<NamedRequest>(name, receiver);
}

RequestSP request(const std::string& name, int32_t id) {
  return request(name, boost::make_shared<Kep_ResultsCB>(idOf(id)));
}

// A FIFO queue with its semaphore in view.
class CountedQueue : public Kep_RequestQFIFO {
 public:
  uint32_t units() const { return mSema->Count(); }
};

// Takes the head of the queue into `slot`; the caller keeps the request, as
// a worker does while it is listed.
RequestSP takeInto(Kep_WorkerSlots& slots, size_t slot) {
  RequestSP taken;
  EXPECT_TRUE(slots.TakeNext(slots[slot], taken));
  return taken;
}

std::string runningAudit(Kep_WorkerSlots& slots) {
  std::string waiting;
  std::string running;
  slots.Audit(waiting, running);
  return running;
}

// Two slots run requests carrying one identifier, two more wait with it: a
// cancel marks the waiting one nearer the head and the running one taken
// first, whichever slot it runs in, and passes over a request that ended.
TEST(WorkerSlotsTest, CancelMarksTheFirstWaitingAndTheEarliestRunningCarrier) {
  struct Case {
    size_t firstSlot;
    size_t secondSlot;
    bool firstEnded;
  };
  const Case cases[] = {{0, 1, false}, {1, 0, false}, {1, 0, true}, {0, 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "first in slot " << c.firstSlot << (c.firstEnded ? ", ended" : ""));
    Kep_RequestQFIFO queue;
    const ReceiverSP shared = boost::make_shared<Kep_ResultsCB>(idOf(4));
    const RequestSP other = request("other", 5);
    const RequestSP first = request("first", shared);
    const RequestSP second = request("second", shared);
    const RequestSP waitingFirst = request("waiting first", shared);
    const RequestSP waitingSecond = request("waiting second", shared);
    for (const RequestSP& r : {other, first, second, waitingFirst, waitingSecond}) queue.Push(r);
    Kep_WorkerSlots slots(3, queue);
    // Taken before both, carrying another identifier.
    const RequestSP otherTaken = takeInto(slots, 2);
    const RequestSP firstTaken = takeInto(slots, c.firstSlot);
    const RequestSP secondTaken = takeInto(slots, c.secondSlot);
    if (c.firstEnded) slots.Unlist(slots[c.firstSlot]);

    slots.Cancel(shared->getRequestID());

    EXPECT_EQ(!c.firstEnded, first->isCanceled());
    EXPECT_EQ(c.firstEnded, second->isCanceled());
    EXPECT_TRUE(waitingFirst->isCanceled());
    EXPECT_FALSE(waitingSecond->isCanceled());
    EXPECT_FALSE(other->isCanceled());
  }
}

TEST(WorkerSlotsTest, CancelOfAnIdentifierNobodyCarriesMarksNothing) {
  Kep_RequestQFIFO queue;
  const RequestSP running = request("running", 4);
  const RequestSP waiting = request("waiting", 5);
  queue.Push(running);
  queue.Push(waiting);
  Kep_WorkerSlots slots(2, queue);
  const RequestSP taken = takeInto(slots, 1);
  slots.Cancel(idOf(6));
  EXPECT_FALSE(running->isCanceled());
  EXPECT_FALSE(waiting->isCanceled());
}

// Cancel-all hands over the waiting requests unmarked, posts the running
// requests' identifiers in the order they started, whichever slots they run
// in, and marks them.
TEST(WorkerSlotsTest, CancelAllTakesTheWaitingAndPostsTheRunningInStartOrder) {
  kep_test::TempPath path("slots_cancel_all");
  const boost::shared_ptr<Kep_OutputMgr> outputMgr =
      boost::make_shared<kep_test::TestOutputMgr>(path.c_str());
  const boost::shared_ptr<Kep_ResultQ> resultQ =
      boost::make_shared<Kep_ResultQ>(boost::shared_ptr<boost::function<void()> >(), outputMgr);
  Kep_RequestQFIFO queue;
  const RequestSP earlier = request("earlier", 31);
  const RequestSP later = request("later", 17);
  const RequestSP waiting = request("waiting", 23);
  for (const RequestSP& r : {earlier, later, waiting}) queue.Push(r);
  Kep_WorkerSlots slots(3, queue);
  const RequestSP earlierTaken = takeInto(slots, 2);
  const RequestSP laterTaken = takeInto(slots, 0);

  const std::deque<RequestSP> dropped = slots.CancelAll(resultQ);

  ASSERT_EQ(1u, dropped.size());
  EXPECT_EQ(waiting, dropped.front());
  EXPECT_FALSE(waiting->isCanceled());
  EXPECT_EQ(0, queue.GetSize());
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

// Takes from a waiting list into slots: the audit lists the running
// requests in the order taken whichever slot holds them, beside what still
// waits; an empty element is taken but not listed.
TEST(WorkerSlotsTest, TakesAreAuditedInTheOrderTaken) {
  Kep_RequestQFIFO queue;
  const char* const names[] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i) queue.Push(request(names[i], i + 1));
  queue.Push(RequestSP());
  queue.Push(request("d", 4));
  Kep_WorkerSlots slots(4, queue);
  const size_t slotOrder[] = {2, 0, 3, 1};
  std::vector<RequestSP> taken;
  for (size_t slot : slotOrder) taken.push_back(takeInto(slots, slot));
  // The empty element was taken but not listed.
  EXPECT_FALSE(taken.back());
  EXPECT_EQ(3u, slots.Running());
  std::string waiting;
  std::string running;
  slots.Audit(waiting, running);
  EXPECT_EQ("id: 4 name: d\n", waiting);
  EXPECT_EQ("id: 1 name: a\nid: 2 name: b\nid: 3 name: c\n", running);

  slots.Unlist(slots[0]);
  EXPECT_EQ(2u, slots.Running());
  EXPECT_EQ("id: 1 name: a\nid: 3 name: c\n", runningAudit(slots));
}

// Ending a listing takes the next request only when the semaphore holds a
// unit for it, and takes that unit. A unit with nothing waiting stays: it may
// be the one shutdown raised to wake a worker, and a worker that swallowed it
// would wait for good while shutdown waits for that worker to end.
TEST(WorkerSlotsTest, UnlistAndTakeNextTakesOnlyWhatAUnitCounts) {
  struct Case {
    unsigned long units;
    bool waits;
    bool taken;
    uint32_t unitsLeft;
  };
  const Case cases[] = {
      {0, true, false, 0},
      {1, true, true, 0},
      {2, true, true, 1},
      {1, false, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.units << " units, " << (c.waits ? "" : "nothing ") << "waiting");
    CountedQueue queue;
    const RequestSP finished = request("finished", 1);
    queue.Push(finished);
    const RequestSP next = request("next", 2);
    if (c.waits) queue.Push(next);
    Kep_WorkerSlots slots(2, queue);
    const RequestSP running = takeInto(slots, 1);
    ASSERT_TRUE(queue.Increment(c.units));

    RequestSP taken;
    slots.UnlistAndTakeNext(slots[1], taken);

    EXPECT_EQ(c.taken, taken == next);
    EXPECT_EQ(c.taken || !c.waits, queue.GetSize() == 0);
    EXPECT_EQ(c.unitsLeft, queue.units());
    EXPECT_EQ(c.taken ? "id: 2 name: next\n" : "", runningAudit(slots));
  }
}

}  // namespace
