// kep-bench: kep against the thread pools a host would pick instead (libuv,
// Boost.Asio, oneTBB) and against a minimal hand-written floor.
//
// The parent process runs every measurement of every implementation in a
// fresh child process (this program again, with --child), interleaved: for
// each round, for each measurement, kep, then each peer, then the floor. It
// collects the children's numbers and prints one table of medians, min-max
// and the ratio of kep to each of the others. A child verifies its results
// and exits non-zero when any is missing, wrong or handled twice; the parent
// then reports the failure and exits non-zero too.
//
//   kep-bench [--runs N] [--smoke] [--only W1,W1b,W2,W3,W4,MEM,ALLOC]
//             [--requests N] [--impls kep,libuv,asio,tbb,floor,floor-obj] [--help]
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "bench.h"

namespace kepbench {

namespace {

// Picks engines and workloads from the command line, then runs in one of two roles told apart by a
// leading --child. runChild makes one measurement and prints "metric" and "problem" lines;
// runParent builds the configs, calls runChildProcess for each round, config and engine, and turns
// the parsed lines into the table. Rows find their numbers by metric name, so the names in
// buildConfigs must match what a child prints or what splitHostPart derives. Engine order matters
// too: kep must stay first for the ratio columns, and results are indexed by position in the
// engine list.
std::vector<EngineInfo> allEngines() {
  std::vector<EngineInfo> engines;
  engines.push_back(kepEngine());
#ifdef KEP_BENCH_WITH_LIBUV
  engines.push_back(libuvEngine());
#endif
  engines.push_back(asioEngine());
#ifdef KEP_BENCH_WITH_TBB
  engines.push_back(tbbEngine());
#endif
  engines.push_back(floorEngine());
  engines.push_back(floorObjectsEngine());
  return engines;
}

// allEngines and those that run only when --impls names them.
std::vector<EngineInfo> knownEngines() {
  // Appended at the end, so that kep keeps the first place, which runParent tests before it prints
  // any ratio.
  std::vector<EngineInfo> engines = allEngines();
  engines.push_back(kepStatisticsEngine());
  return engines;
}

// The peers this build lacks, for the notes under the table.
std::vector<std::string> missingPeers() {
  // Boost.Asio has no entry because allEngines adds it without a build switch. Each #ifndef here
  // must mirror the #ifdef there, or a peer would be listed both as run and as not built in.
  std::vector<std::string> missing;
#ifndef KEP_BENCH_WITH_LIBUV
  missing.push_back("libuv (install libuv1-dev and reconfigure)");
#endif
#ifndef KEP_BENCH_WITH_TBB
  missing.push_back("tbb (install libtbb-dev and reconfigure)");
#endif
  return missing;
}

std::string upper(std::string text) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream stream(text);
  std::string item;
  while (std::getline(stream, item, ',')) {
    // Empty items are dropped: "W1,,W2," gives W1 and W2.
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

void printUsage(FILE* stream) {
  fprintf(stream,
          "usage: kep-bench [--runs N] [--smoke] [--only W1,W1b,W2,W3,W4,MEM,ALLOC]\n"
          "                 [--requests N] [--impls kep,kep-stats,libuv,asio,tbb,floor,floor-obj]\n"
          "Benchmark of kep against libuv, Boost.Asio, oneTBB and a hand-written floor:\n"
          "every workload run for every implementation, interleaved, each run in a fresh\n"
          "process, then one table of medians.\n"
          "  --runs N      runs of each implementation per workload (default 5)\n"
          "  --smoke       one run of each with tiny sizes\n"
          "  --only LIST   only these workloads\n"
          "  --requests N  requests of W1, W1b, MEM and ALLOC (default 1000000)\n"
          "  --impls LIST  only these implementations; kep-stats (kep with statistics\n"
          "                on) runs only when named\n"
          "  --help        this text\n");
}

// Bad command lines end here: the problem and the usage on standard error,
// exit status 2.
[[noreturn]] void usage(const char* problem) {
  fprintf(stderr, "kep-bench: %s\n", problem);
  printUsage(stderr);
  exit(2);
}

uint64_t parseCount(const char* text, const char* option) {
  char* end = nullptr;
  // strtoull reports overflow only through errno and leaves it alone on success, so an old value
  // must be cleared first.
  errno = 0;
  const unsigned long long value = strtoull(text, &end, 10);
  // Refuses overflow, text without digits, trailing characters ("5x") and zero. Every count that
  // comes back is therefore at least 1, and an option whose value would be zero has to be left
  // out, as runChildProcess does with --gap-us.
  if (errno != 0 || end == text || *end != '\0' || value == 0) {
    usage((std::string("bad value for ") + option).c_str());
  }
  return value;
}

// ---------------------------------------------------------------- child side

int runChild(int argc, char** argv) {
  // argv[1] is --child and argv[2] the implementation; from argv[3] on come pairs of an option and
  // its value.
  if (argc < 3) usage("--child needs an implementation");
  const std::string impl = argv[2];
  RunPlan plan;
  // Holds only for a child started by hand without --timeout; the parent passes its own limit each
  // time.
  unsigned timeout = 300;
  for (int i = 3; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) usage("option without a value");
    // Steps over the value, so the loop's own ++i lands on the next option. The check before it
    // keeps this index below argc.
    const char* value = argv[++i];
    if (option == "--measure") {
      plan.measure = value;
    } else if (option == "--workers") {
      plan.workers = static_cast<int>(parseCount(value, "--workers"));
    } else if (option == "--senders") {
      plan.senders = static_cast<int>(parseCount(value, "--senders"));
    } else if (option == "--requests") {
      plan.requests = parseCount(value, "--requests");
    } else if (option == "--gap-us") {
      plan.gapMicros = parseCount(value, "--gap-us");
    } else if (option == "--timeout") {
      timeout = static_cast<unsigned>(parseCount(value, "--timeout"));
    } else {
      usage("unknown child option");
    }
  }
  // A run that hangs (a lost wake-up, a result that never comes) ends here
  // and the parent reports it, instead of stalling the whole benchmark.
  alarm(timeout);
  // Searches knownEngines rather than allEngines, so that kep-stats can be run as well.
  for (const EngineInfo& engine : knownEngines()) {
    if (impl != engine.name) continue;
    // Engines throw when their library refuses a call, as the kep engine does when Kep::startup
    // answers false. Caught here, the reason reaches the parent as a problem line; uncaught, it
    // would end the process by a signal and the parent could name only that signal.
    try {
      const std::string problems = runMeasurement(engine, plan);
      if (!problems.empty()) {
        // Sink::verify starts each part of its text with a space, which is skipped here. For text
        // made only of spaces find_first_not_of answers npos, and min brings that down to the
        // length, so the pointer lands on the terminating zero and not outside the string.
        const size_t first = std::min(problems.find_first_not_of(' '), problems.size());
        printf("problem %s\n", problems.c_str() + first);
        return 1;
      }
      return 0;
    } catch (const std::exception& error) {
      printf("problem exception: %s\n", error.what());
      return 1;
    }
  }
  printf("problem unknown implementation %s\n", impl.c_str());
  return 1;
}

// --------------------------------------------------------------- parent side

struct Options {
  // Used only without --smoke, which makes it a single run.
  int runs = 5;
  bool smoke = false;
  std::set<std::string> only;  // upper case; empty means all
  uint64_t requests = 1000000;
  // Empty means allEngines. Otherwise it only selects: the engines still run in the order of
  // knownEngines.
  std::vector<std::string> impls;
};

// One line of the table. metric is the key looked up in each run's metrics; higherIsBetter only
// picks the "hi" or "lo" mark after the unit; kepOnly rows show "-" for the other engines and get
// no ratio.
struct Row {
  std::string label;
  std::string metric;
  std::string unit;
  bool higherIsBetter;
  bool kepOnly;
};

// One child run per engine and round, which can fill several rows. Several configs may share a
// workload name, and --only then picks them together, as with the two W4 configs.
struct Config {
  std::string workload;  // as --only names it, upper case
  std::string title;     // for the progress lines
  RunPlan plan;
  std::vector<Row> rows;
};

std::vector<Config> buildConfigs(const Options& options) {
  // --smoke wins over --requests. Otherwise W3 and W4 follow the request count only up to a cap:
  // with the default 1000000 requests, W3 cancels 10000 and W4 makes 20000 round trips, while
  // --requests 500 gives 500 for both.
  const uint64_t requests = options.smoke ? 2000 : options.requests;
  const uint64_t cancels = options.smoke ? 200 : std::min<uint64_t>(10000, requests);
  const uint64_t roundTrips = options.smoke ? 200 : std::min<uint64_t>(20000, requests);
  // Never below smallestQueue, so W2 keeps at least one row even with --requests 10.
  const uint64_t largestQueue = options.smoke ? 1000 : std::max<uint64_t>(1000, requests);
  const uint64_t smallestQueue = options.smoke ? 100 : 1000;
  auto plan = [](const char* measure, int workers, int senders, uint64_t count) {
    RunPlan s;
    s.measure = measure;
    s.workers = workers;
    s.senders = senders;
    s.requests = count;
    return s;
  };
  const std::string n = std::to_string(requests);
  std::vector<Config> configs;
  for (int senders : {1, 4}) {
    for (int workers : {1, 4}) {
      // W1 and W1b run the same "W1" measure and differ only in the number of senders. The name is
      // "W1B" because main turns the names given to --only into upper case before they are
      // compared.
      const std::string name = senders == 1 ? "W1" : "W1B";
      const std::string label =
          std::string(senders == 1 ? "W1  " : "W1b ") + std::to_string(senders) +
          (senders == 1 ? " sender,  " : " senders, ") + "pool " + std::to_string(workers);
      const std::string cpuLabel = std::string(senders == 1 ? "W1 " : "W1b") + "   CPU per request";
      configs.push_back(Config{name,
                               label,
                               plan("W1", workers, senders, requests),
                               {Row{label, "requests_per_second", "req/s", true, false},
                                Row{cpuLabel, "cpu_us_per_request", "us", false, false}}});
    }
  }
  // Grows tenfold up to the limit: 1000000 requests give 1000, 10000, 100000 and 1000000, while
  // 50000 give only 1000 and 10000, since the next step would pass the limit. A smoke run gives
  // 100 and 1000.
  for (uint64_t queued = smallestQueue; queued <= largestQueue; queued *= 10) {
    const std::string label = "W2  drain " + std::to_string(queued) + " queued";
    configs.push_back(Config{"W2",
                             label,
                             plan("W2", 4, 1, queued),
                             {Row{label, "ns_per_result", "ns/result", false, false}}});
  }
  {
    const std::string c = std::to_string(cancels);
    configs.push_back(Config{
        "W3",
        "W3  cancel " + c + " waiting, pool 4",
        plan("W3", 4, 1, cancels),
        {Row{"W3  cancel 1 of " + c + " waiting", "ns_per_cancel", "ns/cancel", false, false},
         Row{"W3  drain canceled", "ns_per_drained", "ns/request", false, false}}});
  }
  configs.push_back(Config{"W4",
                           "W4  one at a time, pool 4",
                           plan("W4", 4, 1, roundTrips),
                           {Row{"W4  latency p50, pool 4", "p50_us", "us", false, false},
                            Row{"W4  latency p99", "p99_us", "us", false, false},
                            Row{"W4  CPU per request", "cpu_us_per_request", "us", false, false}}});
  {
    // Far fewer round trips than the config above, because each one also waits out the gap: 2000
    // gaps of 500 us already add a second to every run.
    RunPlan asleep = plan("W4", 4, 1, options.smoke ? 50 : std::min<uint64_t>(2000, requests));
    asleep.gapMicros = 500;
    configs.push_back(
        Config{"W4",
               "W4  asleep, 500 us apart, pool 4",
               asleep,
               {Row{"W4  asleep (500 us apart): p50", "p50_us", "us", false, false},
                Row{"W4  asleep: p99", "p99_us", "us", false, false},
                Row{"W4  asleep: CPU per request", "cpu_us_per_request", "us", false, false}}});
  }
  configs.push_back(
      Config{"MEM",
             "MEM " + n + " waiting, pool 4",
             plan("MEM", 4, 1, requests),
             {Row{"MEM peak RSS, " + n + " waiting", "peak_mib", "MiB", false, false},
              Row{"MEM per waiting request", "bytes_per_request", "B", false, false}}});
  // The "engine_" metrics are not printed by the child; splitHostPart derives them in the parent
  // from the total and the "host_" value.
  configs.push_back(Config{
      "ALLOC",
      "ALLOC W1 pool 1",
      plan("ALLOC", 1, 1, requests),
      {Row{"ALLOC per round trip (W1 pool 1)", "allocations_per_request", "allocs", false, false},
       Row{"ALLOC   of which the host's", "host_allocations_per_request", "allocs", false, true},
       Row{"ALLOC   of which kep's own", "engine_allocations_per_request", "allocs", false, true},
       Row{"ALLOC bytes per round trip", "allocated_bytes_per_request", "B", false, false},
       Row{"ALLOC   of which the host's", "host_allocated_bytes_per_request", "B", false, true},
       Row{"ALLOC   of which kep's own", "engine_allocated_bytes_per_request", "B", false, true}}});
  std::vector<Config> chosen;
  // Filters in the order built above, so the table keeps that order however --only lists the
  // names.
  for (const Config& config : configs) {
    if (options.only.empty() || options.only.count(config.workload) != 0) chosen.push_back(config);
  }
  return chosen;
}

// What the parent learned from one child. metrics may hold numbers even when problem is set;
// runParent then drops them, so that no unverified run enters a median.
struct ChildOutcome {
  std::map<std::string, double> metrics;
  std::string problem;  // empty when the run verified
};

// From a child's total and host part of `metric`, the engine's part.
void splitHostPart(std::map<std::string, double>& metrics, const std::string& metric) {
  const auto total = metrics.find(metric);
  const auto host = metrics.find("host_" + metric);
  // Without both numbers no engine part is stored, and its row then finds no value. With 5
  // allocations in total and 3 by the host, the engine's part is 2.
  if (total != metrics.end() && host != metrics.end()) {
    metrics["engine_" + metric] = total->second - host->second;
  }
}

ChildOutcome runChildProcess(const std::string& self, const std::string& impl, const RunPlan& plan,
                             unsigned timeout) {
  std::vector<std::string> args = {self,
                                   "--child",
                                   impl,
                                   "--measure",
                                   plan.measure,
                                   "--workers",
                                   std::to_string(plan.workers),
                                   "--senders",
                                   std::to_string(plan.senders),
                                   "--requests",
                                   std::to_string(plan.requests),
                                   "--timeout",
                                   std::to_string(timeout)};
  // Left out when zero, since the child's parseCount refuses 0; RunPlan starts with no gap anyway.
  if (plan.gapMicros != 0) {
    args.push_back("--gap-us");
    args.push_back(std::to_string(plan.gapMicros));
  }
  ChildOutcome outcome;
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) {
    outcome.problem = "pipe failed";
    return outcome;
  }
  // Pending text goes out before the fork, so that the child does not start with a second copy of
  // it in its buffers.
  fflush(stdout);
  fflush(stderr);
  const pid_t child = fork();
  if (child < 0) {
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    outcome.problem = "fork failed";
    return outcome;
  }
  if (child == 0) {
    // Only standard output goes into the pipe. Standard error stays shared with the parent, so a
    // usage message from a child appears directly on the terminal.
    dup2(pipeEnds[1], STDOUT_FILENO);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    // Allocating between fork and exec relies on the parent having no other thread that could hold
    // the allocator's lock at the fork; nothing in the parent starts one.
    std::vector<char*> argv;
    // execv wants non-const pointers but does not write to the strings. The pointers lead into
    // args, which must not change from here on.
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // Starts the running executable itself, whatever the current directory or PATH; the first
    // argument is then only a name to show.
    execv("/proc/self/exe", argv.data());
    // Reached only when execv failed. _exit skips the exit handlers and stdio buffers inherited
    // from the parent, and the status turns up there as "exited with status 127".
    _exit(127);
  }
  // The parent must give up its own write end: read reports the end of the output only once every
  // copy of that end is closed, so the loop below would otherwise never finish.
  close(pipeEnds[1]);
  std::string output;
  char buffer[4096];
  // Reads to the end before waiting for the child. The other way round, a child that filled the
  // pipe would block in its write while the parent blocked in waitpid.
  for (;;) {
    const ssize_t got = read(pipeEnds[0], buffer, sizeof buffer);
    if (got > 0) {
      output.append(buffer, static_cast<size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(pipeEnds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  std::stringstream lines(output);
  std::string line;
  std::string problems;
  // Lines that start with any other word are ignored, and a metric printed twice keeps its last
  // value.
  while (std::getline(lines, line)) {
    std::stringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "metric") {
      std::string name;
      double value = 0;
      words >> name >> value;
      outcome.metrics[name] = value;
    } else if (kind == "problem") {
      // Cuts off "problem ", which is 8 characters long. Several problem lines are joined into one
      // text.
      problems += " " + line.substr(8);
    }
  }
  // A signal is looked at first, because an exit status means something only for a child that
  // exited. SIGALRM is told apart since it comes from the alarm that runChild sets, so it means
  // the time ran out.
  if (WIFSIGNALED(status)) {
    outcome.problem = WTERMSIG(status) == SIGALRM
                          ? "timed out after " + std::to_string(timeout) + " s"
                          : std::string("killed by signal ") + strsignal(WTERMSIG(status));
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // Without a problem line only the status is known, for instance 2 after a usage error in the
    // child.
    outcome.problem = problems.empty() ? "exited with status " + std::to_string(WEXITSTATUS(status))
                                       : "verification failed:" + problems;
  }
  splitHostPart(outcome.metrics, "allocations_per_request");
  splitHostPart(outcome.metrics, "allocated_bytes_per_request");
  return outcome;
}

// Three significant digits, with k, M or G for large values.
std::string formatValue(double value) {
  char text[32];
  const double magnitude = value < 0 ? -value : value;
  // 1234567 becomes "1.23M" and 12345 "12.3k". Values from 100 up to just below 10000 are printed
  // whole, so 9876 keeps all four digits, and 0.04567 becomes "0.0457".
  if (magnitude >= 1e9) {
    snprintf(text, sizeof text, "%.3gG", value / 1e9);
  } else if (magnitude >= 1e6) {
    snprintf(text, sizeof text, "%.3gM", value / 1e6);
  } else if (magnitude >= 1e4) {
    snprintf(text, sizeof text, "%.3gk", value / 1e3);
  } else if (magnitude >= 100 || magnitude == 0) {
    snprintf(text, sizeof text, "%.0f", value);
  } else {
    snprintf(text, sizeof text, "%.3g", value);
  }
  return text;
}

double median(std::vector<double> values) {
  // Sorts its own copy, so the caller's order stays. There must be at least one value: with none,
  // middle - 1 would wrap around. 3, 1, 2 give 2, and 4, 1, 3, 2 give 2.5, the mean of the middle
  // two.
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string pad(const std::string& text, size_t width) {
  // Longer text is returned whole, not cut, and shifts the rest of its line. The comparison also
  // keeps the unsigned subtraction from wrapping.
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string padLeft(const std::string& text, size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// The cores this process may run on: fewer than the machine's under taskset
// or a container's CPU set, which the children inherit.
int usableCores() {
  cpu_set_t cores;
  // The call fails when the kernel's CPU mask is larger than cpu_set_t; the count of hardware
  // threads then stands in, and that may be 0 when it is unknown.
  if (sched_getaffinity(0, sizeof cores, &cores) == 0) return CPU_COUNT(&cores);
  return static_cast<int>(std::thread::hardware_concurrency());
}

using RunResults = std::vector<std::vector<std::vector<std::map<std::string, double> > > >;

// kep itself, with or without statistics.
bool isKep(const EngineInfo& engine) { return std::string(engine.name).compare(0, 3, "kep") == 0; }

bool isPeer(const EngineInfo& engine) {
  // Compares prefixes, so floor-obj counts as a floor just as kep-stats counts as kep. A new
  // engine whose name starts with either word would be left out of the peers line.
  return !isKep(engine) && std::string(engine.name).compare(0, 5, "floor") != 0;
}

// Which peers this table holds: those that ran (at least one run verified),
// those that were chosen but never got through, and those not built in.
std::string peersLine(const std::vector<EngineInfo>& engines, const RunResults& results) {
  std::vector<std::string> ran;
  std::vector<std::string> failed;
  for (size_t e = 0; e < engines.size(); ++e) {
    if (!isPeer(engines[e])) continue;
    bool any = false;
    // e indexes both lists, so results must have been filled with this same engine vector. One
    // verified run in any config is enough to count as having run.
    for (const auto& config : results) any = any || !config[e].empty();
    (any ? ran : failed).push_back(engines[e].name);
  }
  auto join = [](const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text.empty() ? std::string("none") : text;
  };
  std::string line = "Peers that ran: " + join(ran);
  if (!failed.empty()) line += "; chosen but every run failed: " + join(failed);
  line += "; not built in: " + join(missingPeers());
  return line;
}

int runParent(const Options& options) {
  std::vector<EngineInfo> engines;
  for (const EngineInfo& engine : options.impls.empty() ? allEngines() : knownEngines()) {
    // Walks the known engines and not the user's list: "--impls floor,kep" still puts kep first,
    // and a name given twice runs once.
    if (options.impls.empty() ||
        std::find(options.impls.begin(), options.impls.end(), engine.name) != options.impls.end()) {
      engines.push_back(engine);
    }
  }
  // The selection above passes over names it does not find, so a misspelled one or a peer missing
  // from this build is caught here, before any child starts.
  for (const std::string& wanted : options.impls) {
    bool known = false;
    for (const EngineInfo& engine : knownEngines()) known = known || wanted == engine.name;
    if (!known) usage(("--impls: " + wanted + " is not built in").c_str());
  }
  const std::vector<Config> configs = buildConfigs(options);
  if (configs.empty()) usage("--only picks no workload");
  const int runs = options.smoke ? 1 : options.runs;
  // Seconds for a single child, not for the whole benchmark.
  const unsigned timeout = options.smoke ? 30 : 600;

  // results[config][engine] holds one metrics map per successful run.
  RunResults results(configs.size(),
                     std::vector<std::vector<std::map<std::string, double> > >(engines.size()));
  std::vector<std::string> failures;
  // The round is the outermost loop, so a spell of other load on the machine falls on neighbouring
  // runs of several engines instead of on all the runs of one.
  for (int round = 0; round < runs; ++round) {
    for (size_t c = 0; c < configs.size(); ++c) {
      fprintf(stderr, "kep-bench: run %d/%d: %s\n", round + 1, runs, configs[c].title.c_str());
      for (size_t e = 0; e < engines.size(); ++e) {
        const ChildOutcome outcome =
            runChildProcess("kep-bench", engines[e].name, configs[c].plan, timeout);
        if (outcome.problem.empty()) {
          // Only verified runs are stored, so a list shorter than runs tells the table that some
          // failed. A failure does not stop the benchmark; the other runs go on.
          results[c][e].push_back(outcome.metrics);
        } else {
          failures.push_back(std::string(engines[e].name) + ", " + configs[c].title + ", run " +
                             std::to_string(round + 1) + ": " + outcome.problem);
          fprintf(stderr, "kep-bench: FAILED %s\n", failures.back().c_str());
        }
      }
    }
  }

  // The table.
  const size_t labelWidth = 36;
  const size_t unitWidth = 14;
  const size_t cellWidth = 23;
  const size_t ratioWidth = 15;
  // The ratios divide by engines[0], so they are printed only when that is plain kep. With
  // kep-stats but no kep, the columns are left out of both header and rows.
  const bool haveKep = !engines.empty() && std::string(engines[0].name) == "kep";
  std::string header = pad("workload", labelWidth) + pad("unit", unitWidth);
  for (const EngineInfo& engine : engines) header += pad(engine.name, cellWidth);
  if (haveKep) {
    for (size_t e = 1; e < engines.size(); ++e) {
      header += padLeft(std::string("kep/") + engines[e].name, ratioWidth);
    }
  }
  printf(
      "\nkep-bench: %d run%s of each implementation, interleaved, each in a fresh process; "
      "%d cores; median (min-max, left out when all runs agree)\n\n",
      runs, runs == 1 ? "" : "s", usableCores());
  printf("%s\n\n", peersLine(engines, results).c_str());
  printf("%s\n%s\n", header.c_str(), std::string(header.size(), '-').c_str());
  for (size_t c = 0; c < configs.size(); ++c) {
    for (const Row& row : configs[c].rows) {
      std::string line = pad(row.label, labelWidth) +
                         pad(row.unit + (row.higherIsBetter ? " hi" : " lo"), unitWidth);
      // -1 marks an engine without a median here; the ratio code below asks for positive values
      // and so prints "-" for it.
      std::vector<double> medians(engines.size(), -1);
      for (size_t e = 0; e < engines.size(); ++e) {
        std::vector<double> values;
        for (const std::map<std::string, double>& metrics : results[c][e]) {
          const auto found = metrics.find(row.metric);
          if (found != metrics.end()) values.push_back(found->second);
        }
        std::string cell;
        // The order of these cases matters: a row that does not apply, or an allocation count that
        // cannot see the engine's allocator, must be sorted out before missing values are reported
        // as FAILED.
        if (row.kepOnly && !isKep(engines[e])) {
          cell = "-";
        } else if (configs[c].workload == "ALLOC" && !engines[e].allocationsCounted) {
          cell = "n/a (own allocator)";
        } else if (values.empty()) {
          cell = "FAILED";
        } else {
          medians[e] = median(values);
          cell = formatValue(medians[e]);
          const std::string low = formatValue(*std::min_element(values.begin(), values.end()));
          const std::string high = formatValue(*std::max_element(values.begin(), values.end()));
          // Compares the printed forms, not the numbers: 1.231 and 1.234 million both read
          // "1.23M", so no range is shown.
          if (low != high) cell += " (" + low + "-" + high + ")";
          if (static_cast<int>(values.size()) < runs) cell += " !";
        }
        line += pad(cell, cellWidth);
      }
      if (haveKep) {
        for (size_t e = 1; e < engines.size(); ++e) {
          std::string ratio = "-";
          // A kep median of 2 against 4 gives "0.50x". Two zeros give "=", as there is nothing to
          // divide, and a zero on one side only leaves "-".
          if (!row.kepOnly && medians[0] > 0 && medians[e] > 0) {
            char text[32];
            snprintf(text, sizeof text, "%.2fx", medians[0] / medians[e]);
            ratio = text;
          } else if (!row.kepOnly && medians[0] == 0 && medians[e] == 0) {
            ratio = "=";
          }
          line += padLeft(ratio, ratioWidth);
        }
      }
      printf("%s\n", line.c_str());
    }
  }
  printf("\n");
  printf(
      "hi: higher is better, lo: lower is better. kep/X is kep's median over X's: above 1 kep\n"
      "is higher (ahead on hi rows, behind on lo rows). \"!\": some runs failed (see below).\n");
  printf(
      "Every request: trivial work, one result, handled on one delivering thread woken by a\n"
      "notification. W1: 1 or 4 sending threads, requests/s from the first send to the last\n"
      "result handled, and the process's CPU time (user+sys) per request over that span.\n"
      "W2: results queued with no delivery running, then drained. W3: every\n"
      "worker held busy, requests canceled in the order sent, then the held ones released and\n"
      "everything drained. W4: send to result handled; CPU is the process's user+sys time;\n"
      "\"asleep\": 500 us between a result and the next send, so the workers are asleep.\n"
      "MEM: VmHWM of a fresh process with every worker held and the requests waiting; per\n"
      "request = (VmHWM - VmRSS before sending) / requests. ALLOC: allocations through the\n"
      "program's operator new from the first send to the last result, per request, and the\n"
      "bytes they asked for; the host's part is kep's request, receiver and result objects.\n\n");
  printf("Implementations:\n");
  for (const EngineInfo& engine : engines) {
    printf("  %-9s %s\n            cancel: %s\n", engine.name, engine.version().c_str(),
           engine.cancelHow);
  }
  printf(
      "Notes:\n"
      "  libuv accepts work only on its loop thread (the delivering thread): in W1 and W1b the\n"
      "        sending threads hand requests to the loop through a mutex-guarded list and\n"
      "        uv_async_send, and the loop calls uv_queue_work; W2, W3, W4 and MEM send on the\n"
      "        loop thread directly. Its pool size is set per process (UV_THREADPOOL_SIZE).\n"
      "  tbb    allocates its tasks with its own allocator (tbbmalloc), not operator new, so the\n"
      "        allocation count cannot see them. libuv's pool allocates nothing per request: its\n"
      "        count is the host's uv_work_t holder.\n");
  for (const std::string& missing : missingPeers()) {
    printf("  not built in: %s\n", missing.c_str());
  }
  // The table is printed all the same, but a single failed run is enough for exit status 1.
  if (!failures.empty()) {
    printf("\nFAILED runs:\n");
    for (const std::string& failure : failures) printf("  %s\n", failure.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

}  // namespace kepbench

int main(int argc, char** argv) {
  using namespace kepbench;
  // Must come before the option loop, which does not know --child and would end in usage.
  if (argc > 1 && strcmp(argv[1], "--child") == 0) return runChild(argc, argv);
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    // Captures i by reference, so taking a value also moves the loop past it. Call it once per
    // option that has a value, and not for the others.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage((option + " needs a value").c_str());
      return argv[++i];
    };
    if (option == "--smoke") {
      options.smoke = true;
    } else if (option == "--runs") {
      options.runs = static_cast<int>(parseCount(value(), "--runs"));
    } else if (option == "--requests") {
      options.requests = parseCount(value(), "--requests");
    } else if (option == "--only") {
      for (const std::string& name : splitList(value())) {
        const std::string workload = upper(name);
        // Upper case, to match both the result of upper and the workload names in buildConfigs; a
        // new workload has to be added in both places.
        static const std::set<std::string> known = {"W1", "W1B", "W2", "W3", "W4", "MEM", "ALLOC"};
        if (known.count(workload) == 0) usage(("--only: unknown workload " + name).c_str());
        options.only.insert(workload);
      }
    } else if (option == "--impls") {
      options.impls = splitList(value());
    } else if (option == "--help" || option == "-h") {
      printUsage(stdout);
      // Ends at once: options after --help are not looked at, while a bad one before it has
      // already exited with status 2.
      return 0;
    } else {
      usage(("unknown option " + option).c_str());
    }
  }
  return runParent(options);
}
