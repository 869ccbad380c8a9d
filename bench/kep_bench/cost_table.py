#!/usr/bin/env python3
"""What one round trip costs, kep against the floor, as a Markdown table.

For each implementation and pool size it runs kep-bench's W1 measurement
(one sending thread) in child processes and reports per round trip:

- instructions, from callgrind, with the allocator's share (malloc, free,
  operator new and delete, inclusive) and what is left without it;
- lock acquisitions: calls of pthread_mutex_lock/trylock (std::mutex, and the
  re-lock inside a condition variable wait) and of kep's out-of-line lock
  path, not counting one made from within another; glibc's internal malloc
  locks are not counted. kep takes a free mutex inline, with no call to count,
  so with --lock-bench kep's locks are counted in a second build that checks
  the lock order, where every lock that does not re-enter takes the
  out-of-line path; its other figures come from the build measured;
- atomic read-modify-writes: lock-prefixed instructions and xchg with memory,
  counted per executed instruction from callgrind, found with objdump;
- futex calls and context switches, from perf stat;
- allocations and bytes asked for, the host's and the engine's apart, from
  kep-bench's own ALLOC count.

Callgrind runs the threads one at a time, so its counts are path lengths and
do not move with the load on the machine. To take start-up and shut-down out,
each callgrind figure is the difference of two runs of different lengths,
divided by the difference of their request counts. perf figures are the
median of three runs of --requests round trips each.

usage: cost_table.py KEP_BENCH [--lock-bench KEP_BENCH] [--impls kep,floor]
                     [--pools 1,4] [--requests N] [--detail]
--detail also prints, per implementation and pool, the functions that execute
the atomic read-modify-writes and the lock acquisitions.
"""

import argparse
import collections
import os
import re
import statistics
import subprocess
import sys
import tempfile

ALLOCATOR = re.compile(
    r"^(operator new|operator delete|malloc|free|cfree|calloc|realloc|aligned_alloc|"
    r"posix_memalign|memalign|_int_malloc|_int_free|_int_memalign|malloc_consolidate|"
    r"tcache_|sysmalloc|kepbench::\(anonymous namespace\)::allocate)")
LOCK = re.compile(r"^(pthread_mutex_lock|pthread_mutex_trylock|__pthread_mutex_cond_lock|"
                  r"___pthread_mutex_lock|Threads::Mutex::Lock\(|Threads::Mutex::LockSlow\(|"
                  r"Threads::MutexTenure::MutexTenure\()")
OBJDUMP_LINE = re.compile(r"^\s*([0-9a-f]+):\s+(.*)$")


def run(command, env=None):
    return subprocess.run(command, check=True, capture_output=True, text=True, env=env)


def child_command(bench, impl, measure, workers, requests):
    return [bench, "--child", impl, "--measure", measure, "--workers", str(workers),
            "--senders", "1", "--requests", str(requests), "--timeout", "3000"]


def pool_env(workers):
    env = dict(os.environ)
    env["UV_THREADPOOL_SIZE"] = str(workers)
    return env


_atomic_addresses = {}


def atomic_addresses(path):
    """Addresses of the atomic read-modify-write instructions of one object."""
    if path not in _atomic_addresses:
        found = set()
        if os.path.isfile(path):
            dump = subprocess.run(["objdump", "-d", "--no-show-raw-insn", path],
                                  capture_output=True, text=True).stdout
            for line in dump.splitlines():
                match = OBJDUMP_LINE.match(line)
                if not match:
                    continue
                text = match.group(2)
                if text.startswith("lock ") or (text.startswith("xchg") and "(" in text):
                    found.add(int(match.group(1), 16))
        _atomic_addresses[path] = found
    return _atomic_addresses[path]


class Profile:
    """The counts of one callgrind run."""

    def __init__(self):
        self.total = 0
        self.allocator = 0
        self.locks = 0
        self.atomics = 0
        self.atomics_by_function = collections.Counter()
        self.locks_by_caller = collections.Counter()


def parse_callgrind(path):
    """Reads a callgrind file written with --dump-instr=yes --compress-pos=no
    --compress-strings=no."""
    profile = Profile()
    ob = fn = ""
    atomics = set()
    called = None  # (cfn name) while the line after calls= is due
    with open(path) as data:
        for line in data:
            if line.startswith("ob="):
                ob = line[3:].strip()
                atomics = atomic_addresses(ob)
            elif line.startswith("fn="):
                fn = line[3:].strip()
            elif line.startswith("cfn="):
                cfn = line[4:].strip()
            elif line.startswith("calls="):
                count = int(line.split()[0][6:])
                called = cfn
                if LOCK.match(cfn) and not LOCK.match(fn):
                    profile.locks += count
                    profile.locks_by_caller[fn] += count
            elif line[:2] == "0x":
                fields = line.split()
                cost = int(fields[2]) if len(fields) > 2 else 0
                if called is not None:
                    # The inclusive cost of the call just named.
                    if ALLOCATOR.match(called) and not ALLOCATOR.match(fn):
                        profile.allocator += cost
                    called = None
                    continue
                profile.total += cost
                if int(fields[0], 16) in atomics:
                    profile.atomics += cost
                    profile.atomics_by_function[fn] += cost
    return profile


