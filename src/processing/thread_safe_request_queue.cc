#include "processing/thread_safe_request_queue.h"

#include <cstdio>

#include "diagnostics/log_line.h"
#include "kep/result_queue.h"

bool Kep_ThreadSafeRequestQueue::PopListedIn(bool fromHead, Kep_ThreadSafeRequestQueue& listing,
                                             boost::shared_ptr<Kep_Request>& out) {
  boost::shared_ptr<Kep_Request> taken;
  {
    Threads::MutexTenure lock(*mMutex, nullptr);
    if (mList.empty()) return false;
    boost::shared_ptr<Kep_Request>& end = fromHead ? mList.front() : mList.back();
    // Listed first: when listing runs out of memory the request stays waiting.
    if (end) listing.Push(end);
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
    if (!request) continue;
    char id[32];
    std::snprintf(id, sizeof id, "%ld", request->getRequestID().value());
    text += "id: ";
    text += id;
    text += " name: ";
    text += EscapeControlChars(request->name());
    text += "\n";
  }
  return text;
}
