// Lists that cancel their requests: explicit cancels, their order and answers,
// finished receivers, empty elements, copies, and the cancel on destruction
// seen through the engine.
#include "kep/auto_cancel.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "kep/kep.h"
#include "test_support.h"

namespace {

using kep_test::DeliveryLog;
using kep_test::FunctionRequest;
using kep_test::Gate;
using kep_test::idOf;
using kep_test::PushCounter;
using kep_test::RecordingResult;
using kep_test::TempPath;

typedef boost::shared_ptr<Kep_ResultsCB> ReceiverSP;

// The text must match the log message to the last character, trailing space included, because the
// tests compare whole strings. An identifier whose value is 5 gives "KEP: RESULTQ: RequestID [ID:
// 5] inserted on cancel list ".
std::string insertedLine(const Kep_RequestID& id) {
  return "KEP: RESULTQ: RequestID [ID: " + std::to_string(id.value()) +
         "] inserted on cancel list ";
}

// The engine with a log file and one FIFO queue of one worker.
class AutoCancelTest : public ::testing::Test {
 protected:
  AutoCancelTest() : mLog("auto_cancel") {}

  void SetUp() override {
    // The callback comes from mPushes, so the engine has to be shut down before the fixture's
    // members end; TearDown sees to that.
    ASSERT_TRUE(Kep::startup(mPushes.callback(), mLog.c_str()));
    ASSERT_TRUE(Kep::addQueue(boost::make_shared<Kep_RequestQPolicy>(kRequestQTypeFIFO), mQueue));
  }
  // Some tests have already shut the engine down when this runs, so it may be the second shutdown
  // in a row.
  void TearDown() override { Kep::shutdown(); }

  bool waitForPushes(int count) { return mPushes.waitFor(count); }

  // Sends a request for `receiver` that pushes one final result.
  Kep_RequestID sendFinal(ReceiverSP receiver, const std::string& tag) {
    // The function captures this and runs when the request is processed, so the fixture must
    // outlive the request. It copies tag, since the caller's string may be gone by then.
    return Kep::sendRequest(
        boost::make_shared<FunctionRequest>(
            tag, receiver,
            [this, tag](FunctionRequest& self, boost::shared_ptr<Kep_ResultQ> resultQ) {
              // Counts bodies that really ran; a request canceled while it waits leaves the count
              // as it was.
              ++mProcessed;
              resultQ->Push(
                  boost::make_shared<RecordingResult>(self.resultsCB(), true, tag, &mDeliveries));
            }),
        mQueue);
  }

  // A receiver whose request has been answered and delivered.
  ReceiverSP finishedReceiver() {
    const ReceiverSP receiver = boost::make_shared<Kep_ResultsCB>();
    // Taken before the request is sent, so pushes from earlier requests can't satisfy the wait:
    // with 2 pushes so far, it waits for the third.
    const int before = pushes();
    sendFinal(receiver, "finished");
    EXPECT_TRUE(waitForPushes(before + 1));
    // Delivers until nothing is left for this receiver's request; the receiver is expected to be
    // finished only after that.
    while (Kep::deliverNext(receiver->getRequestID())) {
    }
    EXPECT_TRUE(receiver->isFinished());
    return receiver;
  }

  int pushes() { return mPushes.count(); }

  // The log's messages so far (each line is flushed when written).
  std::vector<std::string> messages() { return kep_test::messagesOf(mLog.path()); }
  // Keeps the order of the log, so comparing the answer with a list checks the order of the
  // cancels as well as their number.
  std::vector<std::string> insertedLines() {
    std::vector<std::string> result;
    for (const std::string& message : messages()) {
      if (message.find("inserted on cancel list") != std::string::npos) result.push_back(message);
    }
    return result;
  }

  TempPath mLog;
  Kep_RequestQPolicyHandle mQueue{0ul};
  DeliveryLog mDeliveries;
  // Atomic because request bodies raise it while the test's own thread reads it.
  std::atomic<int> mProcessed{0};

