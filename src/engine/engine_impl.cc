#include "engine/engine_impl.h"

#include <utility>

#include <cstdio>

#include "blocking/delivery_step.h"
#include "engine/call_scope.h"
#include "kep/request.h"
#include "kep/request_processor_unit.h"
#include "kep/result_queue.h"
#include "processing/stats_switch.h"
#include "threads/mutex.h"
#include "threads/thread.h"

Kep_Impl::Kep_Impl()
    : mStarted(false),
      mDefaultEntry(nullptr),
      mDefaultUnit(nullptr),
      mRoutes(),
      mDefaultQueueClosed(false),
      mDefaultQueueMutex(new Threads::Mutex("Kep_Impl DefaultQueue Mutex", true)) {
  // The default queue's entry always exists, empty until the queue is made,
  // so making it never changes the map under a reader.
  mDefaultEntry = &mRPUMap[kDefaultNumber];
  mDefaultQueueMutex->SetRank(Threads::kRankRegistry);
}

Kep_Impl::~Kep_Impl() {
  mOutputMgrSP.reset();
  mRPUMap.clear();
  mResultQSP.reset();
}

template <typename Visit>
bool Kep_Impl::forEachUnit(Visit visit) {
  // A visit may run host code (a dropped request's destructor) that ends the
  // engine and empties the registry: the walk holds the unit it visits and
  // finds the next entry afresh by handle instead of keeping an iterator.
  for (RPUMap::iterator entry = mRPUMap.begin(); entry != mRPUMap.end();) {
    const uint32_t number = entry->first;
    const UnitSP unit = unitOf(*entry);
    if (unit && !visit(Kep_RequestQPolicyHandle(number), *unit)) return false;
    entry = mRPUMap.upper_bound(number);
  }
  return true;
}

Kep_Impl::UnitSP Kep_Impl::defaultUnit() const {
  return mDefaultEntry ? boost::atomic_load(mDefaultEntry) : UnitSP();
}

bool Kep_Impl::isDefaultEntry(const RPUMap::value_type& entry) const {
  return &entry.second == mDefaultEntry;
}

Kep_Impl::UnitSP Kep_Impl::unitOf(const RPUMap::value_type& entry) const {
  // Only the default entry changes while other calls run; it is read atomically.
  return isDefaultEntry(entry) ? defaultUnit() : entry.second;
}

bool Kep_Impl::startup(boost::shared_ptr<boost::function<void()> > resultsAvailable,
                       const char* logFileName) {
  // Queues with the default priority run at this thread's, whichever thread
  // makes them.
  Threads::PinDefaultPriority();
  if (logFileName != nullptr) {
    mOutputMgrSP.reset(new Kep_OutputMgr(logFileName));
    enableLogging(true);
  }
  mResultQSP.reset(new Kep_ResultQ(resultsAvailable, mOutputMgrSP));
  Kep_StatsSwitch::Restart();
  mStarted = true;
  return true;
}

void Kep_Impl::shutdown() {
  closeDefaultQueue();
  // Each queue is canceled and stopped completely before the next is touched.
  // The entries go once every worker has ended, so a request still running on
  // a later queue may call the engine meanwhile without racing the erase.
  forEachUnit([](const Kep_RequestQPolicyHandle&, Kep_RequestProcessorUnit& unit) {
    unit.stopTakingWork();
    unit.cancelAllRequests();
    unit.shutdown();
    return true;
  });
  mDefaultEntry = nullptr;
  mDefaultUnit.store(nullptr);
  // A released unit lets go of requests still waiting in it, whose destructors
  // may call the engine, shut it down included: they find the registry empty,
  // while this walk goes on over the units taken out of it.
  RPUMap released;
  removeAllRoutes();
  released.swap(mRPUMap);
  // A shutdown inside another engine call of this thread (a delivery step, or
  // host code a send ran) returns into a unit or the result queue: they go
  // when that call has returned.
  for (RPUMap::value_type& entry : released) Kep_CallScope::Release(entry.second);
  Kep_CallScope::Release(mResultQSP);
  mOutputMgrSP.reset();
  Threads::UnpinDefaultPriority();
  mStarted = false;
}

