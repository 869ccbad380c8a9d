// Kep_Impl: the engine core behind the Kep facade.
//
// Owns the result queue, the optional log output manager and the queue
// registry (handle to worker pool, walked in ascending handle order). Routes
// requests, creates the default queue on first use, spreads cancels over the
// cancel list and every pool, tests for idleness, waits until idle while
// delivering, and composes the audit text. Created and released by the
// facade only; nothing derives from it.
//
// Threads: startup, shutdown, addQueue and removeQueue change the registry and
// must not overlap other calls; the default queue's creation by sendRequest
// may (see mDefaultEntry). Everything else only reads it and may run on
// several threads at once; delivery takes one step at a time, and the result
// queue turns an overlapping call away.
#ifndef KEP_SRC_ENGINE_ENGINE_IMPL_H_
#define KEP_SRC_ENGINE_ENGINE_IMPL_H_

#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "threads/mutex.h"

#include "kep/output_mgr.h"
#include "kep/queue_policy.h"
#include "kep/request_id.h"
#include "kep/request_processor_unit.h"
#include "kep/result_queue.h"
#include "kep/statistics.h"
#include "processing/unit_send.h"
#include "results/result_queue_step.h"

class Kep_Request;

class Kep_Impl {
 public:
  Kep_Impl();
  ~Kep_Impl();

  Kep_Impl(const Kep_Impl&) = delete;
  Kep_Impl& operator=(const Kep_Impl&) = delete;

  // Creates the log manager (when named), switches logging on, creates the
  // result queue and marks the core started. Exceptions leave the core not
  // started and reach the caller.
  bool startup(boost::shared_ptr<boost::function<void()> > resultsAvailable,
               const char* logFileName);
  // Cancels and stops every queue in ascending handle order, then releases the
  // result queue and the log manager. Host code that runs meanwhile (a dropped
  // request's destructor) may call it again.
  void shutdown();
  bool isStarted() const { return mStarted.load(); }
  // No queue is busy and, while queues exist, no result waits.
  bool isIdle();
  // Delivers one result per delivery step on the calling thread until idle.
  void waitUntilIdle(void (*progress)());
  bool resultsAvailable();
  bool addQueue(boost::shared_ptr<Kep_RequestQPolicy> policy, Kep_RequestQPolicyHandle& handle);
  bool removeQueue(const Kep_RequestQPolicyHandle& handle);
  boost::shared_ptr<Kep_RequestQPolicy> getQueuePolicy(const Kep_RequestQPolicyHandle& handle);
  // Error (-1) for an unknown handle or any exception while routing. The
  // caller holds `request` until this returns (see the unit's sendRequest).
  Kep_RequestID sendRequest(const boost::shared_ptr<Kep_Request>& request,
                            const Kep_RequestQPolicyHandle& handle);
  // Posts `id` to the cancel list before any pool acts; catches everything.
  bool cancelRequest(const Kep_RequestID& id);
  bool cancelRequests(Kep_RequestIDList ids);
  void cancelAllRequests();
  // False without result queue and when the delivery step raised.
  bool deliverNext(const Kep_RequestID& id);
  void enableLogging(bool on);
  void log(const char* text);
  bool hasLogFile() const { return mOutputMgrSP && mOutputMgrSP->isOpen(); }
  std::string audit();

  // Every queue's figures and the result queue's; the switch and the reset
  // are shared by the whole process, which has one engine.
  Kep_Statistics statistics();
  void enableStatistics(bool on);
  void resetStatistics();

 private:
  typedef boost::shared_ptr<Kep_RequestProcessorUnit> UnitSP;
  // Keyed by the handle's number, so that a lookup compares plain numbers.
  typedef std::map<uint32_t, UnitSP> RPUMap;
  // The default queue's handle number.
  static constexpr uint32_t kDefaultNumber = 0;

