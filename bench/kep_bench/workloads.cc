// The workloads of kep-bench, written once against the Engine interface. Each
// runs in a fresh child process for one engine (so a pool size, the process's
// peak resident size and libraries' process-wide state belong to that run
// alone), prints its "metric" lines and verifies every result at its end.
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "bench.h"

namespace kepbench {

namespace {

void printMetric(const char* name, double value) {
  printf("metric %s %.9g\n", name, value);
  fflush(stdout);
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long statusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t length = strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':') {
      return std::stol(line.substr(length + 1));
    }
  }
  return -1;
}

double cpuSeconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

bool noneCanceled(uint64_t) { return false; }

// The wall-clock and the process's CPU seconds (user + sys) of one run.
struct RunTime {
  double seconds;
  double cpuSeconds;
};

// W1 and the allocation count: `senders` threads send `requests` requests
// between them, the calling thread delivers. Answers the time from the first
// send to the last result handled.
RunTime sendAndDeliver(Engine& engine, Sink& sink, int senders, uint64_t requests,
                       bool countAllocations) {
  Gate go;
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    const uint64_t first = requests * s / senders;
    const uint64_t last = requests * (s + 1) / senders;
    threads.emplace_back([&engine, &go, first, last] {
      go.wait();
      for (uint64_t tag = first; tag < last; ++tag) engine.send(tag, Job::kPlain);
    });
  }
  sink.require(requests, 0);
  if (countAllocations) startCountingAllocations();
  const double cpuStart = cpuSeconds();
  const Clock::time_point start = Clock::now();
  go.open();
  engine.deliver();
  const Clock::time_point end = Clock::now();
  const double cpuEnd = cpuSeconds();
  if (countAllocations) stopCountingAllocations();
  for (std::thread& thread : threads) thread.join();
  return RunTime{secondsBetween(start, end), cpuEnd - cpuStart};
}

std::string throughput(Engine& engine, Sink& sink, const RunPlan& plan) {
  const RunTime time = sendAndDeliver(engine, sink, plan.senders, plan.requests, false);
  const double requests = static_cast<double>(plan.requests);
  printMetric("requests_per_second", requests / time.seconds);
  printMetric("cpu_us_per_request", time.cpuSeconds * 1e6 / requests);
  return sink.verify(noneCanceled);
}

std::string allocations(Engine& engine, Sink& sink, const RunPlan& plan) {
  sendAndDeliver(engine, sink, plan.senders, plan.requests, true);
  const double requests = static_cast<double>(plan.requests);
  printMetric("allocations_per_request", static_cast<double>(countedAllocations()) / requests);
  printMetric("host_allocations_per_request",
              static_cast<double>(countedHostAllocations()) / requests);
  printMetric("allocated_bytes_per_request", static_cast<double>(countedBytes()) / requests);
  printMetric("host_allocated_bytes_per_request",
              static_cast<double>(countedHostBytes()) / requests);
  return sink.verify(noneCanceled);
}

// W2: every result queued before delivery starts, then drained.
std::string deliveryScaling(Engine& engine, Sink& sink, const RunPlan& plan) {
  for (uint64_t tag = 0; tag < plan.requests; ++tag) engine.send(tag, Job::kCounted);
  while (producedCount() < plan.requests) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A job counts itself just before its result is queued; give the last
  // results time to land so that the drain below does not wait for them.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  sink.require(plan.requests, 0);
  const Clock::time_point start = Clock::now();
  engine.deliver();
  const Clock::time_point end = Clock::now();
  printMetric("ns_per_result",
              secondsBetween(start, end) * 1e9 / static_cast<double>(plan.requests));
  return sink.verify(noneCanceled);
}

