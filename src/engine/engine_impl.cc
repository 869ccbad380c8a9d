#include "engine/engine_impl.h"

#include <utility>

#include <cstdio>

#include "kep/request.h"
#include "kep/request_processor_unit.h"
#include "kep/result_queue.h"
#include "threads/mutex.h"
#include "threads/sema.h"

namespace {

const Kep_RequestQPolicyHandle kDefaultHandle(0ul);
constexpr int64_t kIdlePollMicroseconds = 10000;

void PauseOneStep() {
  Threads::Sema pause(nullptr, 1);
  pause.Decrement("Sleeping", -kIdlePollMicroseconds);
}

}  // namespace

Kep_Impl::Kep_Impl() : mStarted(false), mDefaultEntry(nullptr), mDefaultQueueMutex(nullptr) {
  // The default queue's entry always exists, empty until the queue is made,
  // so making it never changes the map under a reader.
  mDefaultEntry = &mRPUMap[kDefaultHandle];
  mDefaultQueueMutex = new Threads::Mutex("Kep_Impl DefaultQueue Mutex", true);
  mDefaultQueueMutex->SetRank(Threads::kRankRegistry);
}

Kep_Impl::~Kep_Impl() {
  mOutputMgrSP.reset();
  mRPUMap.clear();
  mResultQSP.reset();
  delete mDefaultQueueMutex;
}

boost::shared_ptr<Kep_RequestProcessorUnit> Kep_Impl::unitOf(const RPUMap::value_type& entry) {
  // Only the default entry changes while other calls run; it is read atomically.
  return &entry.second == mDefaultEntry ? boost::atomic_load(mDefaultEntry) : entry.second;
}

bool Kep_Impl::startup(boost::shared_ptr<boost::function<void()> > resultsAvailable,
                       const char* logFileName) {
  if (logFileName != nullptr) {
    mOutputMgrSP.reset(new Kep_OutputMgr(logFileName));
    enableLogging(true);
  }
  mResultQSP.reset(new Kep_ResultQ(resultsAvailable, mOutputMgrSP));
  mStarted = true;
  return static_cast<bool>(mResultQSP);
}

void Kep_Impl::shutdown() {
  // Each queue is canceled and stopped completely before the next is touched.
  // The entries go once every worker has ended, so a request still running on
  // a later queue may call the engine meanwhile without racing the erase.
  for (RPUMap::iterator entry = mRPUMap.begin(); entry != mRPUMap.end(); ++entry) {
    const boost::shared_ptr<Kep_RequestProcessorUnit> unit = unitOf(*entry);
    if (unit) {
      unit->cancelAllRequests();
      unit->shutdown();
    }
  }
  mDefaultEntry = nullptr;
  mRPUMap.clear();
  mResultQSP.reset();
  mOutputMgrSP.reset();
  mStarted = false;
}

bool Kep_Impl::isStarted() { return mStarted; }

bool Kep_Impl::isIdle() {
  for (RPUMap::iterator entry = mRPUMap.begin(); entry != mRPUMap.end(); ++entry) {
    const boost::shared_ptr<Kep_RequestProcessorUnit> unit = unitOf(*entry);
    if (!unit) continue;
    if (!unit->isIdle()) return false;
    if (mResultQSP && mResultQSP->GetSize() != 0) return false;
  }
  return true;
}

void Kep_Impl::waitUntilIdle(void (*progress)()) {
  if (isIdle()) return;
  do {
    deliverNext(Kep_RequestID(Kep_RequestID::Null));
    PauseOneStep();
    if (progress) progress();
  } while (!isIdle());
}

bool Kep_Impl::resultsAvailable() { return mResultQSP && mResultQSP->GetSize() != 0; }

bool Kep_Impl::addQueue(boost::shared_ptr<Kep_RequestQPolicy> policy,
                        Kep_RequestQPolicyHandle& handle) {
  if (!policy) return false;
  handle = Kep_RequestQPolicyHandle();
  return registerUnit(policy, handle);
}

bool Kep_Impl::addDefaultQueue(boost::shared_ptr<Kep_RequestQPolicy> policy) {
  if (!policy) return false;
  return registerUnit(policy, kDefaultHandle);
}

bool Kep_Impl::registerUnit(boost::shared_ptr<Kep_RequestQPolicy> policy,
                            const Kep_RequestQPolicyHandle& handle) {
  boost::shared_ptr<Kep_RequestProcessorUnit> unit =
      Kep_RequestProcessorUnit::createRPUSP(mResultQSP, policy, mOutputMgrSP);
  if (!unit) return false;
  if (handle == kDefaultHandle) {
    Threads::MutexTenure lock(*mDefaultQueueMutex, nullptr);
    const boost::shared_ptr<Kep_RequestProcessorUnit> replaced = boost::atomic_load(mDefaultEntry);
    if (replaced) replaced->shutdown();
    boost::atomic_store(mDefaultEntry, unit);
    return true;
  }
  boost::shared_ptr<Kep_RequestProcessorUnit>& entry = mRPUMap[handle];
  if (entry) entry->shutdown();
  entry = unit;
  return true;
}