def callgrind(bench, impl, workers, requests, directory, tag="run"):
    out = os.path.join(directory, "%s-%s-%d-%d.out" % (tag, impl, workers, requests))
    run(["valgrind", "--tool=callgrind", "--dump-instr=yes", "--compress-pos=no",
         "--compress-strings=no", "--callgrind-out-file=" + out] +
        child_command(bench, impl, "W1", workers, requests), env=pool_env(workers))
    return parse_callgrind(out)


def perf_counts(bench, impl, workers, requests):
    """Median futex calls and context switches per request over three runs."""
    futex, switches = [], []
    for _ in range(3):
        result = run(["perf", "stat", "-x,", "-e", "syscalls:sys_enter_futex,context-switches"] +
                     child_command(bench, impl, "W1", workers, requests), env=pool_env(workers))
        counts = {}
        for line in result.stderr.splitlines():
            fields = line.split(",")
            if len(fields) > 2 and fields[0].strip().isdigit():
                counts[fields[2]] = int(fields[0])
        futex.append(counts["syscalls:sys_enter_futex"] / requests)
        switches.append(counts["context-switches"] / requests)
    return statistics.median(futex), statistics.median(switches)


def allocation_counts(bench, impl, workers, requests):
    result = run(child_command(bench, impl, "ALLOC", workers, requests), env=pool_env(workers))
    metrics = {}
    for line in result.stdout.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[0] == "metric":
            metrics[fields[1]] = float(fields[2])
    return metrics


def per_request(long_run, short_run, requests, field):
    return (getattr(long_run, field) - getattr(short_run, field)) / requests


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("bench")
    parser.add_argument("--lock-bench",
                        help="a kep-bench built with KEP_CHECK_LOCK_ORDER, for kep's lock count")
    parser.add_argument("--impls", default="kep,floor")
    parser.add_argument("--pools", default="1,4")
    parser.add_argument("--requests", type=int, default=100000,
                        help="extra round trips of the longer callgrind run (default 100000)")
    parser.add_argument("--perf-requests", type=int, default=1000000)
    parser.add_argument("--detail", action="store_true")
    options = parser.parse_args()

    impls = options.impls.split(",")
    pools = [int(p) for p in options.pools.split(",")]
    short = options.requests // 5
    rows = []
    details = []
    with tempfile.TemporaryDirectory() as directory:
        for workers in pools:
            for impl in impls:
                print("cost-table: %s, pool %d" % (impl, workers), file=sys.stderr)
                a = callgrind(options.bench, impl, workers, short, directory)
                b = callgrind(options.bench, impl, workers, short + options.requests, directory)
                n = options.requests
                la, lb = a, b
                if impl == "kep" and options.lock_bench:
                    la = callgrind(options.lock_bench, impl, workers, short, directory, "locks")
                    lb = callgrind(options.lock_bench, impl, workers, short + n, directory,
                                   "locks")
                futex, switches = perf_counts(options.bench, impl, workers, options.perf_requests)
                alloc = allocation_counts(options.bench, impl, workers, options.perf_requests)
                total = per_request(b, a, n, "total")
                allocator = per_request(b, a, n, "allocator")
                rows.append([
                    "W1 pool %d" % workers, impl,
                    "%.0f" % total, "%.0f" % allocator, "%.0f" % (total - allocator),
                    "%.2f" % per_request(lb, la, n, "locks"),
                    "%.2f" % per_request(b, a, n, "atomics"),
                    "%.3f" % futex, "%.4f" % switches,
                    "%.2f" % alloc.get("allocations_per_request", 0),
                    "%.2f" % alloc.get("host_allocations_per_request", 0),
                    "%.0f" % alloc.get("allocated_bytes_per_request", 0),
                    "%.0f" % alloc.get("host_allocated_bytes_per_request", 0),
                ])
                if options.detail:
                    details.append((impl, workers, n, a, b, la, lb))

    header = ["workload", "impl", "instructions", "of which allocator", "without allocator",
              "lock acquisitions", "atomic RMWs", "futex calls", "context switches",
              "allocations", "of which host's", "bytes allocated", "of which host's"]
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for row in rows:
        print("| " + " | ".join(row) + " |")
    for impl, workers, n, a, b, la, lb in details:
        print("\n%s, pool %d: atomic read-modify-writes per round trip, by function" %
              (impl, workers))
        counter = b.atomics_by_function.copy()
        counter.subtract(a.atomics_by_function)
        for name, count in counter.most_common():
            if count / n >= 0.01:
                print("  %6.2f  %s" % (count / n, name))
        print("%s, pool %d: lock acquisitions per round trip, by caller" % (impl, workers))
        counter = lb.locks_by_caller.copy()
        counter.subtract(la.locks_by_caller)
        for name, count in counter.most_common():
            if count / n >= 0.01:
                print("  %6.2f  %s" % (count / n, name))


if __name__ == "__main__":
    main()
