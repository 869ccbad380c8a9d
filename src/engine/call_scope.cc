#include "engine/call_scope.h"

#include <memory>
#include <utility>
#include <vector>

#include "threads/fast_tls.h"

namespace {

// Engine calls in progress on this thread.
thread_local int tCallDepth KEP_FAST_TLS = 0;
// What calls of this thread retired, oldest first; made on the first
// retirement, so a thread that never retires anything pays for none of it.
thread_local std::vector<boost::shared_ptr<void> >* tRetired KEP_FAST_TLS = nullptr;

}  // namespace

Kep_CallScope::Kep_CallScope() { ++tCallDepth; }

Kep_CallScope::~Kep_CallScope() {
  if (--tCallDepth == 0 && tRetired != nullptr) ReleaseRetired();
}

bool Kep_CallScope::InCall() { return tCallDepth > 0; }

void Kep_CallScope::Retire(boost::shared_ptr<void>& object) {
  if (!object) return;
  if (tCallDepth == 0) {
    object.reset();
    return;
  }
  if (tRetired == nullptr) tRetired = new std::vector<boost::shared_ptr<void> >();
  tRetired->push_back(std::move(object));
}

void Kep_CallScope::ReleaseRetired() {
  // Releasing runs host code (a result's or a request's destructor), which
  // may call the engine again and retire more: the releases count as a call,
  // and the list is taken whole before any of it goes.
  while (tRetired != nullptr) {
    std::unique_ptr<std::vector<boost::shared_ptr<void> > > retired(tRetired);
    tRetired = nullptr;
    ++tCallDepth;
    while (!retired->empty()) retired->pop_back();
    --tCallDepth;
  }
}
