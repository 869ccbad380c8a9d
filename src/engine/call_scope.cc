#include "engine/call_scope.h"

#include <memory>
#include <utility>
#include <vector>

using kep_call_scope::kRetiredPending;
using kep_call_scope::tCalls;
using kep_call_scope::tRetired;

void Kep_CallScope::Retire(boost::shared_ptr<void>& object) {
  if (!object) return;
  if (!InCall()) {
    object.reset();
    return;
  }
  if (tRetired == nullptr) tRetired = new std::vector<boost::shared_ptr<void> >();
  tRetired->push_back(std::move(object));
  tCalls |= kRetiredPending;
}

void Kep_CallScope::ReleaseRetired() {
  // Releasing runs host code (a result's or a request's destructor), which
  // may call the engine again and retire more: the releases count as a call,
  // and the list is taken whole before any of it goes.
  while (tRetired != nullptr) {
    std::unique_ptr<std::vector<boost::shared_ptr<void> > > retired(tRetired);
    tRetired = nullptr;
    tCalls = 1;
    while (!retired->empty()) retired->pop_back();
    --tCalls;
  }
}
