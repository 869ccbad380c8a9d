#include "processing/blocking_receiver.h"

#include <typeinfo>

#include "kep/blocking.h"
#include "kep/result.h"
#include "threads/fast_tls.h"

// Asked on every send. The answer depends on the receiver's type alone, and a
// sending thread mostly sends receivers of one type, so each thread keeps the
// answer for the last type it saw: reading the type costs a load, where the
// cross-cast walks the type's bases.
bool isBlockingReceiver(const Kep_ResultsCB* receiver) {
  if (receiver == nullptr) return false;
  static thread_local const std::type_info* tLastType KEP_FAST_TLS = nullptr;
  static thread_local bool tLastAnswer KEP_FAST_TLS = false;
  const std::type_info* const type = &typeid(*receiver);
  if (type != tLastType) {
    tLastAnswer = dynamic_cast<const Kep_Blocking*>(receiver) != nullptr;
    tLastType = type;
  }
  return tLastAnswer;
}