// W3: one held request per worker, `requests` more waiting behind them, each
// canceled in the order sent, then the held ones released and all drained.
std::string cancelWaiting(Engine& engine, Sink& sink, const RunPlan& plan) {
  const uint64_t held = static_cast<uint64_t>(plan.workers);
  for (uint64_t tag = 0; tag < held; ++tag) engine.send(tag, Job::kHold);
  waitForHeldWorkers(plan.workers);
  std::vector<Ticket> tickets;
  tickets.reserve(plan.requests);
  for (uint64_t i = 0; i < plan.requests; ++i)
    tickets.push_back(engine.send(held + i, Job::kPlain));
  const Clock::time_point cancelStart = Clock::now();
  for (Ticket ticket : tickets) engine.cancel(ticket);
  const Clock::time_point cancelEnd = Clock::now();
  sink.require(held, plan.requests);
  const Clock::time_point drainStart = Clock::now();
  releaseHeldWorkers();
  engine.deliver();
  const Clock::time_point drainEnd = Clock::now();
  const double count = static_cast<double>(plan.requests);
  printMetric("ns_per_cancel", secondsBetween(cancelStart, cancelEnd) * 1e9 / count);
  printMetric("ns_per_drained", secondsBetween(drainStart, drainEnd) * 1e9 / count);
  return sink.verify([held](uint64_t tag) { return tag >= held; });
}

// W4: one request at a time on an idle pool.
std::string latency(Engine& engine, Sink& sink, const RunPlan& plan) {
  const uint64_t warmUp = std::min<uint64_t>(100, plan.requests);
  uint64_t tag = 0;
  for (; tag < warmUp; ++tag) {
    engine.send(tag, Job::kPlain);
    sink.require(tag + 1, 0);
    engine.deliver();
  }
  std::vector<double> micros;
  micros.reserve(plan.requests);
  const double cpuStart = cpuSeconds();
  for (uint64_t i = 0; i < plan.requests; ++i, ++tag) {
    if (plan.gapMicros != 0) std::this_thread::sleep_for(std::chrono::microseconds(plan.gapMicros));
    const Clock::time_point start = Clock::now();
    engine.send(tag, Job::kPlain);
    sink.require(tag + 1, 0);
    engine.deliver();
    micros.push_back(secondsBetween(start, Clock::now()) * 1e6);
  }
  const double cpu = cpuSeconds() - cpuStart;
  std::sort(micros.begin(), micros.end());
  printMetric("p50_us", micros[micros.size() / 2]);
  printMetric("p99_us", micros[std::min(micros.size() - 1, micros.size() * 99 / 100)]);
  printMetric("cpu_us_per_request", cpu * 1e6 / static_cast<double>(plan.requests));
  return sink.verify(noneCanceled);
}

// Memory: the peak resident size with every worker held and `requests`
// requests waiting.
std::string memory(Engine& engine, Sink& sink, const RunPlan& plan) {
  const uint64_t held = static_cast<uint64_t>(plan.workers);
  for (uint64_t tag = 0; tag < held; ++tag) engine.send(tag, Job::kHold);
  waitForHeldWorkers(plan.workers);
  const long before = statusKiB("VmRSS");
  for (uint64_t i = 0; i < plan.requests; ++i) engine.send(held + i, Job::kPlain);
  const long peak = statusKiB("VmHWM");
  sink.require(held + plan.requests, 0);
  releaseHeldWorkers();
  engine.deliver();
  printMetric("peak_mib", static_cast<double>(peak) / 1024.0);
  printMetric("bytes_per_request",
              static_cast<double>(peak - before) * 1024.0 / static_cast<double>(plan.requests));
  return sink.verify(noneCanceled);
}

}  // namespace

std::string runMeasurement(const EngineInfo& info, const RunPlan& plan) {
  const bool withHeld = plan.measure == "W3" || plan.measure == "MEM";
  const uint64_t warmUp = plan.measure == "W4" ? std::min<uint64_t>(100, plan.requests) : 0;
  const uint64_t tags = plan.requests + warmUp + (withHeld ? plan.workers : 0);
  Sink sink(tags);
  std::unique_ptr<Engine> engine = info.make();
  engine->start(PoolShape{plan.workers, tags}, sink);
  std::string problems;
  if (plan.measure == "W1") {
    problems = throughput(*engine, sink, plan);
  } else if (plan.measure == "ALLOC") {
    problems = allocations(*engine, sink, plan);
  } else if (plan.measure == "W2") {
    problems = deliveryScaling(*engine, sink, plan);
  } else if (plan.measure == "W3") {
    problems = cancelWaiting(*engine, sink, plan);
  } else if (plan.measure == "W4") {
    problems = latency(*engine, sink, plan);
  } else if (plan.measure == "MEM") {
    problems = memory(*engine, sink, plan);
  } else {
    problems = "unknown measurement " + plan.measure;
  }
  engine->stop();
  return problems;
}

}  // namespace kepbench
