// Request queues: the order each kind hands requests out, the semaphore kept
// apart from the list, cancelling by identifier, cancelling all (with and
// without a result queue) and the audit lines.
#include "kep/request_queue.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "kep/output_mgr.h"
#include "kep/request.h"
#include "kep/result.h"
#include "kep/result_queue.h"
#include "processing/thread_safe_request_queue.h"
#include "processing/worker_slot.h"
#include "test_support.h"
#include "threads/sema.h"

namespace {

using kep_test::idOf;
using kep_test::NamedRequest;
using kep_test::runBounded;

typedef boost::shared_ptr<Kep_Request> RequestSP;
typedef boost::shared_ptr<Kep_ResultsCB> ReceiverSP;

// Each call makes a new receiver around the id, so two requests built with the same id have equal
// identifiers but separate receivers.
RequestSP request(const std::string& name, int32_t id) {
  return boost::make_shared<NamedRequest>(name, boost::make_shared<Kep_ResultsCB>(idOf(id)));
}

// A request whose identifier cannot be read.
class UnreadableRequest : public NamedRequest {
 public:
  UnreadableRequest() : NamedRequest("unreadable", boost::make_shared<Kep_ResultsCB>()) {}
  // Throws on each call, so an operation that reads identifiers while walking a list stops at this
  // element.
  Kep_RequestID getRequestID() const override { throw std::runtime_error("unreadable"); }
};

// The queue kinds with their semaphore in view.
template <typename Queue>
class Inspectable : public Queue {
 public:
  // The this-> is required: mSema comes from a base that depends on the template parameter, so the
  // bare name would not be looked up there.
  uint32_t semaphoreUnits() const { return this->mSema->Count(); }
};

enum class Kind { kFifo, kLifo };

// Both kinds come back as the base type, which lets one test body run over each of them through
// the virtual interface. The caller owns the queue.
std::unique_ptr<Kep_RequestQ> makeQueue(Kind kind) {
  if (kind == Kind::kFifo) return std::unique_ptr<Kep_RequestQ>(new Kep_RequestQFIFO());
  return std::unique_ptr<Kep_RequestQ>(new Kep_RequestQLIFO());
}

// Takes until GetNext answers false, so the queue is empty afterwards and the names stand in the
// order handed out. The semaphore is not touched: no Decrement comes before a take.
std::vector<std::string> drainNames(Kep_RequestQ& queue) {
  std::vector<std::string> names;
  RequestSP next;
  while (queue.GetNext(next)) {
    names.push_back(next->name());
    next.reset();
  }
  return names;
}

TEST(RequestQueueTest, EachKindHandsOutFromItsEnd) {
  struct Case {
    Kind kind;
    std::vector<std::string> expected;
  };
  // Pushing a and b and then c at the front leaves the list as c, a, b. FIFO takes from the head
  // and gives c, a, b; LIFO takes from the tail and gives b, a, c.
  const Case cases[] = {{Kind::kFifo, {"c", "a", "b"}}, {Kind::kLifo, {"b", "a", "c"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind == Kind::kFifo ? "FIFO" : "LIFO");
    std::unique_ptr<Kep_RequestQ> queue = makeQueue(c.kind);
    queue->Push(request("a", 1));
    queue->Push(request("b", 2));
    queue->PushFront(request("c", 3));
    EXPECT_EQ(3, queue->GetSize());
    EXPECT_EQ(c.expected, drainNames(*queue));
    EXPECT_EQ(0, queue->GetSize());
  }
}

TEST(RequestQueueTest, PoolTakesFromTheSameEndAndListsWhatItTakes) {
  struct Case {
    Kind kind;
    std::vector<std::string> expected;
    std::string listed;
  };
  const Case cases[] = {
      {Kind::kFifo, {"c", "a", "b"}, "id: 3 name: c\nid: 1 name: a\nid: 2 name: b\n"},
      {Kind::kLifo, {"b", "a", "c"}, "id: 2 name: b\nid: 1 name: a\nid: 3 name: c\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind == Kind::kFifo ? "FIFO" : "LIFO");
    std::unique_ptr<Kep_RequestQ> queue = makeQueue(c.kind);
    queue->Push(request("a", 1));
    queue->Push(request("b", 2));
    queue->PushFront(request("c", 3));
    // Four slots for three requests: index 3 stays free for the call that finds the queue empty
    // and for the empty element taken further down.
    Kep_WorkerSlots slots(4, *queue);
    std::vector<std::string> taken;
    // Listed requests are held, as their workers hold them.
    std::vector<RequestSP> held;
    RequestSP next;
    // The number taken so far is also the index of the next free slot: 0, 1 and 2 succeed, then
    // the call with slot 3 finds nothing and ends the loop.
    while (slots.TakeNext(slots[taken.size()], next)) {
      taken.push_back(next->name());
      EXPECT_EQ(taken.size(), slots.Running());
      held.push_back(next);
      next.reset();
    }
    EXPECT_EQ(c.expected, taken);
    // Listed in the order taken.
    std::string waiting;
    std::string running;
    // One call fills both texts: what still waits in the queue, which is nothing after the loop,
    // and what the slots hold.
    slots.Audit(waiting, running);
    EXPECT_EQ("", waiting);
    EXPECT_EQ(c.listed, running);

    // An empty element is taken but not listed; an empty queue leaves the
    // out argument alone.
    queue->Push(RequestSP());
    const RequestSP kept = request("kept", 5);
    // Starting from a non-empty pointer tells the two outcomes apart: taking the empty element
    // overwrites it with null, while a take that fails leaves it equal to kept.
    RequestSP out = kept;
    EXPECT_TRUE(slots.TakeNext(slots[3], out));
    EXPECT_FALSE(out);
    // Still the three from the loop: the slot that took the empty element does not count as
    // running.
    EXPECT_EQ(3u, slots.Running());
    out = kept;
    EXPECT_FALSE(slots.TakeNext(slots[3], out));
    EXPECT_EQ(kept, out);
  }
}

TEST(RequestQueueTest, GetNextOnEmptyQueueLeavesTheOutArgumentAlone) {
  for (const Kind kind : {Kind::kFifo, Kind::kLifo}) {
    std::unique_ptr<Kep_RequestQ> queue = makeQueue(kind);
    const RequestSP held = request("held", 5);
    // The out argument starts non-empty, so a GetNext that cleared it on failure would be noticed.
    RequestSP out = held;
    EXPECT_FALSE(queue->GetNext(out));
    EXPECT_EQ(held, out);

    // Also once the queue has been emptied by taking.
    queue->Push(request("only", 6));
    ASSERT_TRUE(queue->GetNext(out));
    EXPECT_EQ("only", out->name());
    RequestSP again = held;
    EXPECT_FALSE(queue->GetNext(again));
    EXPECT_EQ(held, again);
  }
}

TEST(RequestQueueTest, ListOperationsLeaveTheSemaphoreAlone) {
  Inspectable<Kep_RequestQFIFO> queue;
  EXPECT_EQ(0u, queue.semaphoreUnits());
  queue.Push(request("a", 1));
  queue.PushFront(request("b", 2));
  // Cancelling only marks the request, so both stay in the list.
  queue.Cancel(idOf(1));
  EXPECT_EQ(0u, queue.semaphoreUnits());

  // Three units against two waiting requests: the count follows Increment and Decrement alone and
  // need not match the list's length.
  EXPECT_TRUE(queue.Increment(3));
  EXPECT_EQ(3u, queue.semaphoreUnits());
  queue.Clear();
  // Only waiting requests are counted: the units stay.
  EXPECT_EQ(0, queue.GetSize());
  EXPECT_EQ(3u, queue.semaphoreUnits());

  // Each unit is taken without waiting, and GetNext finds the list empty.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(queue.Decrement());
  EXPECT_EQ(0u, queue.semaphoreUnits());
  RequestSP out;
  EXPECT_FALSE(queue.GetNext(out));
}

TEST(RequestQueueTest, SemaphoreHoldsUpTo4294967295Units) {
  Inspectable<Kep_RequestQLIFO> queue;
  // 4294967294 + 1 reaches 4294967295, the largest uint32_t value. One more is refused with false,
  // and the count stays there instead of wrapping to 0.
  EXPECT_TRUE(queue.Increment(4294967294ul));
  EXPECT_TRUE(queue.Increment(1));
  EXPECT_EQ(4294967295u, queue.semaphoreUnits());
  EXPECT_FALSE(queue.Increment(1));
  EXPECT_EQ(4294967295u, queue.semaphoreUnits());
}

TEST(RequestQueueTest, CancelMarksOnlyTheFirstMatchFromTheHead) {
  for (const Kind kind : {Kind::kFifo, Kind::kLifo}) {
    SCOPED_TRACE(kind == Kind::kFifo ? "FIFO" : "LIFO");
    std::unique_ptr<Kep_RequestQ> queue = makeQueue(kind);
    // One receiver behind two requests gives both the identifier 4, so a single Cancel has two
    // candidates to choose from.
    const ReceiverSP shared = boost::make_shared<Kep_ResultsCB>(idOf(4));
    const RequestSP other = request("other", 3);
    const RequestSP nearHead = boost::make_shared<NamedRequest>("near", shared);
    const RequestSP nearTail = boost::make_shared<NamedRequest>("far", shared);
    queue->Push(other);
    queue->Push(nearHead);
    queue->Push(nearTail);

    // The list is other, near, far for both kinds, and near is marked in both: the search starts
    // at the head even for the LIFO, which takes from the tail.
    queue->Cancel(idOf(4));
    EXPECT_FALSE(other->isCanceled());
    EXPECT_TRUE(nearHead->isCanceled());
    EXPECT_FALSE(nearTail->isCanceled());
    EXPECT_EQ(3, queue->GetSize());

    // No match changes nothing.
    queue->Cancel(idOf(99));
    EXPECT_FALSE(other->isCanceled());
    EXPECT_FALSE(nearTail->isCanceled());
    EXPECT_EQ(3, queue->GetSize());

    // A second cancel finds the already marked one first again.
    queue->Cancel(idOf(4));
    EXPECT_FALSE(nearTail->isCanceled());
  }
}

TEST(RequestQueueTest, AuditListsWaitingRequestsHeadFirst) {
  Kep_RequestQLIFO queue;
  EXPECT_EQ("", queue.audit());
  queue.Push(request("seven", 7));
  queue.Push(request("nine", 9));
  EXPECT_EQ("id: 7 name: seven\nid: 9 name: nine\n", queue.audit());
  // An empty name still leaves the space after "name:", and a negative identifier is printed with
  // its sign.
  queue.PushFront(request("", -5));
  EXPECT_EQ("id: -5 name: \nid: 7 name: seven\nid: 9 name: nine\n", queue.audit());
  // Auditing takes nothing out.
  EXPECT_EQ(3, queue.GetSize());
}

TEST(RequestQueueTest, ClearAndDestructionReleaseRequestsWithoutRunningThem) {
  boost::weak_ptr<Kep_Request> cleared;
  boost::weak_ptr<Kep_Request> leftInQueue;
  {
    Kep_RequestQFIFO queue;
    RequestSP first = request("first", 1);
    cleared = first;
    queue.Push(first);
    // With the local pointer gone the queue is the only holder, so the weak pointer expires
    // exactly when the queue lets go.
    first.reset();
    ASSERT_FALSE(cleared.expired());
    queue.Clear();
    EXPECT_TRUE(cleared.expired());

    // Declared after the queue, this pointer is destroyed before it at the end of the block. The
    // queue's destructor therefore drops the last reference.
    RequestSP second = request("second", 2);
    leftInQueue = second;
    queue.Push(second);
  }
  // NamedRequest::process fails the test if anything ran it.
  EXPECT_TRUE(leftInQueue.expired());
}

TEST(ProcessingListTest, CancelAllWithoutResultQueueMarksEveryRequest) {
  Kep_ThreadSafeRequestQueue list;
  // b and c share identifier 2. Cancel would mark only b; CancelAll has to mark both.
  const std::vector<RequestSP> requests = {request("a", 1), request("b", 2), request("c", 2)};
  for (const RequestSP& r : requests) list.Push(r);
  list.Push(RequestSP());  // an empty element is passed over
  list.CancelAll(boost::shared_ptr<Kep_ResultQ>());
  for (const RequestSP& r : requests) EXPECT_TRUE(r->isCanceled()) << r->name();
  // Three requests and the empty element: cancelling marks but removes nothing.
  EXPECT_EQ(4, list.GetSize());
}

TEST(ProcessingListTest, CancelAllPostsEachIdentifierToTheResultQueue) {
  kep_test::TempPath path("cancel_all");
  const boost::shared_ptr<Kep_OutputMgr> outputMgr =
      boost::make_shared<kep_test::TestOutputMgr>(path.c_str());
  const boost::shared_ptr<Kep_ResultQ> resultQ =
      boost::make_shared<Kep_ResultQ>(boost::shared_ptr<boost::function<void()> >(), outputMgr);

  Kep_ThreadSafeRequestQueue list;
  // Kept in a variable because the result pushed at the end must belong to the same receiver as
  // the cancelled request.
  const ReceiverSP receiver = boost::make_shared<Kep_ResultsCB>(idOf(31));
  const RequestSP first = boost::make_shared<NamedRequest>("first", receiver);
  // 17 after 31 makes the log show that identifiers are posted in list order, not sorted by value.
  const RequestSP second = request("second", 17);
  list.Push(first);
  list.Push(second);
  list.CancelAll(resultQ);
  EXPECT_TRUE(first->isCanceled());
  EXPECT_TRUE(second->isCanceled());

  std::vector<std::string> messages;
  for (const std::string& line : kep_test::readLines(path.path())) {
    messages.push_back(kep_test::messageOf(line));
  }
  const std::vector<std::string> expected = {
      "KEP logging ENABLED",
      "KEP log STARTED in file: " + path.path(),
      "KEP: RESULTQ: RequestID [ID: 31] inserted on cancel list ",
      "KEP: RESULTQ: RequestID [ID: 17] inserted on cancel list ",
  };
  EXPECT_EQ(expected, messages);

  // The posted identifier is on the cancel list: its result is dropped, and
  // the receiver is finished without the result being delivered.
  kep_test::DeliveryLog delivered;
  resultQ->Push(boost::make_shared<kep_test::RecordingResult>(receiver, true, "first", &delivered));
  // A null identifier asks for the oldest result. The answer is false because nothing is left in
  // the queue once that result has been dropped.
  EXPECT_FALSE(resultQ->deliverNext(Kep_RequestID(Kep_RequestID::Null)));
  EXPECT_TRUE(delivered.entries().empty());
  EXPECT_TRUE(receiver->isFinished());
}

TEST(ProcessingListTest, FailingRequestLeavesWalkWithMarksKeptAndListUnlocked) {
  Kep_ThreadSafeRequestQueue list;
  const RequestSP before = request("before", 1);
  const RequestSP after = request("after", 2);
  list.Push(before);
  // Placed in the middle so a walk from the head handles one request before the throw and never
  // reaches the one behind it.
  list.Push(boost::make_shared<UnreadableRequest>());
  list.Push(after);

  const boost::shared_ptr<Kep_ResultQ> resultQ = boost::make_shared<Kep_ResultQ>(
      boost::shared_ptr<boost::function<void()> >(), boost::shared_ptr<Kep_OutputMgr>());
  // With a result queue given, CancelAll reads each identifier to post it. The mark already set on
  // the first request is not undone when the second one throws.
  EXPECT_THROW(list.CancelAll(resultQ), std::runtime_error);
  EXPECT_TRUE(before->isCanceled());
  EXPECT_FALSE(after->isCanceled());
  // Identifier 2 belongs to the last request, so the search has to pass the unreadable one to find
  // it.
  EXPECT_THROW(list.Cancel(idOf(2)), std::runtime_error);
  EXPECT_THROW(list.audit(), std::runtime_error);

  // The list's lock was let go each time: another thread can use it.
  int size = 0;
  // If the lock were still held, this call would block for good; the time bound turns that into a
  // failure.
  runBounded([&] { size = list.GetSize(); }, "GetSize after a failed walk");
  EXPECT_EQ(3, size);
}

// Pushes go to the list's intake without the lock and a take moves them on
// only when it must, so a request may sit in either part: every operation
// must see both, in push order. A seeded mix of operations against a plain
// model reaches every split of the two parts.
TEST(ThreadSafeRequestQueueTest, EveryOperationSeesPushedRequestsInOrder) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    // The seed fixes the sequence of operations, and the trace names it, so a failing run can be
    // repeated.
    std::srand(seed);
    Kep_ThreadSafeRequestQueue list;
    std::deque<RequestSP> model;
    int32_t nextId = 1;
    for (int step = 0; step < 400; ++step) {
      // Of eight values, four push (three at the back, one at the front), two take, one cancels
      // and one compares, so the list tends to grow while still being taken from at both ends.
      const int op = std::rand() % 8;
      if (op <= 2) {
        // Names are unique but identifiers run only from 1 to 7: requests 1 and 8 both get 2.
        // Cancels therefore often have several matches to choose from.
        const RequestSP pushed = request("r" + std::to_string(nextId), nextId % 7 + 1);
        ++nextId;
        list.Push(pushed);
        model.push_back(pushed);
      } else if (op == 3) {
        const RequestSP pushed = request("f" + std::to_string(nextId), nextId % 7 + 1);
        ++nextId;
        list.PushFront(pushed);
        model.push_front(pushed);
      } else if (op == 4 || op == 5) {
        const bool front = op == 4;
        RequestSP taken;
        // The list must answer true exactly when the model has an element; the model is popped
        // only afterwards, so both are compared in the same state.
        ASSERT_EQ(!model.empty(), front ? list.PopFront(taken) : list.PopBack(taken));
        if (model.empty()) continue;
        ASSERT_EQ(front ? model.front() : model.back(), taken);
        front ? model.pop_front() : model.pop_back();
      } else if (op == 6) {
        const Kep_RequestID id = idOf(std::rand() % 7 + 1);
        list.Cancel(id);
        // Only the first match is checked. Later ones may already carry a mark, since PushFront
        // can put a new request with the same identifier ahead of one cancelled earlier.
        for (const RequestSP& waiting : model) {
          if (waiting->getRequestID() == id) {
            ASSERT_TRUE(waiting->isCanceled());
            break;
          }
        }
      } else {
        std::string expected;
        for (const RequestSP& waiting : model) AppendAuditLine(expected, *waiting);
        ASSERT_EQ(expected, list.audit());
        ASSERT_EQ(static_cast<int>(model.size()), list.GetSize());
      }
    }
    const std::deque<RequestSP> rest = list.TakeAll();
    // Compares pointers, not contents, and passing both ends makes a difference in length fail
    // too.
    ASSERT_TRUE(std::equal(model.begin(), model.end(), rest.begin(), rest.end()));
  }
}

// Senders push while a worker takes and another thread counts, which moves
// what was pushed meanwhile:
// each request comes out once, and each sender's in the order it sent them.
TEST(ThreadSafeRequestQueueTest, ConcurrentSendersKeepTheirOrderAndLoseNothing) {
  const int kSenders = 4;
  const int kEach = 20000;
  Kep_RequestQFIFO queue;
  std::vector<RequestSP> made;
  for (int sender = 0; sender < kSenders; ++sender) {
    // The identifier encodes sender and position, starting at 1. The requests are made before any
    // thread starts, so the senders' loops do nothing but push.
    for (int seq = 0; seq < kEach; ++seq) made.push_back(request("s", sender * kEach + seq + 1));
  }
  kep_test::Gate go;
  std::atomic<bool> taking(true);
  std::vector<std::thread> senders;
  for (int sender = 0; sender < kSenders; ++sender) {
    // The sender number is captured by value because the loop variable changes while the threads
    // are starting.
    senders.emplace_back([&, sender] {
      go.wait();
      for (int seq = 0; seq < kEach; ++seq) queue.Push(made[sender * kEach + seq]);
    });
  }
  kep_test::Background reader(
      [&] {
        while (taking.load()) ASSERT_LE(queue.GetSize(), kSenders * kEach);
      },
      "GetSize beside the senders");
  std::vector<int> nextOf(kSenders, 0);
  runBounded(
      [&] {
        go.open();
        RequestSP taken;
        for (int count = 0; count < kSenders * kEach;) {
          // An empty queue here only means the senders are behind, so the loop tries again without
          // counting the attempt.
          if (!queue.GetNext(taken)) continue;
          // Undoes the encoding: identifier 40006 gives 40005, which is sender 2 and position 5.
          const int value = static_cast<int>(taken->getRequestID().value()) - 1;
          const int sender = value / kEach;
          // A lost, repeated or overtaken request breaks the sender's run of positions at once, so
          // this one check covers all three.
          ASSERT_EQ(nextOf[sender], value % kEach) << "sender " << sender;
          ++nextOf[sender];
          ++count;
        }
      },
      "taking every request sent");
  // Must come before reader.finish(), because the reader's loop ends only when this flag is false.
  taking.store(false);
  for (std::thread& sender : senders) sender.join();
  reader.finish();
  EXPECT_EQ(0, queue.GetSize());
  for (int sender = 0; sender < kSenders; ++sender) EXPECT_EQ(kEach, nextOf[sender]);
}

static_assert(!std::is_copy_constructible<Kep_RequestQFIFO>::value &&
                  !std::is_copy_assignable<Kep_RequestQLIFO>::value,
              "a request queue owns its list and semaphore");

}  // namespace
