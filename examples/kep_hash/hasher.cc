#include "hasher.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "log_path.h"
#include "signals.h"

namespace {

constexpr size_t kChunkSize = 1 << 20;
// How long canceled work may take to end before kep-hash leaves without it.
constexpr auto kCancelGrace = std::chrono::milliseconds(300);
constexpr int kBarWakeMilliseconds = 100;

boost::shared_ptr<Kep_RequestQPolicy> policyOf(RequestQType order, unsigned workers) {
  return boost::shared_ptr<Kep_RequestQPolicy>(
      new Kep_RequestQPolicy(order, kThreadPriorityDefault, workers));
}

// "12.3 ms": a duration in the unit that suits it.
std::string formatDuration(uint64_t nanoseconds) {
  char text[32];
  const double value = static_cast<double>(nanoseconds);
  if (nanoseconds < 1000) {
    std::snprintf(text, sizeof text, "%llu ns", static_cast<unsigned long long>(nanoseconds));
  } else if (nanoseconds < 1000000) {
    std::snprintf(text, sizeof text, "%.1f us", value / 1e3);
  } else if (nanoseconds < 1000000000) {
    std::snprintf(text, sizeof text, "%.1f ms", value / 1e6);
  } else {
    std::snprintf(text, sizeof text, "%.2f s", value / 1e9);
  }
  return text;
}

void printTiming(const char* what, const Kep_TimingStatistics& timing) {
  std::fprintf(stderr, "kep-hash: %-15s p50 %-9s p99 %-9s mean %-9s max %s\n", what,
               formatDuration(timing.p50Nanoseconds).c_str(),
               formatDuration(timing.p99Nanoseconds).c_str(),
               formatDuration(timing.meanNanoseconds).c_str(),
               formatDuration(timing.maxNanoseconds).c_str());
}

// The figures of the files' queue, as the engine counted them since the
// files were sent.
void printStatistics(const Kep_RequestQPolicyHandle& queue) {
  const Kep_Statistics figures = Kep::statistics();
  for (const Kep_QueueStatistics& files : figures.queues) {
    if (files.handle != queue) continue;
    const double seconds = static_cast<double>(figures.periodNanoseconds) / 1e9;
    std::fprintf(stderr, "kep-hash: %llu files in %.2f s, %.0f files/s, %u workers\n",
                 static_cast<unsigned long long>(files.processed), seconds,
                 seconds > 0 ? static_cast<double>(files.processed) / seconds : 0.0,
                 files.workersAlive);
    printTiming("time in queue", files.timeInQueue);
    printTiming("time in process", files.timeInProcess);
  }
}

}  // namespace

Hasher::Hasher(const Options& options, ProgressBar& bar, Output& output)
    : mOptions(options), mBar(bar), mOutput(output) {}

bool Hasher::start() {
  boost::shared_ptr<boost::function<void()> > callback(
      new boost::function<void()>(&wakeMainThread));
  if (!Kep::startup(callback, mOptions.log ? mOptions.logFile.c_str() : nullptr)) {
    mBar.say("cannot start the engine");
    return false;
  }
  if (mOptions.log && !Kep::hasLogFile()) {
    const std::string problem = logPathProblem(mOptions.logFile);
    mBar.say("cannot use '" + mOptions.logFile +
             "' as the log: " + (problem.empty() ? "it cannot be created" : problem));
    mFailureStatus = 2;
    Kep::shutdown();
    return false;
  }
  if (!Kep::addQueue(policyOf(mOptions.order, mOptions.jobs), mFileQueue)) {
    mBar.say("cannot start its workers");
    Kep::shutdown();
    return false;
  }
  if (mOptions.stats) {
    Kep::enableStatistics(true);
    Kep::resetStatistics();
  }
  return true;
}

