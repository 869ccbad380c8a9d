// Kep_CallScope: marks an engine call in progress on the calling thread, and
// keeps what a call made inside it retires alive until the outermost call of
// the thread returns.
//
// Every facade operation holds one for its length. The engine object and its
// parts are then used through plain pointers, with no reference count written
// per call: a shared count, copied by every call of every thread, is a cache
// line that all of them write. The guarantee is the one a per-call reference
// gave. Only two kinds of call can overlap the shutdown that releases the
// engine: calls made by host code on the engine's worker threads, which
// shutdown joins before it lets go of anything, and calls on the shutting-down
// thread itself, further out on its stack (a delivery step, or a destructor
// that shutdown runs, that shuts the engine down). For the latter, shutdown
// retires what it releases, and the thread's outermost call lets go of it as
// it returns. Any thread; each thread sees only its own scopes.
#ifndef KEP_SRC_ENGINE_CALL_SCOPE_H_
#define KEP_SRC_ENGINE_CALL_SCOPE_H_

#include <vector>

#include <boost/shared_ptr.hpp>

#include "threads/fast_tls.h"

namespace kep_call_scope {

// Engine calls in progress on this thread, plus kRetiredPending while calls
// of this thread retired something: the outermost call's return then tests
// one word. Inline, as every facade call counts itself in and out.
constexpr unsigned kRetiredPending = 1u << 31;
inline thread_local unsigned tCalls KEP_FAST_TLS = 0;
// What calls of this thread retired, oldest first; made on the first
// retirement, so a thread that never retires anything pays for none of it.
inline thread_local std::vector<boost::shared_ptr<void> >* tRetired KEP_FAST_TLS = nullptr;

}  // namespace kep_call_scope

class Kep_CallScope {
 public:
  Kep_CallScope() { ++kep_call_scope::tCalls; }
  ~Kep_CallScope() {
    if (--kep_call_scope::tCalls == kep_call_scope::kRetiredPending) ReleaseRetired();
  }

  Kep_CallScope(const Kep_CallScope&) = delete;
  Kep_CallScope& operator=(const Kep_CallScope&) = delete;

  // True while the calling thread is inside at least one engine call.
  static bool InCall() { return (kep_call_scope::tCalls & ~kep_call_scope::kRetiredPending) != 0; }
  // Releases `object` now when no engine call is in progress on this thread,
  // otherwise when the thread's outermost call returns. Empties `object`.
  template <typename T>
  static void Release(boost::shared_ptr<T>& object) {
    boost::shared_ptr<void> held(object);
    object.reset();
    Retire(held);
  }

 private:
  static void Retire(boost::shared_ptr<void>& object);
  static void ReleaseRetired();
};

#endif  // KEP_SRC_ENGINE_CALL_SCOPE_H_
