// Whether a request's receiver is also a Kep_Blocking, whose requests go to
// the head of their queue. Any thread.
//
// Asked on every send. The answer depends on the receiver's type alone, and a
// sending thread mostly sends receivers of one type, so each thread keeps the
// answer for the last type it saw: the usual send reads the type and compares
// it, inline, where the cross-cast walks the type's bases.
#ifndef KEP_SRC_PROCESSING_BLOCKING_RECEIVER_H_
#define KEP_SRC_PROCESSING_BLOCKING_RECEIVER_H_

#include <typeinfo>

#include "kep/result.h"
#include "threads/fast_tls.h"

namespace kep_blocking_receiver {

// The last receiver type this thread asked about, and its answer.
inline thread_local const std::type_info* tLastType KEP_FAST_TLS = nullptr;
inline thread_local bool tLastAnswer KEP_FAST_TLS = false;

// Answers for a type the thread has not just asked about, and remembers it.
bool answerForNewType(const Kep_ResultsCB& receiver);

}  // namespace kep_blocking_receiver

// False for an empty receiver.
inline bool isBlockingReceiver(const Kep_ResultsCB* receiver) {
  if (receiver == nullptr) return false;
  if (&typeid(*receiver) == kep_blocking_receiver::tLastType) {
    return kep_blocking_receiver::tLastAnswer;
  }
  return kep_blocking_receiver::answerForNewType(*receiver);
}

#endif  // KEP_SRC_PROCESSING_BLOCKING_RECEIVER_H_