void Hasher::send(const Input& input) {
  boost::shared_ptr<FileSlot> slot(new FileSlot(input.path));
  mSlots.push_back(slot);
  // Standard input is read by one worker in turn, so that a second "-" reads
  // what the first left, as sha256sum does.
  const bool fromStdin = input.path == "-";
  if (fromStdin && !mHasStdinQueue) {
    mHasStdinQueue = Kep::addQueue(policyOf(kRequestQTypeFIFO, 1), mStdinQueue);
  }
  const Kep_RequestID id = Kep::sendRequest(
      boost::shared_ptr<Kep_Request>(new HashFileRequest(slot, &mProgress, kChunkSize)),
      fromStdin && mHasStdinQueue ? mStdinQueue : mFileQueue);
  if (!id.isValid()) slot->finish(std::string(), "cannot be sent to a worker");
}

void Hasher::deliverAll() {
  while (Kep::deliverNext(Kep_RequestID())) {
  }
}

void Hasher::reportFinishedInOrder(const Report& report) {
  if (mNextToReport == mSlots.size() || !mSlots[mNextToReport]->done()) return;
  mBar.beforeOutput();
  for (; mNextToReport < mSlots.size() && mSlots[mNextToReport]->done(); ++mNextToReport) {
    report(*mSlots[mNextToReport]);
  }
  mOutput.flush();
  mBar.afterOutput();
  mProgress.filesDone = mNextToReport;
}

// With the engine idle and every result delivered, a file still not done
// will never be: its request ended without a final result (host code threw,
// or its worker could not go on), and waiting for it would hang.
void Hasher::failLostRequests() {
  for (size_t i = mNextToReport; i < mSlots.size(); ++i) {
    if (!mSlots[i]->done()) mSlots[i]->finish(std::string(), "not hashed: its worker ended");
  }
}

void Hasher::printAudit() {
  mBar.clear();
  const std::string text = Kep::audit();
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// Cancels every request and delivers what is left for a short while: what
// finished is reported, and a worker stuck in a read is left behind.
void Hasher::cancelOutstanding() {
  Kep::cancelAllRequests();
  const auto deadline = std::chrono::steady_clock::now() + kCancelGrace;
  while (!Kep::isIdle() && std::chrono::steady_clock::now() < deadline) {
    deliverAll();
    waitForWake(10);
  }
  deliverAll();
}

Hasher::Outcome Hasher::hashAll(const std::vector<Input>& inputs, const Report& report) {
  mSlots.clear();
  mNextToReport = 0;
  mProgress = HashProgress();
  mProgress.filesTotal = inputs.size();
  for (const Input& input : inputs) {
    mProgress.sizesKnown = mProgress.sizesKnown && input.sizeKnown;
    mProgress.bytesTotal += input.size;
  }
  for (const Input& input : inputs) send(input);
  while (mNextToReport < mSlots.size()) {
    if (interruptAsked()) {
      cancelOutstanding();
      reportFinishedInOrder(report);
      return Outcome::kInterrupted;
    }
    if (mOutput.failed()) {
      Kep::cancelAllRequests();
      return Outcome::kOutputFailed;
    }
    if (takeAuditRequest()) printAudit();
    deliverAll();
    if (Kep::isIdle()) failLostRequests();
    reportFinishedInOrder(report);
    mBar.showHashing(mProgress, false);
    if (mNextToReport < mSlots.size()) waitForWake(kBarWakeMilliseconds);
  }
  mBar.showHashing(mProgress, true);
  mBar.clear();
  return mOutput.failed() ? Outcome::kOutputFailed : Outcome::kFinished;
}

bool Hasher::stop(Outcome outcome) {
  if (outcome == Outcome::kFinished) {
    // Every file is reported; the workers finish their last steps, so that
    // the audit shows the engine at rest.
    Kep::waitUntilIdle(nullptr);
  } else if (outcome == Outcome::kOutputFailed) {
    cancelOutstanding();
  }
  if (mOptions.audit) printAudit();
  if (mOptions.stats) {
    mBar.clear();
    printStatistics(mFileQueue);
  }
  if (!Kep::isIdle()) return false;
  Kep::shutdown();
  return true;
}
