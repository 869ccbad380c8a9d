/*
 * Cancels the requests still listed when a list is destroyed: each destructor runs cancel(), which
 * drains its list, so a second call finds nothing and returns true.
 */
#include "kep/auto_cancel.h"

#include <utility>

#include "kep/engine.h"

Kep_AutoCancelRequestIDList::~Kep_AutoCancelRequestIDList() { cancel(); }

bool Kep_AutoCancelRequestIDList::cancel() {
  bool allCanceled = true;
  while (!empty()) {
    const iterator first = begin();
    // One refusal turns the answer false for good, but the rest are still tried.
    if (!Kep::cancelRequest(*first)) allCanceled = false;
    erase(first);
  }
  return allCanceled;
}

Kep_AutoCancelResultsCBSPList::~Kep_AutoCancelResultsCBSPList() { cancel(); }

void Kep_AutoCancelResultsCBSPList::operator+=(boost::shared_ptr<Kep_ResultsCB> resultsCB) {
  insert(std::move(resultsCB));
}

bool Kep_AutoCancelResultsCBSPList::cancel() {
  bool allCanceled = true;
  while (!empty()) {
    // The copy keeps the receiver alive through its cancel.
    const boost::shared_ptr<Kep_ResultsCB> resultsCB = *begin();
    if (resultsCB && !resultsCB->cancelRequest()) allCanceled = false;
    erase(begin());
  }
  return allCanceled;
}

void Kep_AutoCancelResultsCBSPList::removeFinished() {
  for (iterator element = begin(); element != end();) {
    // Steps on first, as the erase invalidates `current`; empty pointers stay listed.
    const iterator current = element++;
    if (*current && (*current)->isFinished()) erase(current);
  }
}
