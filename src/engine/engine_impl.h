// Kep_Impl: the engine core behind the Kep facade.
//
// Owns the result queue, the optional log output manager and the queue
// registry (handle to worker pool, walked in ascending handle order). Routes
// requests, creates the default queue on first use, spreads cancels over the
// cancel list and every pool, tests for idleness, waits until idle while
// delivering, and composes the audit text. Created and released by the
// facade only.
//
// Threads: startup, shutdown, addQueue and removeQueue change the registry and
// must not overlap other calls; the default queue's creation by sendRequest
// may (see mDefaultEntry). Everything else only reads it and
// may run on several threads at once; delivery serves one thread at a time.
// The operations are virtual, and operations that use each other call through
// them.
#ifndef KEP_SRC_ENGINE_ENGINE_IMPL_H_
#define KEP_SRC_ENGINE_ENGINE_IMPL_H_

#include <atomic>
#include <map>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "threads/mutex.h"

#include "kep/output_mgr.h"
#include "kep/queue_policy.h"
#include "kep/request_id.h"

class Kep_Request;
class Kep_RequestProcessorUnit;
class Kep_ResultQ;

class Kep_Impl {
 public:
  Kep_Impl();
  virtual ~Kep_Impl();

  Kep_Impl(const Kep_Impl&) = delete;
  Kep_Impl& operator=(const Kep_Impl&) = delete;

  // Creates the log manager (when named), switches logging on, creates the
  // result queue and marks the core started. Answers whether the result queue
  // exists. Exceptions leave the core not started and reach the caller.
  virtual bool startup(boost::shared_ptr<boost::function<void()> > resultsAvailable,
                       const char* logFileName);
  // Cancels and stops every queue in ascending handle order, then releases the
  // result queue and the log manager.
  virtual void shutdown();
  virtual bool isStarted();
  // No queue is busy and, while queues exist, no result waits.
  virtual bool isIdle();
  // Delivers one result per 10 ms step on the calling thread until idle.
  virtual void waitUntilIdle(void (*progress)());
  virtual bool resultsAvailable();
  virtual bool addQueue(boost::shared_ptr<Kep_RequestQPolicy> policy,
                        Kep_RequestQPolicyHandle& handle);
  virtual bool removeQueue(const Kep_RequestQPolicyHandle& handle);
  virtual boost::shared_ptr<Kep_RequestQPolicy> getQueuePolicy(
      const Kep_RequestQPolicyHandle& handle);
  // Error (-1) for an unknown handle or any exception while routing.
  virtual Kep_RequestID sendRequest(boost::shared_ptr<Kep_Request> request,
                                    Kep_RequestQPolicyHandle handle);
  // Posts `id` to the cancel list before any pool acts; catches everything.
  virtual bool cancelRequest(Kep_RequestID id);
  virtual bool cancelRequests(Kep_RequestIDList ids);
  virtual void cancelAllRequests();
  // False without result queue and when the delivery step raised.
  virtual bool deliverNext(Kep_RequestID id);
  virtual void enableLogging(bool on);
  virtual void log(const char* text);
  virtual std::string audit();
  virtual bool addDefaultQueue(boost::shared_ptr<Kep_RequestQPolicy> policy);

 private:
  typedef std::map<Kep_RequestQPolicyHandle, boost::shared_ptr<Kep_RequestProcessorUnit> > RPUMap;

  // Answers the unit registered under `handle`, or an empty pointer.
  boost::shared_ptr<Kep_RequestProcessorUnit> findUnit(const Kep_RequestQPolicyHandle& handle);
  boost::shared_ptr<Kep_RequestProcessorUnit> unitOf(const RPUMap::value_type& entry);
  bool registerUnit(boost::shared_ptr<Kep_RequestQPolicy> policy,
                    const Kep_RequestQPolicyHandle& handle);
  void createDefaultQueueOnce();

  // Read by facade calls on any thread, also while shutdown runs.
  std::atomic<bool> mStarted;
  boost::shared_ptr<Kep_ResultQ> mResultQSP;
  RPUMap mRPUMap;
  boost::shared_ptr<Kep_OutputMgr> mOutputMgrSP;
  // The default queue is made by the first request that names it, which may
  // come from several threads at once: its entry (in mRPUMap, always there
  // while the core runs) is read and written atomically, and made under
  // mDefaultQueueMutex. Every other entry changes only in calls that must not
  // overlap others.
  boost::shared_ptr<Kep_RequestProcessorUnit>* mDefaultEntry;
  Threads::Mutex* mDefaultQueueMutex;
};

#endif  // KEP_SRC_ENGINE_ENGINE_IMPL_H_
