#include "processing/thread_safe_request_queue.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "diagnostics/log_line.h"
#include "kep/object_pool.h"
#include "kep/result_queue.h"

namespace {
constexpr unsigned long kRequestSemaMaximum = 0xFFFFFFFFul;
}  // namespace

Kep_ThreadSafeRequestQueue::Kep_ThreadSafeRequestQueue()
    : mPushed(nullptr), mCounted(nullptr, kRequestSemaMaximum) {
  mMutex->SetRank(Threads::kRankRequestList);
}

Kep_ThreadSafeRequestQueue::~Kep_ThreadSafeRequestQueue() {
  // Unlinked first, as Clear does: a request's destructor that reaches this
  // list finds it without them.
  Pushed* node = mPushed.exchange(nullptr, std::memory_order_acquire);
  while (node) {
    Pushed* const older = node->next;
    FreePushed(node);
    node = older;
  }
}

void Kep_ThreadSafeRequestQueue::FreePushed(Pushed* node) {
  node->~Pushed();
  Kep_PoolAllocator<Pushed>().deallocate(node, 1);
}

void Kep_ThreadSafeRequestQueue::AdmitLocked() {
  Pushed* newest = mPushed.load(std::memory_order_seq_cst);
  if (!newest) return;
  // Room is made first, so that running out of memory takes nothing from the
  // intake; requests pushed meanwhile are counted and room made for them too.
  const size_t admitted = mList.size();
  size_t count = 0;
  const Pushed* counted = nullptr;
  do {
    for (const Pushed* node = newest; node != counted; node = node->next) ++count;
    counted = newest;
    try {
      mList.resize(admitted + count);
    } catch (...) {
      mList.resize(admitted);
      throw;
    }
  } while (!mPushed.compare_exchange_weak(newest, nullptr, std::memory_order_acquire,
                                          std::memory_order_acquire));
  // The intake runs newest first: it fills the room from the tail, stepping
  // an iterator where an index would look its block up for every request.
  std::deque<RequestSP>::iterator slot = mList.end();
  while (newest) {
    Pushed* const older = newest->next;
    (--slot)->swap(newest->request);
    FreePushed(newest);
    newest = older;
  }
}

bool Kep_ThreadSafeRequestQueue::TakeHeadOfIntakeLocked(RequestSP& taken) {
  const Pushed* const newest = mPushed.load(std::memory_order_seq_cst);
  if (!newest) return false;
  // A lone pushed request is taken in place, and so is the oldest when
  // there is no memory to move the intake.
  if (!newest->next || !TryAdmitLocked()) {
    TakeOldestPushedLocked(taken);
    return true;
  }
  // The intake is in mList now.
  return TakeHeadLocked(taken);
}

