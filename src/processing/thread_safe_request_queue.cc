#include "processing/thread_safe_request_queue.h"

#include <cstdio>

#include "diagnostics/log_line.h"
#include "kep/result_queue.h"

bool Kep_ThreadSafeRequestQueue::PopListedIn(bool fromHead, Kep_RequestListing& listing,
                                             boost::shared_ptr<Kep_Request>& out) {
  boost::shared_ptr<Kep_Request> taken;
  {
    Threads::MutexTenure lock(*mMutex, nullptr);
    if (mList.empty()) return false;
    boost::shared_ptr<Kep_Request>& end = fromHead ? mList.front() : mList.back();
    if (end) {
      // Listed first: when listing runs out of memory the request stays
      // waiting. Counted once listed, so a walk of the listings that reads the
      // count first finds every take it counts.
      const uint64_t order = mTakes.load(std::memory_order_relaxed) + 1;
      listing.List(end, order);
      mTakes.store(order, std::memory_order_release);
    }
    taken.swap(end);
    if (fromHead) {
      mList.pop_front();
    } else {
      mList.pop_back();
    }
  }
  // What `out` held before is released here, after the lock.
  out.swap(taken);
  return true;
}

void Kep_ThreadSafeRequestQueue::List(const boost::shared_ptr<Kep_Request>& request, uint64_t) {
  Push(request);
}

void Kep_ThreadSafeRequestQueue::Cancel(const Kep_RequestID& id) {
  Threads::MutexTenure lock(*mMutex, nullptr);
  for (const boost::shared_ptr<Kep_Request>& request : mList) {
    if (request && request->getRequestID() == id) {
      request->setCanceled(true);
      return;
    }
  }
}

void Kep_ThreadSafeRequestQueue::CancelAll(boost::shared_ptr<Kep_ResultQ> resultQ) {
  Threads::MutexTenure lock(*mMutex, nullptr);
  for (const boost::shared_ptr<Kep_Request>& request : mList) {
    if (!request) continue;
    if (resultQ) resultQ->postCancel(request->getRequestID());
    request->setCanceled(true);
  }
}

std::string Kep_ThreadSafeRequestQueue::audit() {
  Threads::MutexTenure lock(*mMutex, nullptr);
  std::string text;
  for (const boost::shared_ptr<Kep_Request>& request : mList) {
    if (request) AppendAuditLine(text, *request);
  }
  return text;
}

void AppendAuditLine(std::string& text, const Kep_Request& request) {
  char id[32];
  std::snprintf(id, sizeof id, "%ld", request.getRequestID().value());
  text += "id: ";
  text += id;
  text += " name: ";
  text += EscapeControlChars(request.name());
  text += "\n";
}