bool Kep_Impl::removeQueue(const Kep_RequestQPolicyHandle& handle) {
  const RPUMap::iterator entry = mRPUMap.find(handle);
  if (entry == mRPUMap.end()) return false;
  const boost::shared_ptr<Kep_RequestProcessorUnit> unit = unitOf(*entry);
  if (&entry->second == mDefaultEntry) {
    // The entry stays, empty, for the next default queue.
    if (!unit) return false;
    unit->shutdown();
    boost::atomic_store(mDefaultEntry, boost::shared_ptr<Kep_RequestProcessorUnit>());
    return true;
  }
  if (unit) unit->shutdown();
  mRPUMap.erase(entry);
  return true;
}

void Kep_Impl::createDefaultQueueOnce() {
  // Several threads may send the first request to the default queue at once:
  // one of them makes it.
  Threads::MutexTenure lock(*mDefaultQueueMutex, nullptr);
  if (boost::atomic_load(mDefaultEntry)) return;
  addDefaultQueue(boost::shared_ptr<Kep_RequestQPolicy>(
      new Kep_RequestQPolicy(kRequestQTypeLIFO, kThreadPriorityDefault, 1)));
}

boost::shared_ptr<Kep_RequestQPolicy> Kep_Impl::getQueuePolicy(
    const Kep_RequestQPolicyHandle& handle) {
  const boost::shared_ptr<Kep_RequestProcessorUnit> unit = findUnit(handle);
  return unit ? unit->getPolicy() : boost::shared_ptr<Kep_RequestQPolicy>();
}

boost::shared_ptr<Kep_RequestProcessorUnit> Kep_Impl::findUnit(
    const Kep_RequestQPolicyHandle& handle) {
  const RPUMap::iterator entry = mRPUMap.find(handle);
  return entry == mRPUMap.end() ? boost::shared_ptr<Kep_RequestProcessorUnit>() : unitOf(*entry);
}

Kep_RequestID Kep_Impl::sendRequest(boost::shared_ptr<Kep_Request> request,
                                    Kep_RequestQPolicyHandle handle) {
  try {
    const RPUMap::iterator entry = mRPUMap.find(handle);
    if (entry == mRPUMap.end()) return Kep_RequestID(Kep_RequestID::Error);
    if (&entry->second != mDefaultEntry) {
      // No other entry changes during this call: no copy of its pointer needed.
      if (entry->second) return entry->second->sendRequest(std::move(request), handle);
      return Kep_RequestID(Kep_RequestID::Error);
    }
    boost::shared_ptr<Kep_RequestProcessorUnit> unit = boost::atomic_load(mDefaultEntry);
    if (!unit) {
      createDefaultQueueOnce();
      unit = boost::atomic_load(mDefaultEntry);
    }
    if (unit) return unit->sendRequest(std::move(request), handle);
  } catch (...) {
    // Failures are answers here: the host sees Error.
  }
  return Kep_RequestID(Kep_RequestID::Error);
}

bool Kep_Impl::cancelRequest(Kep_RequestID id) {
  if (!id.isValid()) return false;
  bool answer = false;
  try {
    if (mResultQSP) answer = mResultQSP->postCancel(id);
    for (RPUMap::iterator entry = mRPUMap.begin(); entry != mRPUMap.end(); ++entry) {
      const boost::shared_ptr<Kep_RequestProcessorUnit> unit = unitOf(*entry);
      if (unit) unit->cancelRequest(id);
    }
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
  for (RPUMap::iterator entry = mRPUMap.begin(); entry != mRPUMap.end(); ++entry) {
    const boost::shared_ptr<Kep_RequestProcessorUnit> unit = unitOf(*entry);
    if (unit) unit->cancelAllRequests();
  }
}

bool Kep_Impl::deliverNext(Kep_RequestID id) {
  // Held for the step: delivery code may shut the engine down, which lets
  // go of the core's own reference.
  const boost::shared_ptr<Kep_ResultQ> resultQ = mResultQSP;
  if (!resultQ) return false;
  try {
    return resultQ->deliverNext(id);
  } catch (...) {
    // The result stays queued at its place; the next step reaches it again.
    return false;
  }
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
  for (RPUMap::iterator entry = mRPUMap.begin(); entry != mRPUMap.end(); ++entry) {
    const boost::shared_ptr<Kep_RequestProcessorUnit> unit = unitOf(*entry);
    if (!unit) continue;
    std::snprintf(number, sizeof number, "%lu", entry->first.toUInt32());
    text += "RPU: ";
    text += number;
    text += "\n============\n";
    text += unit->audit();
    text += "\n\n";
  }
  std::snprintf(number, sizeof number, "%d", mResultQSP ? mResultQSP->GetSize() : 0);
  text += "Results Waiting for Delivery: ";
  text += number;
  text += "\n\n";
  return text;
}
