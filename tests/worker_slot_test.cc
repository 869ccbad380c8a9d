// A pool's worker slots: takes from the waiting list listed as running in
// the order taken, which running request a cancel by identifier marks when
// several carry it, cancel-all's order, the audit order across slots, the
// next take that ends a listing without the request's unit, and the paying
// of the units the pool owes so.
#include "processing/worker_slot.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <atomic>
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

// Slot 0 takes the oldest request, then `count` more one after another as a
// worker that finishes each does, leaving their units for the pool to owe;
// answers the one it runs last.
RequestSP takeThenTakeNext(Kep_WorkerSlots& slots, int count) {
  RequestSP running = takeInto(slots, 0);
  for (int i = 0; i < count; ++i) {
    RequestSP next;
    slots.UnlistAndTakeNext(slots[0], next);
    EXPECT_TRUE(next) << "take " << i + 1 << " of " << count;
    running = next;
  }
  return running;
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

// Ending a listing takes the next waiting request whether or not the
// semaphore holds its unit yet, and leaves the units as they are: the slot
// owes the unit. A unit with nothing waiting stays too: it may be the one
// shutdown raised to wake a worker, and a worker that swallowed it would wait
// for good while shutdown waits for that worker to end.
TEST(WorkerSlotsTest, UnlistAndTakeNextTakesWhatWaitsAndLeavesTheUnits) {
  struct Case {
    unsigned long units;
    bool waits;
  };
  const Case cases[] = {{0, true}, {1, true}, {2, true}, {1, false}};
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

    EXPECT_EQ(c.waits, taken == next);
    EXPECT_EQ(0, queue.GetSize());
    EXPECT_EQ(c.units, queue.units());
    EXPECT_EQ(c.waits ? "id: 2 name: next\n" : "", runningAudit(slots));
  }
}

// The units the pool owes for requests taken without them are taken as far
// as the semaphore holds them, and not once the pool stops: a unit raised
// then may be a worker's wake-up to end. A wake-up that finds nothing to take
// has paid one unit owed already.
TEST(WorkerSlotsTest, OwedUnitsArePaidAsFarAsTheyAreThereUntilThePoolStops) {
  struct Case {
    int takenWithoutUnit;
    bool wokeToNothing;
    unsigned long units;
    bool stopping;
    uint64_t paid;
    uint32_t unitsLeft;
  };
  const Case cases[] = {
      {0, false, 2, false, 0, 2}, {2, false, 0, false, 0, 0}, {2, false, 1, false, 1, 0},
      {2, false, 3, false, 2, 1}, {2, true, 3, false, 1, 2},  {1, true, 1, false, 0, 1},
      {2, false, 3, true, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.takenWithoutUnit << " taken without unit"
                                      << (c.wokeToNothing ? ", woke to nothing" : "") << ", "
                                      << c.units << " units" << (c.stopping ? ", stopping" : ""));
    CountedQueue queue;
    queue.Push(request("first", 1));
    for (int i = 0; i < c.takenWithoutUnit; ++i) queue.Push(request("next", 2 + i));
    Kep_WorkerSlots slots(1, queue);
    const RequestSP running = takeThenTakeNext(slots, c.takenWithoutUnit);
    slots.Unlist(slots[0]);
    RequestSP none;
    if (c.wokeToNothing) {
      EXPECT_FALSE(slots.TakeNext(slots[0], none));
    }
    ASSERT_TRUE(queue.Increment(c.units));
    const std::atomic<bool> stopping(c.stopping);

    EXPECT_EQ(c.paid, slots.PayOwed(stopping));
    EXPECT_EQ(c.unitsLeft, queue.units());
  }
}

// What the pool owes is not the taker's alone: while one worker, still busy,
// owes the units of requests it took without them, another that woke to
// nothing pays them all in one go, so that the workers that wake next do not
// each take one of them and find nothing; and the taker, done, owes nothing.
TEST(WorkerSlotsTest, AWorkerThatWokeToNothingPaysWhatThePoolOwesInOneGo) {
  CountedQueue queue;
  queue.Push(request("first", 1));
  for (int i = 0; i < 3; ++i) queue.Push(request("next", 2 + i));
  Kep_WorkerSlots slots(2, queue);
  const RequestSP running = takeThenTakeNext(slots, 3);
  ASSERT_TRUE(queue.Increment(3));
  const std::atomic<bool> stopping(false);

  // The other worker's wake-up takes one unit and finds nothing.
  ASSERT_TRUE(queue.Decrement());
  RequestSP none;
  EXPECT_FALSE(slots.TakeNext(slots[1], none));
  EXPECT_EQ(2u, slots.PayOwed(stopping));
  EXPECT_EQ(0u, queue.units());

  slots.Unlist(slots[0]);
  EXPECT_EQ(0u, slots.PayOwed(stopping));
  EXPECT_EQ(0u, queue.units());
}

// A slot that owes more units than are its own (other workers' wake-ups took
// some) pays units that waiting requests were raised with: before it waits it
// takes the next request and gives back a unit for each request still
// waiting, so that another worker wakes for it.
TEST(WorkerSlotsTest, PayingBeforeAWaitLeavesAUnitForEachRequestStillWaiting) {
  CountedQueue queue;
  queue.Push(request("first", 1));
  queue.Push(request("second", 2));
  queue.Push(request("third", 3));
  Kep_WorkerSlots slots(2, queue);
  const RequestSP running = takeThenTakeNext(slots, 2);
  slots.Unlist(slots[0]);
  const RequestSP a = request("a", 4);
  const RequestSP b = request("b", 5);
  queue.Push(a);
  queue.Push(b);
  ASSERT_TRUE(queue.Increment(2));
  const std::atomic<bool> stopping(false);

  RequestSP taken;
  EXPECT_TRUE(slots.PayAndTakeNext(slots[0], stopping, taken));

  EXPECT_EQ(a, taken);
  EXPECT_EQ(1, queue.GetSize());
  EXPECT_EQ(1u, queue.units());
  EXPECT_EQ("id: 4 name: a\n", runningAudit(slots));
}

}  // namespace
