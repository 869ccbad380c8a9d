// The send of Kep_RequestProcessorUnit, inline: the engine core sends every
// request through it, so its steps and the facade's share one call. Any
// thread, as sendRequest; included by the unit and by the engine core only.
#ifndef KEP_SRC_PROCESSING_UNIT_SEND_H_
#define KEP_SRC_PROCESSING_UNIT_SEND_H_

#include <stdint.h>

#include <boost/shared_ptr.hpp>

#include "kep/request.h"
#include "kep/request_id.h"
#include "kep/request_processor_unit.h"
#include "kep/request_queue.h"
#include "processing/blocking_receiver.h"
#include "processing/queue_stats.h"
#include "processing/stats_switch.h"
#include "processing/thread_safe_request_queue.h"
#include "threads/sema.h"

inline bool Kep_RequestProcessorUnit::hasLiveWorker() const { return mLiveWorkers.load() > 0; }

inline Kep_RequestID Kep_RequestProcessorUnit::queueRequest(
    const boost::shared_ptr<Kep_Request>& request) {
  if (!mRequestQSP || !request) return Kep_RequestID(Kep_RequestID::Null);
  if (!hasLiveWorker()) return Kep_RequestID(Kep_RequestID::Error);
  if (Kep_StatsSwitch::IsOn()) return queueMeasured(*request, request);
  return queueChecked<false>(*request, request);
}

template <bool kMeasured>
inline Kep_RequestID Kep_RequestProcessorUnit::queueChecked(
    Kep_Request& sent, const boost::shared_ptr<Kep_Request>& request) {
  // The one named answer, so that the identifier is made where the caller
  // wants it, with no copy on the way out.
  Kep_RequestID answer = sent.getRequestID();
  const uint32_t statsEpoch =
      kMeasured ? Kep_QueueStats::Stamp(sent) : Kep_QueueStats::Unstamp(sent);
  // The list and its semaphore directly, with no call between.
  Kep_ThreadSafeRequestQueue& list = *mRequestQSP->mQueue;
  // A thread blocked on this request waits for it: it goes first.
  if (isBlockingReceiver(sent.mResultsCBSP.get())) {
    list.PushFront(request);
  } else {
    list.Push(request);
  }
  list.Counted().Increment(nullptr, 1);
  if (kMeasured) mStats->CountSent(statsEpoch);
  // The last worker may have ended since the first look, after it answered
  // what waited then; the request is then answered here as it would have
  // been.
  if (!hasLiveWorker()) answerWaitingAsCanceled();
  return answer;
}

#endif  // KEP_SRC_PROCESSING_UNIT_SEND_H_