bool Kep_ThreadSafeRequestQueue::TryAdmitLocked() {
  try {
    AdmitLocked();
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void Kep_ThreadSafeRequestQueue::TakeOldestPushedLocked(RequestSP& taken) {
  Pushed* newest = mPushed.load(std::memory_order_acquire);
  Pushed* oldest = newest;
  // A lone request leaves the top, unless requests were pushed on it
  // meanwhile; then, as below, it is unlinked from the one pushed after it.
  if (newest->next || !mPushed.compare_exchange_strong(newest, nullptr, std::memory_order_acquire,
                                                       std::memory_order_acquire)) {
    Pushed* before = newest;
    while (before->next->next) before = before->next;
    oldest = before->next;
    before->next = nullptr;
  }
  taken.swap(oldest->request);
  FreePushed(oldest);
}

bool Kep_ThreadSafeRequestQueue::TakeTailLocked(RequestSP& taken) {
  // Only holders of the lock unlink, so `newest` stays linked, and its link
  // unchanged, until this swap takes it.
  Pushed* newest = mPushed.load(std::memory_order_seq_cst);
  while (newest && !mPushed.compare_exchange_weak(newest, newest->next, std::memory_order_acquire,
                                                  std::memory_order_acquire)) {
  }
  if (newest) {
    taken.swap(newest->request);
    FreePushed(newest);
    return true;
  }
  if (mList.empty()) return false;
  taken.swap(mList.back());
  mList.pop_back();
  return true;
}

void Kep_ThreadSafeRequestQueue::PushFront(const RequestSP& request) {
  RequestSP copy(request);
  Threads::MutexTenure lock(*mMutex, nullptr);
  // The intake follows mList, so the head is mList's head.
  mList.push_front(std::move(copy));
}

bool Kep_ThreadSafeRequestQueue::PopFront(RequestSP& out) { return Pop(true, out); }

bool Kep_ThreadSafeRequestQueue::PopBack(RequestSP& out) { return Pop(false, out); }

bool Kep_ThreadSafeRequestQueue::Pop(bool fromHead, RequestSP& out) {
  RequestSP taken;
  {
    Threads::MutexTenure lock(*mMutex, nullptr);
    if (!(fromHead ? TakeHeadLocked(taken) : TakeTailLocked(taken))) return false;
  }
  // What `out` held before is released here, after the lock.
  out.swap(taken);
  return true;
}

bool Kep_ThreadSafeRequestQueue::PeekFront(RequestSP& out) {
  Threads::MutexTenure lock(*mMutex, nullptr);
  if (mList.empty()) AdmitLocked();
  if (mList.empty()) return false;
  out = mList.front();
  return true;
}

Kep_ThreadSafeRequestQueue::RequestSP Kep_ThreadSafeRequestQueue::Front() {
  Threads::MutexTenure lock(*mMutex, nullptr);
  if (mList.empty()) AdmitLocked();
  return mList.front();
}

void Kep_ThreadSafeRequestQueue::Remove(const RequestSP& request) {
  const RequestSP target(request);
  Threads::MutexTenure lock(*mMutex, nullptr);
  AdmitLocked();
  EraseAllLocked(target);
}

void Kep_ThreadSafeRequestQueue::Clear() { TakeAll(); }

std::deque<Kep_ThreadSafeRequestQueue::RequestSP> Kep_ThreadSafeRequestQueue::TakeAll() {
  Threads::MutexTenure lock(*mMutex, nullptr);
  return TakeAllLocked();
}

std::deque<Kep_ThreadSafeRequestQueue::RequestSP> Kep_ThreadSafeRequestQueue::TakeAllLocked() {
  AdmitLocked();
  std::deque<RequestSP> taken;
  taken.swap(mList);
  return taken;
}

int Kep_ThreadSafeRequestQueue::GetSize() {
  Threads::MutexTenure lock(*mMutex, nullptr);
  AdmitLocked();
  return static_cast<int>(mList.size());
}

void Kep_ThreadSafeRequestQueue::Cancel(const Kep_RequestID& id) {
  Threads::MutexTenure lock(*mMutex, nullptr);
  CancelFirstLocked(id);
}

size_t Kep_ThreadSafeRequestQueue::CountUpToLocked(size_t limit) {
  size_t count = mList.size();
  // Acquire pairs with the push's swap, so each node's link is seen.
  for (const Pushed* node = mPushed.load(std::memory_order_acquire); node && count < limit;
       node = node->next) {
    ++count;
  }
  return std::min(count, limit);
}

void Kep_ThreadSafeRequestQueue::CancelFirstLocked(const Kep_RequestID& id) {
  AdmitLocked();
  for (const RequestSP& request : mList) {
    if (request && request->getRequestID() == id) {
      request->setCanceled(true);
      return;
    }
  }
}

void Kep_ThreadSafeRequestQueue::CancelAll(boost::shared_ptr<Kep_ResultQ> resultQ) {
  Threads::MutexTenure lock(*mMutex, nullptr);
  AdmitLocked();
  for (const RequestSP& request : mList) {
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
  AdmitLocked();
  for (const RequestSP& request : mList) {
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
