/*
 * Runs the cross-cast when the receiver's type differs from this thread's last one, and keeps the
 * answer.
 */
#include "processing/blocking_receiver.h"

#include "kep/blocking.h"

namespace kep_blocking_receiver {

bool answerForNewType(const Kep_ResultsCB& receiver) {
  tLastAnswer = dynamic_cast<const Kep_Blocking*>(&receiver) != nullptr;
  tLastType = &typeid(receiver);
  return tLastAnswer;
}

}  // namespace kep_blocking_receiver