 private:
  PushCounter mPushes;
};

TEST_F(AutoCancelTest, EmptyListsCancelSuccessfullyAndEndQuietly) {
  {
    Kep_AutoCancelRequestIDList ids;
    Kep_AutoCancelResultsCBSPList receivers;
    EXPECT_TRUE(ids.cancel());
    EXPECT_TRUE(receivers.cancel());
  }
  Kep::shutdown();
  {
    Kep_AutoCancelRequestIDList ids;
    Kep_AutoCancelResultsCBSPList receivers;
    // With nothing to cancel the answer is true even with the engine down; a list that holds an
    // identifier answers false in the same state.
    EXPECT_TRUE(ids.cancel()) << "without an engine";
    EXPECT_TRUE(receivers.cancel()) << "without an engine";
  }
  // Read after both scopes have closed, so it covers the lists' destructors as well as the
  // explicit cancels.
  EXPECT_TRUE(insertedLines().empty());
}

TEST_F(AutoCancelTest, IdentifierListCancelsSmallestFirstAndEndsEmpty) {
  Kep_AutoCancelRequestIDList ids;
  ids += idOf(5);
  ids += idOf(3);
  ids += idOf(5);
  // The second 5 is not added again: 5, 3, 5 leaves two elements.
  ASSERT_EQ(2u, ids.size());
  EXPECT_TRUE(ids.cancel());
  EXPECT_TRUE(ids.empty());
  // 5 was added first, yet 3 is logged first: the list's own order decides, not the order of
  // insertion.
  EXPECT_EQ((std::vector<std::string>{insertedLine(idOf(3)), insertedLine(idOf(5))}),
            insertedLines());

  // A reserved value fails, and the valid identifiers beside it are canceled.
  ids += idOf(9);
  ids += Kep_RequestID(Kep_RequestID::Error);
  ids += idOf(-4);
  EXPECT_FALSE(ids.cancel());
  EXPECT_TRUE(ids.empty());
  // The log is never reset, so the first two lines are still those of the earlier cancel. The
  // second cancel adds -4 before 9, which shows that identifiers are ordered as signed values, and
  // adds no line for the reserved one.
  EXPECT_EQ((std::vector<std::string>{insertedLine(idOf(3)), insertedLine(idOf(5)),
                                      insertedLine(idOf(-4)), insertedLine(idOf(9))}),
            insertedLines());

  // Without an engine every cancel fails, and the list still ends empty.
  Kep::shutdown();
  ids += idOf(3);
  ids += idOf(5);
  EXPECT_FALSE(ids.cancel());
  EXPECT_TRUE(ids.empty());
}

TEST_F(AutoCancelTest, CopiesOfAnIdentifierListCancelTheIdentifiersAgain) {
  {
    Kep_AutoCancelRequestIDList original;
    original += idOf(7);
    Kep_AutoCancelRequestIDList copy(original);
    Kep_AutoCancelRequestIDList assigned;
    assigned += idOf(8);
    // Assignment replaces what the list held: 8 is dropped without being canceled, and no line for
    // it appears below.
    assigned = original;
    ASSERT_EQ(1u, assigned.size());
    EXPECT_TRUE(original.cancel());
    EXPECT_EQ(1u, copy.size());
  }
  // Three lines for 7: one from the explicit cancel of original, and one each from copy and
  // assigned as they end with the inner scope. The original is empty by then and adds none.
  EXPECT_EQ(std::vector<std::string>(3, insertedLine(idOf(7))), insertedLines());
}

TEST_F(AutoCancelTest, FinishedReceiverFailsToCancelAndIsRemovedAsFinished) {
  const ReceiverSP finished = finishedReceiver();
  const ReceiverSP open = boost::make_shared<Kep_ResultsCB>();

  Kep_AutoCancelResultsCBSPList receivers;
  receivers += finished;
  // Copied before the cancel, because cancel empties the list even when it answers false.
  Kep_AutoCancelResultsCBSPList kept(receivers);
  EXPECT_FALSE(receivers.cancel());
  EXPECT_TRUE(receivers.empty());

  kept += open;
  kept.removeFinished();
  ASSERT_EQ(1u, kept.size());
  EXPECT_EQ(open, *kept.begin());
  EXPECT_TRUE(kept.cancel());
  EXPECT_TRUE(kept.empty());
  // Only the unfinished receiver reached the cancel list.
  EXPECT_EQ(std::vector<std::string>{insertedLine(open->getRequestID())}, insertedLines());
}

TEST_F(AutoCancelTest, ReceiverListHoldsAPointerOnceAndCancelsItOnce) {
  const ReceiverSP receiver = boost::make_shared<Kep_ResultsCB>();
  Kep_AutoCancelResultsCBSPList receivers;
  receivers += receiver;
  // A separate pointer to the same object, so the list must recognise the object and not the
  // pointer variable.
  receivers += ReceiverSP(receiver);
  ASSERT_EQ(1u, receivers.size());
  // One reference is the local pointer and one the list's single element; the temporary added
  // above has already gone.
  EXPECT_EQ(2, receiver.use_count());

  EXPECT_TRUE(receivers.cancel());
  EXPECT_TRUE(receivers.empty());
  EXPECT_EQ(1, receiver.use_count()) << "the list kept its receiver";
  EXPECT_EQ(std::vector<std::string>{insertedLine(receiver->getRequestID())}, insertedLines());
}

TEST_F(AutoCancelTest, EmptyElementStaysThroughRemoveFinishedAndCancelsAsSuccess) {
  const ReceiverSP open = boost::make_shared<Kep_ResultsCB>();
  Kep_AutoCancelResultsCBSPList receivers;
  receivers += ReceiverSP();
  receivers += ReceiverSP();
  receivers += open;
  receivers += finishedReceiver();
  // The two empty pointers count as one element, which with the open and the finished receiver
  // makes three.
  ASSERT_EQ(3u, receivers.size());

  receivers.removeFinished();
  ASSERT_EQ(2u, receivers.size());
  EXPECT_EQ(1u, receivers.count(ReceiverSP()));
  EXPECT_EQ(1u, receivers.count(open));
  // True only because removeFinished took the finished receiver out first; canceling a list that
  // holds one answers false.
  EXPECT_TRUE(receivers.cancel());
  EXPECT_TRUE(receivers.empty());

  // Alone, an empty element is erased and the answer stays true.
  receivers += ReceiverSP();
  EXPECT_TRUE(receivers.cancel());
  EXPECT_TRUE(receivers.empty());

  // Without an engine an unfinished receiver's cancel fails.
  Kep::shutdown();
  receivers += open;
  EXPECT_FALSE(receivers.cancel());
  EXPECT_TRUE(receivers.empty());
}

// Each kind of list, holding a waiting request when it ends, cancels it: the
// request is answered by its canceled result, which is dropped at delivery.
struct DestructionCase {
  // Also becomes the end of the test's name, so it may hold only characters that are valid there.
  const char* kind;
  // Puts the receiver, or its identifier, in a local list and returns; the list's destructor then
  // does the cancel under test.
  std::function<void(const ReceiverSP&)> holdAndEnd;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the kind where it would
// otherwise dump the parameter's bytes.
void PrintTo(const DestructionCase& c, std::ostream* out) { *out << c.kind; }

class AutoCancelDestructionTest : public AutoCancelTest,
                                  public ::testing::WithParamInterface<DestructionCase> {};

TEST_P(AutoCancelDestructionTest, ListEndingWithAWaitingRequestCancelsIt) {
  // The queue's one worker is kept busy, so the next request waits.
  std::shared_ptr<Gate> started = std::make_shared<Gate>();
  std::shared_ptr<Gate> release = std::make_shared<Gate>();
  kep_test::occupyWorker(mQueue, started, release);
  // The next request may be sent only once the worker is known to be busy; otherwise it could be
  // processed before the list ends.
  ASSERT_TRUE(started->wait());
  const ReceiverSP receiver = boost::make_shared<Kep_ResultsCB>();
  const Kep_RequestID id = sendFinal(receiver, "waiting");

  // Has to come before the gate opens: a worker let go earlier could run the request's body, and
  // mProcessed would no longer be 0.
  GetParam().holdAndEnd(receiver);
  release->open();
  ASSERT_TRUE(waitForPushes(1));
  // False because the only result pushed is dropped on the way to its receiver, so nothing is
  // delivered.
  EXPECT_FALSE(Kep::deliverNext(Kep_RequestID(Kep_RequestID::Null)));

  EXPECT_EQ(0, mProcessed.load());
  EXPECT_TRUE(mDeliveries.entries().empty());
  // The dropped result still finishes the receiver, although no delivery was recorded.
  EXPECT_TRUE(receiver->isFinished());
  const std::vector<std::string> all = messages();
  const std::string value = std::to_string(id.value());
  EXPECT_NE(all.end(), std::find(all.begin(), all.end(), insertedLine(id)));
  EXPECT_NE(all.end(), std::find(all.begin(), all.end(),
                                 "KEP: RESULTQ: Result [ID: " + value +
                                     "(final)] dropped, found on cancel list"));
}

INSTANTIATE_TEST_SUITE_P(BothKinds, AutoCancelDestructionTest,
                         ::testing::Values(DestructionCase{"Identifiers",
                                                           [](const ReceiverSP& receiver) {
                                                             Kep_AutoCancelRequestIDList ids;
                                                             // The list holds only the number; the caller's
                                                             // pointer keeps the receiver alive.
                                                             ids += receiver->getRequestID();
                                                           }},
                                           DestructionCase{
                                               "Receivers",
                                               [](const ReceiverSP& receiver) {
                                                 Kep_AutoCancelResultsCBSPList receivers;
                                                 receivers += receiver;
                                               }}),
                         [](const ::testing::TestParamInfo<DestructionCase>& info) {
                           // Names the cases by kind instead of by index, so they end in
                           // /Identifiers and /Receivers.
                           return std::string(info.param.kind);
                         });

}  // namespace
