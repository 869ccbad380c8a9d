// Whether a request's receiver is also a Kep_Blocking, whose requests go to
// the head of their queue. Any thread.
#ifndef KEP_SRC_PROCESSING_BLOCKING_RECEIVER_H_
#define KEP_SRC_PROCESSING_BLOCKING_RECEIVER_H_

class Kep_ResultsCB;

// False for an empty receiver.
bool isBlockingReceiver(const Kep_ResultsCB* receiver);

#endif  // KEP_SRC_PROCESSING_BLOCKING_RECEIVER_H_
