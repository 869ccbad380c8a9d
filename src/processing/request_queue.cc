/*
 * Requests wait in a locked list, and workers sleep on the semaphore inside it. Waiting and taking
 * are separate steps: a return from Decrement hands over no request, and GetNext may still find
 * none. FIFO and LIFO differ only in the end they take from.
 */
#include "kep/request_queue.h"

#include "processing/thread_safe_request_queue.h"
#include "threads/sema.h"

// mSema borrows the semaphore inside mQueue, so it must not be used after that list is gone.
Kep_RequestQ::Kep_RequestQ()
    : mQueue(new Kep_ThreadSafeRequestQueue()), mSema(&mQueue->Counted()) {}

// Out of line, where the owned list's type is complete.
Kep_RequestQ::~Kep_RequestQ() = default;

// Shutdown adds one unit per pool thread, so each worker blocked in Decrement can wake.
bool Kep_RequestQ::Increment(unsigned long count) { return mSema->Increment(nullptr, count); }

bool Kep_RequestQ::Decrement() { return mSema->Decrement(nullptr, Threads::kInfinite); }

int Kep_RequestQ::GetSize() { return mQueue->GetSize(); }

std::string Kep_RequestQ::audit() const { return mQueue->audit(); }

void Kep_RequestQ::Cancel(const Kep_RequestID& id) { mQueue->Cancel(id); }

void Kep_RequestQ::Push(const boost::shared_ptr<Kep_Request>& request) { mQueue->Push(request); }

void Kep_RequestQ::PushFront(const boost::shared_ptr<Kep_Request>& request) {
  mQueue->PushFront(request);
}

void Kep_RequestQ::Clear() { mQueue->Clear(); }

std::deque<boost::shared_ptr<Kep_Request> > Kep_RequestQ::TakeAll() { return mQueue->TakeAll(); }

Kep_RequestQFIFO::Kep_RequestQFIFO() = default;
Kep_RequestQFIFO::~Kep_RequestQFIFO() = default;
bool Kep_RequestQFIFO::GetNext(boost::shared_ptr<Kep_Request>& request) {
  return mQueue->PopFront(request);
}
bool Kep_RequestQFIFO::TakesHead() const { return true; }

Kep_RequestQLIFO::Kep_RequestQLIFO() = default;
Kep_RequestQLIFO::~Kep_RequestQLIFO() = default;
bool Kep_RequestQLIFO::GetNext(boost::shared_ptr<Kep_Request>& request) {
  return mQueue->PopBack(request);
}
bool Kep_RequestQLIFO::TakesHead() const { return false; }