bool Kep_Impl::isIdle() {
  // A request on a later queue may send to an earlier one and finish while
  // the walk goes past both, so that the walk sees neither. Every request
  // that finishes moves its unit's progress mark: a walk that finds every
  // unit idle between two equal sums of the marks saw no such move.
  const uint64_t marksBefore = sumOfProgressMarks();
  const bool allIdle =
      forEachUnit([this](const Kep_RequestQPolicyHandle&, Kep_RequestProcessorUnit& unit) {
        return unit.isIdle() && !resultsAvailable();
      });
  return allIdle && sumOfProgressMarks() == marksBefore;
}

uint64_t Kep_Impl::sumOfProgressMarks() {
  uint64_t sum = 0;
  forEachUnit([&sum](const Kep_RequestQPolicyHandle&, Kep_RequestProcessorUnit& unit) {
    sum += unit.progressMark();
    return true;
  });
  return sum;
}

void Kep_Impl::waitUntilIdle(void (*progress)()) {
  if (isIdle()) return;
  do {
    deliverNext(Kep_RequestID(Kep_RequestID::Null));
    PauseBetweenDeliverySteps();
    if (progress) progress();
  } while (!isIdle());
}

bool Kep_Impl::resultsAvailable() { return mResultQSP && mResultQSP->GetSize() != 0; }

Kep_Impl::UnitSP Kep_Impl::createUnit(boost::shared_ptr<Kep_RequestQPolicy> policy) {
  return Kep_RequestProcessorUnit::createRPUSP(mResultQSP, policy, mOutputMgrSP);
}

bool Kep_Impl::addQueue(boost::shared_ptr<Kep_RequestQPolicy> policy,
                        Kep_RequestQPolicyHandle& handle) {
  if (!policy) return false;
  // Fresh numbers repeat once the counter wraps: one still in use is passed.
  do {
    handle = Kep_RequestQPolicyHandle();
  } while (mRPUMap.count(handle.toUInt32()) != 0);
  const UnitSP unit = createUnit(policy);
  if (!unit) return false;
  mRPUMap[handle.toUInt32()] = unit;
  addRoute(handle.toUInt32(), unit.get());
  return true;
}

bool Kep_Impl::addDefaultQueue(boost::shared_ptr<Kep_RequestQPolicy> policy) {
  const UnitSP unit = createUnit(policy);
  if (!unit) return false;
  setDefaultUnit(unit);
  return true;
}

void Kep_Impl::setDefaultUnit(const UnitSP& unit) {
  // Owned by the entry before senders can see it.
  boost::atomic_store(mDefaultEntry, unit);
  mDefaultUnit.store(unit.get());
}

void Kep_Impl::createDefaultQueueOnce() {
  // Several threads may send the first request to the default queue at once:
  // one of them makes it.
  Threads::MutexTenure lock(*mDefaultQueueMutex, nullptr);
  // None once shutdown has begun: host code still sends while it runs (a
  // request of a later queue, a dropped request's destructor).
  if (mDefaultQueueClosed || defaultUnit()) return;
  addDefaultQueue(boost::shared_ptr<Kep_RequestQPolicy>(
      new Kep_RequestQPolicy(kRequestQTypeLIFO, kThreadPriorityDefault, 1)));
}

void Kep_Impl::closeDefaultQueue() {
  // Under the lock that makes the queue: a queue made before is in the
  // registry when shutdown walks it, and none is made after.
  Threads::MutexTenure lock(*mDefaultQueueMutex, nullptr);
  mDefaultQueueClosed = true;
}

bool Kep_Impl::removeQueue(const Kep_RequestQPolicyHandle& handle) {
  const RPUMap::iterator entry = mRPUMap.find(handle.toUInt32());
  if (entry == mRPUMap.end()) return false;
  const UnitSP unit = unitOf(*entry);
  // Only the default entry is ever empty; it stays, empty, for the next
  // default queue.
  if (!unit) return false;
  const bool defaultEntry = isDefaultEntry(*entry);
  unit->shutdown();
  if (defaultEntry) {
    // `unit` still holds the old unit, so it is not released under the lock.
    Threads::MutexTenure lock(*mDefaultQueueMutex, nullptr);
    setDefaultUnit(UnitSP());
  } else {
    // Looked up again: the requests that ended with the unit may have changed
    // the registry.
    mRPUMap.erase(handle.toUInt32());
    removeRoute(handle.toUInt32());
  }
  return true;
}

