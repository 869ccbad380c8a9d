// Results receivers and results: identifiers, copies, the finished flag, the
// canceled result, and receivers cancelling their requests.
#include "kep/result.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "kep/engine.h"
#include "requests/request_id_test_seam.h"
#include "test_support.h"

namespace {

using kep_test::idOf;

// Results hold their receiver through this shared pointer. Several tests below therefore compare
// the pointers themselves, which proves that the receiver is the same object and not merely one
// with an equal identifier.
typedef boost::shared_ptr<Kep_ResultsCB> ReceiverSP;

// A result whose delivery step is never expected to run here.
class PlainResult : public Kep_Result {
 public:
  PlainResult(ReceiverSP receiver, bool finalResult) : Kep_Result(receiver, finalResult) {}
  bool deliverNext() override { return false; }
};

TEST(ResultsReceiverTest, ReceiversWithoutArgumentTakeFreshIdentifiers) {
  // The identifier counter outlives a single test, so it is set back to 0 first. The next two
  // receivers then draw 1 and 2 whatever ran before.
  kep_testing::SetLastRequestIDValue(0);
  const Kep_ResultsCB first;
  const Kep_ResultsCB second;
  EXPECT_EQ(1, first.getRequestID().value());
  EXPECT_EQ(2, second.getRequestID().value());
  EXPECT_FALSE(first.isFinished());
  EXPECT_FALSE(second.isFinished());
}

TEST(ResultsReceiverTest, ReceiverCarriesTheGivenIdentifierExactly) {
  kep_testing::SetLastRequestIDValue(0);
  Kep_RequestID newMarker(Kep_RequestID::Null);
  newMarker.setNew();
  // Ordinary, negative and extreme values stand beside the reserved ones, because the constructor
  // must take each as it is, without checking or replacing it.
  const std::vector<Kep_RequestID> given = {idOf(7),
                                            idOf(-4),
                                            idOf(INT32_MAX),
                                            idOf(INT32_MIN),
                                            Kep_RequestID(Kep_RequestID::Null),
                                            Kep_RequestID(Kep_RequestID::Error),
                                            Kep_RequestID(Kep_RequestID::Unsupported),
                                            newMarker};
  for (const Kep_RequestID& id : given) {
    const Kep_ResultsCB receiver(id);
    EXPECT_EQ(id.value(), receiver.getRequestID().value());
    EXPECT_FALSE(receiver.isFinished()) << id.value();
  }
  // None of them took a fresh identifier.
  EXPECT_EQ(0, kep_testing::LastRequestIDValue());
  // With the counter still at 0, a receiver made without an argument draws 1, so the eight
  // constructions above used up nothing.
  EXPECT_EQ(1, Kep_ResultsCB().getRequestID().value());
}

TEST(ResultsReceiverTest, CopyTakesIdentifierAndFinishedFlagThenFinishesOnItsOwn) {
  const ReceiverSP original = boost::make_shared<Kep_ResultsCB>();
  const Kep_ResultsCB unfinishedCopy(*original);
  EXPECT_EQ(original->getRequestID(), unfinishedCopy.getRequestID());
  EXPECT_FALSE(unfinishedCopy.isFinished());

  // The temporary result exists just to reach the receiver's flag. It is not a final result and
  // the receiver is finished all the same; further down a copy is finished through a final one, so
  // both settings are covered.
  PlainResult(original, false).setFinished();
  ASSERT_TRUE(original->isFinished());
  EXPECT_FALSE(unfinishedCopy.isFinished()) << "finishing the original finished its copy";

  // Made after the original finished, so it starts out finished: copying takes the flag as it
  // stands at that moment.
  const ReceiverSP finishedCopy = boost::make_shared<Kep_ResultsCB>(*original);
  EXPECT_EQ(original->getRequestID(), finishedCopy->getRequestID());
  EXPECT_TRUE(finishedCopy->isFinished());

  // And the other way round: finishing a copy leaves the original alone.
  const ReceiverSP source = boost::make_shared<Kep_ResultsCB>();
  const ReceiverSP copy = boost::make_shared<Kep_ResultsCB>(*source);
  PlainResult(copy, true).setFinished();
  EXPECT_TRUE(copy->isFinished());
  EXPECT_FALSE(source->isFinished());
}

TEST(ResultTest, ResultAnswersItsReceiversIdentifierAndFinalFlag) {
  const ReceiverSP receiver = boost::make_shared<Kep_ResultsCB>(idOf(42));
  const PlainResult partial(receiver, false);
  const PlainResult last(receiver, true);
  EXPECT_EQ(42, partial.getRequestID().value());
  EXPECT_EQ(42, last.getRequestID().value());
  EXPECT_FALSE(partial.isFinalResult());
  EXPECT_TRUE(last.isFinalResult());
  EXPECT_EQ(receiver, partial.resultsCB());
}

TEST(ResultTest, ResultWithoutReceiverAnswersNullAndIgnoresSetFinished) {
  // The receiver is an empty pointer, so getRequestID and setFinished have nothing to ask or mark
  // and must cope without dereferencing it.
  PlainResult orphan(ReceiverSP(), true);
  EXPECT_TRUE(orphan.getRequestID().isNull());
  EXPECT_FALSE(orphan.getRequestID().isValid());
  orphan.setFinished();
  EXPECT_FALSE(orphan.resultsCB());
}

TEST(ResultTest, CopiesAndAssignmentsShareTheReceiver) {
  const ReceiverSP receiver = boost::make_shared<Kep_ResultsCB>();
  const ReceiverSP other = boost::make_shared<Kep_ResultsCB>();
  const PlainResult original(receiver, true);

  PlainResult copy(original);
  EXPECT_EQ(receiver, copy.resultsCB());
  EXPECT_EQ(receiver->getRequestID(), copy.getRequestID());
  EXPECT_TRUE(copy.isFinalResult());

  // The target starts with another receiver and the opposite final flag, so the checks below pass
  // only if assignment replaces both.
  PlainResult assigned(other, false);
  assigned = original;
  EXPECT_EQ(receiver, assigned.resultsCB());
  EXPECT_TRUE(assigned.isFinalResult());
  // The local variable is now the last owner of the former receiver, hence a count of 1. A result
  // that still held it would make it 2.
  EXPECT_EQ(1, other.use_count()) << "assignment must release the former receiver";

  copy.setFinished();
  EXPECT_TRUE(receiver->isFinished()) << "setFinished through a copy marks the shared receiver";
  EXPECT_FALSE(other->isFinished());
}

TEST(CanceledResultTest, IsFinalCarriesReceiverIdentifierAndCompletesAtOnce) {
  const ReceiverSP receiver = boost::make_shared<Kep_ResultsCB>();
  const boost::shared_ptr<Kep_Result> canceled = boost::make_shared<Kep_CanceledResult>(receiver);
  EXPECT_TRUE(canceled->isFinalResult());
  EXPECT_EQ(receiver->getRequestID(), canceled->getRequestID());
  EXPECT_FALSE(canceled->deliverNext());
  EXPECT_FALSE(receiver->isFinished()) << "the delivery step itself touches nothing";
  canceled->setFinished();
  EXPECT_TRUE(receiver->isFinished());

  // Copies stay final and share the receiver.
  const ReceiverSP other = boost::make_shared<Kep_ResultsCB>();
  // The copy constructor needs the concrete type. The cast is valid because the object was made as
  // a Kep_CanceledResult above.
  Kep_CanceledResult copy(*boost::static_pointer_cast<Kep_CanceledResult>(canceled));
  EXPECT_TRUE(copy.isFinalResult());
  EXPECT_EQ(receiver, copy.resultsCB());
  Kep_CanceledResult assigned(other);
  assigned = copy;
  EXPECT_EQ(receiver, assigned.resultsCB());
  EXPECT_FALSE(assigned.deliverNext());
}

TEST(ResultsReceiverTest, CancelWithoutEngineAnswersFalseAndLeavesReceiverUnfinished) {
  // An engine left running by another test would change the answers below, so the test stops here
  // if there is one.
  ASSERT_FALSE(Kep::isReady());
  const ReceiverSP receiver = boost::make_shared<Kep_ResultsCB>();
  EXPECT_FALSE(receiver->cancelRequest());
  EXPECT_FALSE(receiver->isFinished());

  PlainResult(receiver, false).setFinished();
  EXPECT_FALSE(receiver->cancelRequest());
  EXPECT_TRUE(receiver->isFinished());
}

// Strips each log line down to its message and keeps, in log order, those that start with the 14
// characters of the result queue's prefix. A message shorter than the prefix compares unequal and
// drops out.
std::vector<std::string> resultQueueMessages(const kep_test::TempPath& log) {
  std::vector<std::string> messages;
  for (const std::string& line : kep_test::readLines(log.path())) {
    const std::string message = kep_test::messageOf(line);
    if (message.compare(0, 14, "KEP: RESULTQ: ") == 0) messages.push_back(message);
  }
  return messages;
}

TEST(ResultsReceiverTest, CancelForwardsToRunningEngineUntilReceiverIsFinished) {
  const kep_test::TempPath log("receiver_cancel");
  ASSERT_TRUE(Kep::startup(boost::shared_ptr<boost::function<void()> >(), log.c_str()));

  const ReceiverSP unfinished = boost::make_shared<Kep_ResultsCB>();
  const ReceiverSP finished = boost::make_shared<Kep_ResultsCB>();
  PlainResult(finished, false).setFinished();

  EXPECT_TRUE(unfinished->cancelRequest());
  EXPECT_FALSE(unfinished->isFinished()) << "cancelling must not finish the receiver";
  EXPECT_FALSE(finished->cancelRequest());

  // A receiver whose identifier is not valid gets the engine's refusal.
  const ReceiverSP reserved = boost::make_shared<Kep_ResultsCB>(Kep_RequestID(Kep_RequestID::Null));
  EXPECT_FALSE(reserved->cancelRequest());

  // Read before shutdown, so the cancel line has to be in the file while the engine still runs,
  // and nothing logged during shutdown can mix in.
  const std::vector<std::string> messages = resultQueueMessages(log);
  Kep::shutdown();

  // The trailing space belongs to the message, because the comparisons below are exact.
  const std::string posted =
      "KEP: RESULTQ: RequestID [ID: " + std::to_string(unfinished->getRequestID().value()) +
      "] inserted on cancel list ";
  // One match here and no different message in the loop below mean that neither the finished nor
  // the reserved receiver left a line from the result queue.
  EXPECT_EQ(1, std::count(messages.begin(), messages.end(), posted));
  for (const std::string& message : messages) {
    EXPECT_EQ(posted, message) << "only the unfinished receiver's cancel may reach the engine";
  }
  EXPECT_FALSE(unfinished->cancelRequest()) << "no engine after shutdown";
}

}  // namespace