  // Calls `visit(handle, unit)` for each registered unit in ascending handle
  // order until it answers false; answers whether every visit answered true.
  // Safe against host code, run by a visit, that ends the engine.
  template <typename Visit>
  bool forEachUnit(Visit visit);
  // The default queue's unit, or an empty pointer while there is none.
  UnitSP defaultUnit() const;
  bool isDefaultEntry(const RPUMap::value_type& entry) const;
  UnitSP unitOf(const RPUMap::value_type& entry) const;
  // Answers the unit registered under `handle`, or an empty pointer.
  UnitSP findUnit(const Kep_RequestQPolicyHandle& handle);
  // The unit a request sent with `handle` goes to, making the default queue
  // when it is named and missing; null when there is none. The unit lives
  // at least as long as the calling engine call.
  Kep_RequestProcessorUnit* routeOf(const Kep_RequestQPolicyHandle& handle);
  // The default queue's unit, made now when there is none yet.
  Kep_RequestProcessorUnit* defaultUnitMadeOnce();
  // The registry's search, for a number the route table does not hold.
  Kep_RequestProcessorUnit* unitInRegistry(uint32_t number) const;
  // Keep the route table as the registry is: called where an entry other
  // than the default one is made or erased, and when the registry empties.
  void addRoute(uint32_t number, Kep_RequestProcessorUnit* unit);
  void removeRoute(uint32_t number);
  void removeAllRoutes();
  // Grows whenever a request of any unit finishes.
  uint64_t sumOfProgressMarks();
  UnitSP createUnit(boost::shared_ptr<Kep_RequestQPolicy> policy);
  void createDefaultQueueOnce();
  bool addDefaultQueue(boost::shared_ptr<Kep_RequestQPolicy> policy)
      KEP_REQUIRES(*mDefaultQueueMutex);
  // The one writer of the default entry.
  void setDefaultUnit(const UnitSP& unit) KEP_REQUIRES(*mDefaultQueueMutex);
  // Makes no default queue from now on. Shutdown walks the queues in handle
  // order, the default one first: one made behind the walk would be neither
  // canceled nor stopped.
  void closeDefaultQueue();

  // Read by facade calls on any thread, also while shutdown runs.
  std::atomic<bool> mStarted;
  boost::shared_ptr<Kep_ResultQ> mResultQSP;
  RPUMap mRPUMap;
  boost::shared_ptr<Kep_OutputMgr> mOutputMgrSP;
  // The default queue is made by the first request that names it, which may
  // come from several threads at once: its entry (in mRPUMap, always there
  // while the core runs) is read atomically and written atomically under
  // mDefaultQueueMutex, by setDefaultUnit only. Every other entry changes only in calls that must
  // not overlap others. Lock order: mDefaultQueueMutex is taken before any lock of the unit it
  // makes.
  UnitSP* mDefaultEntry;
  // The default entry's unit for senders, written with the entry: a send
  // reads one word, where reading the entry takes a shared spin lock and a
  // reference. The entry owns the unit.
  std::atomic<Kep_RequestProcessorUnit*> mDefaultUnit;
  // A send's first look, before the registry's search: one slot per handle
  // number modulo kRoutes, holding a unit of the registry and its number, or
  // no unit. Handle numbers are handed out in turn, so the queues of a host
  // with up to kRoutes of them each have a slot, and a send reads one slot
  // where the search walks tree nodes; a number whose slot holds another is
  // searched. Written with the entries other than the default one, in the
  // calls that must not overlap others; the default queue has its own word.
  struct Route {
    uint32_t number;
    Kep_RequestProcessorUnit* unit;
  };
  static constexpr uint32_t kRoutes = 16;
  Route mRoutes[kRoutes];
  // Set when shutdown begins; no default queue is made after.
  bool mDefaultQueueClosed KEP_GUARDED_BY(*mDefaultQueueMutex);
  std::unique_ptr<Threads::Mutex> mDefaultQueueMutex;
};

// Inline, into the facade: every send and every delivery step passes here.

inline Kep_RequestProcessorUnit* Kep_Impl::routeOf(const Kep_RequestQPolicyHandle& handle) {
  const uint32_t number = handle.toUInt32();
  if (number == kDefaultNumber) {
    Kep_RequestProcessorUnit* const unit = mDefaultUnit.load(std::memory_order_acquire);
    return unit != nullptr ? unit : defaultUnitMadeOnce();
  }
  // No other entry changes during this call. Once shutdown has let the units
  // go (while host code it runs sends), neither the table nor the registry
  // holds any.
  const Route& route = mRoutes[number % kRoutes];
  if (route.unit != nullptr && route.number == number) return route.unit;
  return unitInRegistry(number);
}

inline Kep_RequestID Kep_Impl::sendRequest(const boost::shared_ptr<Kep_Request>& request,
                                           const Kep_RequestQPolicyHandle& handle) {
  try {
    Kep_RequestProcessorUnit* const unit = routeOf(handle);
    if (unit) return unit->queueRequest(request);
  } catch (...) {
    // Failures are answers here: the host sees Error.
  }
  return Kep_RequestID(Kep_RequestID::Error);
}

// Always inline: the facade's call runs the whole step in its own frame.
__attribute__((always_inline)) inline bool Kep_Impl::deliverNext(const Kep_RequestID& id) {
  // Delivery code may shut the engine down; the queue then stays until the
  // facade call that delivers returns (see engine/call_scope.h).
  Kep_ResultQ* const resultQ = mResultQSP.get();
  if (resultQ == nullptr) return false;
  try {
    return resultQ->deliverStep(id);
  } catch (...) {
    // The result stays queued at its place; the next step reaches it again.
    return false;
  }
}

#endif  // KEP_SRC_ENGINE_ENGINE_IMPL_H_
