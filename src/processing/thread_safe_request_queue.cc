#include "processing/thread_safe_request_queue.h"

#include <cstdio>

#include "diagnostics/log_line.h"
#include "kep/result_queue.h"

void Kep_ThreadSafeRequestQueue::Cancel(const Kep_RequestID& id) {
  Threads::MutexTenure lock(*mMutex, nullptr);
  CancelFirstLocked(id);
}

void Kep_ThreadSafeRequestQueue::CancelFirstLocked(const Kep_RequestID& id) {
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
  std::string text;
  Threads::MutexTenure lock(*mMutex, nullptr);
  AuditLocked(text);
  return text;
}

void Kep_ThreadSafeRequestQueue::AuditLocked(std::string& text) {
  for (const boost::shared_ptr<Kep_Request>& request : mList) {
    if (request) AppendAuditLine(text, *request);
  }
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
