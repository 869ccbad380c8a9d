#include "engine/engine_impl.h"

#include <cstdio>

#include "kep/request.h"
#include "kep/request_processor_unit.h"
#include "kep/result_queue.h"
#include "threads/sema.h"

namespace {

const Kep_RequestQPolicyHandle kDefaultHandle(0ul);
constexpr int64_t kIdlePollMicroseconds = 10000;

void PauseOneStep() {
  Threads::Sema pause(nullptr, 1);
  pause.Decrement("Sleeping", -kIdlePollMicroseconds);
}

}  // namespace

Kep_Impl::Kep_Impl() : mStarted(false) {}

Kep_Impl::~Kep_Impl() {
  mOutputMgrSP.reset();
  mRPUMap.clear();
  mResultQSP.reset();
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
  for (RPUMap::iterator entry = mRPUMap.begin(); entry != mRPUMap.end();) {
    const RPUMap::iterator current = entry++;
    if (current->second) {
      current->second->cancelAllRequests();
      current->second->shutdown();
    }
    mRPUMap.erase(current);
  }
  mResultQSP.reset();
  mOutputMgrSP.reset();
  mStarted = false;
}

bool Kep_Impl::isStarted() { return mStarted; }

bool Kep_Impl::isIdle() {
  for (RPUMap::iterator entry = mRPUMap.begin(); entry != mRPUMap.end(); ++entry) {
    if (!entry->second) continue;
    if (!entry->second->isIdle()) return false;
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
  boost::shared_ptr<Kep_RequestProcessorUnit>& entry = mRPUMap[handle];
  if (entry) entry->shutdown();
  entry = unit;
  return true;
}

bool Kep_Impl::removeQueue(const Kep_RequestQPolicyHandle& handle) {
  const RPUMap::iterator entry = mRPUMap.find(handle);
  if (entry == mRPUMap.end()) return false;
  if (entry->second) entry->second->shutdown();
  mRPUMap.erase(entry);
  return true;
}

boost::shared_ptr<Kep_RequestQPolicy> Kep_Impl::getQueuePolicy(
    const Kep_RequestQPolicyHandle& handle) {
  const boost::shared_ptr<Kep_RequestProcessorUnit> unit = findUnit(handle);
  return unit ? unit->getPolicy() : boost::shared_ptr<Kep_RequestQPolicy>();
}

boost::shared_ptr<Kep_RequestProcessorUnit> Kep_Impl::findUnit(
    const Kep_RequestQPolicyHandle& handle) {
  const RPUMap::iterator entry = mRPUMap.find(handle);
  return entry == mRPUMap.end() ? boost::shared_ptr<Kep_RequestProcessorUnit>() : entry->second;
}

Kep_RequestID Kep_Impl::sendRequest(boost::shared_ptr<Kep_Request> request,
                                    Kep_RequestQPolicyHandle handle) {
  try {
    if (handle == kDefaultHandle && mRPUMap.find(kDefaultHandle) == mRPUMap.end()) {
      addDefaultQueue(boost::shared_ptr<Kep_RequestQPolicy>(
          new Kep_RequestQPolicy(kRequestQTypeLIFO, kThreadPriorityDefault, 1)));
    }
    const boost::shared_ptr<Kep_RequestProcessorUnit> unit = findUnit(handle);
    if (unit) return unit->sendRequest(request, handle);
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
      if (entry->second) entry->second->cancelRequest(id);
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
    if (entry->second) entry->second->cancelAllRequests();
  }
}

bool Kep_Impl::deliverNext(Kep_RequestID id) {
  if (!mResultQSP) return false;
  try {
    return mResultQSP->deliverNext(id);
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
    if (!entry->second) continue;
    std::snprintf(number, sizeof number, "%lu", entry->first.toUInt32());
    text += "RPU: ";
    text += number;
    text += "\n============\n";
    text += entry->second->audit();
    text += "\n\n";
  }
  std::snprintf(number, sizeof number, "%d", mResultQSP ? mResultQSP->GetSize() : 0);
  text += "Results Waiting for Delivery: ";
  text += number;
  text += "\n\n";
  return text;
}
