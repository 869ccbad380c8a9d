#include "kep/engine.h"

#include <utility>

#include "engine/call_scope.h"
#include "engine/engine_impl.h"
#include "kep/request.h"

boost::shared_ptr<Kep> Kep::mSingletonSP;

namespace {

// A host that returns from main without Kep::shutdown: the engine is shut
// down before the singleton itself is destroyed, so requests still running
// may call the facade while the workers stop. Defined after mSingletonSP, so
// it is destroyed first.
struct ShutdownAtExit {
  ~ShutdownAtExit() { Kep::shutdown(); }
};
ShutdownAtExit sShutdownAtExit;

}  // namespace

Kep::Kep() : mImplSP(new Kep_Impl()) {}
Kep::Kep(const Kep& other) = default;
Kep& Kep::operator=(const Kep& other) = default;
Kep::~Kep() = default;

boost::shared_ptr<Kep> Kep::singleton() { return mSingletonSP; }

// The operations below hold a call scope for their length instead of a
// reference: see engine/call_scope.h for why that keeps the engine object
// alive as a reference would, with no shared count written per call. Startup
// and shutdown make the engine and let it go, and hold a reference.
Kep* Kep::current() { return mSingletonSP.get(); }

// An engine object holds its core from its construction to its destruction:
// an engine object that exists is initialized.
bool Kep::initialized(const Kep* engine) { return engine != nullptr; }

bool Kep::ready(const Kep* engine) { return initialized(engine) && engine->mImplSP->isStarted(); }

bool Kep::startup(boost::shared_ptr<boost::function<void()> > resultsAvailable,
                  const char* logFileName) {
  if (current()) return false;
  const boost::shared_ptr<Kep> engine(new Kep());
  mSingletonSP = engine;
  return engine->mImplSP->startup(resultsAvailable, logFileName);
}

void Kep::shutdown() {
  const boost::shared_ptr<Kep> engine = singleton();
  if (initialized(engine.get())) engine->mImplSP->shutdown();
  // Kept until the outermost engine call of this thread returns, when this
  // shutdown runs inside one (a delivery step that shuts the engine down).
  Kep_CallScope::Release(mSingletonSP);
}

bool Kep::isInitialized() { return initialized(current()); }

bool Kep::isReady() { return ready(current()); }

bool Kep::isIdle() {
  const Kep_CallScope call;
  Kep* const engine = current();
  return ready(engine) ? engine->mImplSP->isIdle() : true;
}

void Kep::waitUntilIdle(void (*progress)()) {
  const Kep_CallScope call;
  Kep* const engine = current();
  if (ready(engine)) engine->mImplSP->waitUntilIdle(progress);
}

bool Kep::resultsAvailable() {
  const Kep_CallScope call;
  Kep* const engine = current();
  return ready(engine) ? engine->mImplSP->resultsAvailable() : false;
}

bool Kep::addQueue(boost::shared_ptr<Kep_RequestQPolicy> policy, Kep_RequestQPolicyHandle& handle) {
  const Kep_CallScope call;
  Kep* const engine = current();
  return initialized(engine) ? engine->mImplSP->addQueue(policy, handle) : false;
}

bool Kep::removeQueue(const Kep_RequestQPolicyHandle& handle) {
  const Kep_CallScope call;
  Kep* const engine = current();
  return initialized(engine) ? engine->mImplSP->removeQueue(handle) : false;
}

boost::shared_ptr<Kep_RequestQPolicy> Kep::getQueuePolicy(const Kep_RequestQPolicyHandle& handle) {
  const Kep_CallScope call;
  Kep* const engine = current();
  return initialized(engine) ? engine->mImplSP->getQueuePolicy(handle)
                             : boost::shared_ptr<Kep_RequestQPolicy>();
}

Kep_RequestID Kep::sendRequest(boost::shared_ptr<Kep_Request> request,
                               Kep_RequestQPolicyHandle handle) {
  const Kep_CallScope call;
  Kep* const engine = current();
  // The argument holds the request until the send has let go of its queue:
  // the queue takes a reference of its own.
  return ready(engine) ? engine->mImplSP->sendRequest(request, handle)
                       : Kep_RequestID(Kep_RequestID::Error);
}

bool Kep::cancelRequest(Kep_RequestID id) {
  const Kep_CallScope call;
  Kep* const engine = current();
  return ready(engine) ? engine->mImplSP->cancelRequest(id) : false;
}

bool Kep::cancelRequests(Kep_RequestIDList ids) {
  const Kep_CallScope call;
  Kep* const engine = current();
  return ready(engine) ? engine->mImplSP->cancelRequests(std::move(ids)) : false;
}

void Kep::cancelAllRequests() {
  const Kep_CallScope call;
  Kep* const engine = current();
  if (ready(engine)) engine->mImplSP->cancelAllRequests();
}

bool Kep::deliverNext(Kep_RequestID id) {
  const Kep_CallScope call;
  Kep* const engine = current();
  return ready(engine) ? engine->mImplSP->deliverNext(id) : false;
}

void Kep::enableLogging(bool on) {
  const Kep_CallScope call;
  Kep* const engine = current();
  if (initialized(engine)) engine->mImplSP->enableLogging(on);
}

bool Kep::hasLogFile() {
  const Kep_CallScope call;
  Kep* const engine = current();
  return initialized(engine) && engine->mImplSP->hasLogFile();
}

void Kep::log(const char* text) {
  const Kep_CallScope call;
  Kep* const engine = current();
  if (ready(engine)) engine->mImplSP->log(text);
}

std::string Kep::audit() {
  const Kep_CallScope call;
  Kep* const engine = current();
  return ready(engine) ? engine->mImplSP->audit() : std::string();
}

Kep_Statistics Kep::statistics() {
  const Kep_CallScope call;
  Kep* const engine = current();
  return ready(engine) ? engine->mImplSP->statistics() : Kep_Statistics();
}

void Kep::enableStatistics(bool on) {
  const Kep_CallScope call;
  Kep* const engine = current();
  if (ready(engine)) engine->mImplSP->enableStatistics(on);
}

void Kep::resetStatistics() {
  const Kep_CallScope call;
  Kep* const engine = current();
  if (ready(engine)) engine->mImplSP->resetStatistics();
}
