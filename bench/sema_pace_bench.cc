// What a semaphore's waiter spends when units come at a steady pace: its CPU
// time per unit and the time from a raise to the take, for paces around the
// longest spin (which the waiter should spin for) and beyond it (which it
// should wait for asleep, spinning no more than it must). Built on the
// library's internal semaphore; one process runs every pace, interleaved over
// the runs, so that a figure holds against the others of the same run.
//
//   sema_pace_bench [--runs N] [--units N] [--waiters N] [PACE_US ...]
//
// The raiser busy-waits to each unit's instant, so the pace is exact; its own
// CPU time is not counted.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "threads/sema.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double cpuMicrosPerUnit;
  double latencyP50;
  double latencyP99;
};

double threadCpuMicros() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

double percentile(std::vector<double> values, int percent) {
  std::sort(values.begin(), values.end());
  return values[values.size() * percent / 100];
}

Figures runPace(int paceMicros, int units, int waiters) {
  Threads::Sema sema(nullptr, 0xFFFFFFFF);
  std::vector<Clock::time_point> raised(units);
  std::vector<double> latency(units);
  std::vector<double> cpu(waiters);
  std::atomic<int> taken(0);
  std::vector<std::thread> threads;
  for (int w = 0; w < waiters; ++w) {
    threads.emplace_back([&, w] {
      const double start = threadCpuMicros();
      for (;;) {
        sema.Decrement(nullptr, Threads::kInfinite);
        const int unit = taken.fetch_add(1);
        if (unit >= units) break;
        latency[unit] =
            std::chrono::duration<double, std::micro>(Clock::now() - raised[unit]).count();
      }
      cpu[w] = threadCpuMicros() - start;
    });
  }
  // The waiters first go to sleep, as an idle pool's workers are.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const Clock::time_point first = Clock::now();
  for (int unit = 0; unit < units; ++unit) {
    const Clock::time_point due = first + std::chrono::microseconds(int64_t(paceMicros) * unit);
    while (Clock::now() < due) {
    }
    raised[unit] = Clock::now();
    sema.Increment(nullptr, 1);
  }
  // One unit more for each waiter, to end it.
  sema.Increment(nullptr, static_cast<unsigned long>(waiters));
  for (std::thread& thread : threads) thread.join();
  double cpuTotal = 0;
  for (double c : cpu) cpuTotal += c;
  return Figures{cpuTotal / units, percentile(latency, 50), percentile(latency, 99)};
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  int units = 20000;
  int waiters = 1;
  std::vector<int> paces;
  for (int i = 1; i < argc; ++i) {
    const bool hasValue = i + 1 < argc;
    if (strcmp(argv[i], "--runs") == 0 && hasValue) {
      runs = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--units") == 0 && hasValue) {
      units = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--waiters") == 0 && hasValue) {
      waiters = atoi(argv[++i]);
    } else if (atoi(argv[i]) > 0) {
      paces.push_back(atoi(argv[i]));
    } else {
      fprintf(stderr, "usage: %s [--runs N] [--units N] [--waiters N] [PACE_US ...]\n", argv[0]);
      return 2;
    }
  }
  if (runs < 1 || units < 100 || waiters < 1) {
    fprintf(stderr, "runs, waiters must be at least 1 and units at least 100\n");
    return 2;
  }
  if (paces.empty()) paces = {5, 8, 10, 20, 40, 500};
  std::vector<std::vector<Figures>> figures(paces.size());
  for (int run = 0; run < runs; ++run) {
    for (size_t p = 0; p < paces.size(); ++p)
      figures[p].push_back(runPace(paces[p], units, waiters));
  }
  printf("pace us  waiter CPU us/unit (median of %d)  raise-to-take p50  p99 us\n", runs);
  for (size_t p = 0; p < paces.size(); ++p) {
    std::vector<double> cpu, p50, p99;
    for (const Figures& f : figures[p]) {
      cpu.push_back(f.cpuMicrosPerUnit);
      p50.push_back(f.latencyP50);
      p99.push_back(f.latencyP99);
    }
    printf("%7d  %30.2f  %17.1f  %5.1f\n", paces[p], percentile(cpu, 50), percentile(p50, 50),
           percentile(p99, 50));
  }
  return 0;
}