boost::shared_ptr<Kep_RequestQPolicy> Kep_Impl::getQueuePolicy(
    const Kep_RequestQPolicyHandle& handle) {
  const UnitSP unit = findUnit(handle);
  return unit ? unit->getPolicy() : boost::shared_ptr<Kep_RequestQPolicy>();
}

Kep_Impl::UnitSP Kep_Impl::findUnit(const Kep_RequestQPolicyHandle& handle) {
  const RPUMap::iterator entry = mRPUMap.find(handle.toUInt32());
  return entry == mRPUMap.end() ? UnitSP() : unitOf(*entry);
}

Kep_RequestProcessorUnit* Kep_Impl::unitInRegistry(uint32_t number) const {
  const RPUMap::const_iterator entry = mRPUMap.find(number);
  return entry == mRPUMap.end() ? nullptr : entry->second.get();
}

void Kep_Impl::addRoute(uint32_t number, Kep_RequestProcessorUnit* unit) {
  mRoutes[number % kRoutes] = Route{number, unit};
}

void Kep_Impl::removeRoute(uint32_t number) {
  Route& route = mRoutes[number % kRoutes];
  if (route.number == number) route = Route();
}

void Kep_Impl::removeAllRoutes() {
  for (Route& route : mRoutes) route = Route();
}

Kep_RequestProcessorUnit* Kep_Impl::defaultUnitMadeOnce() {
  createDefaultQueueOnce();
  return mDefaultUnit.load(std::memory_order_acquire);
}

bool Kep_Impl::cancelRequest(const Kep_RequestID& id) {
  if (!id.isValid()) return false;
  bool answer = false;
  try {
    if (mResultQSP) answer = mResultQSP->postCancel(id);
    forEachUnit([&id](const Kep_RequestQPolicyHandle&, Kep_RequestProcessorUnit& unit) {
      unit.cancelRequest(id);
      return true;
    });
  } catch (...) {
    // The units not yet told are skipped; the answer so far stands.
  }
  return answer;
}

bool Kep_Impl::cancelRequests(Kep_RequestIDList ids) {
  bool allCanceled = true;
  while (!ids.empty()) {
    const Kep_RequestIDList::iterator smallest = ids.begin();
    const bool canceled = cancelRequest(*smallest);
    ids.erase(smallest);
    allCanceled = allCanceled && canceled;
  }
  return allCanceled;
}

void Kep_Impl::cancelAllRequests() {
  forEachUnit([](const Kep_RequestQPolicyHandle&, Kep_RequestProcessorUnit& unit) {
    unit.cancelAllRequests();
    return true;
  });
}

void Kep_Impl::enableLogging(bool on) {
  if (mOutputMgrSP) mOutputMgrSP->enable(on);
}

void Kep_Impl::log(const char* text) {
  if (mOutputMgrSP) mOutputMgrSP->log(text);
}

std::string Kep_Impl::audit() {
  std::string text;
  char number[32];
  forEachUnit([&](const Kep_RequestQPolicyHandle& handle, Kep_RequestProcessorUnit& unit) {
    std::snprintf(number, sizeof number, "%lu", handle.toUInt32());
    text += "RPU: ";
    text += number;
    text += "\n============\n";
    text += unit.audit();
    text += "\n\n";
    return true;
  });
  std::snprintf(number, sizeof number, "%d", mResultQSP ? mResultQSP->GetSize() : 0);
  text += "Results Waiting for Delivery: ";
  text += number;
  text += "\n\n";
  return text;
}

Kep_Statistics Kep_Impl::statistics() {
  Kep_Statistics figures;
  figures.enabled = Kep_StatsSwitch::IsOn();
  figures.periodNanoseconds = Kep_StatsSwitch::PeriodNanoseconds();
  forEachUnit([&figures](const Kep_RequestQPolicyHandle& handle, Kep_RequestProcessorUnit& unit) {
    figures.queues.push_back(unit.statistics());
    figures.queues.back().handle = handle;
    return true;
  });
  const boost::shared_ptr<Kep_ResultQ> resultQ = mResultQSP;
  if (resultQ) figures.results = resultQ->statistics();
  return figures;
}

void Kep_Impl::enableStatistics(bool on) { Kep_StatsSwitch::Enable(on); }

void Kep_Impl::resetStatistics() { Kep_StatsSwitch::Reset(); }
