// kep-hash: SHA-256 digests of files, computed in parallel through the kep
// engine, printed in the format of sha256sum and in the order of the
// arguments (folders walked in sorted order); with --check, the verification
// of such lists.
#include <kep/kep.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "hasher.h"
#include "log_path.h"
#include "options.h"
#include "output.h"
#include "progress_bar.h"
#include "signals.h"
#include "sums_format.h"
#include "walk.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;
// What a shell reports for a process ended by SIGPIPE.
constexpr int kExitPipeClosed = 128 + 13;

// Refuses a log that cannot be made or would destroy an input or the output;
// answers whether the log may be made.
bool logIsUsable(const Options& options, const std::vector<Input>& inputs, ProgressBar& bar) {
  if (!options.log) return true;
  std::string problem = logPathProblem(options.logFile);
  if (problem.empty()) problem = logClash(options.logFile, inputs);
  if (problem.empty()) return true;
  bar.say("cannot use '" + options.logFile + "' as the log: " + problem);
  return false;
}

// Closes the output and ends the program with `status`, or with the output's
// own status when writing failed. An engine that could not be shut down (a
// worker stuck in a read) is left to the operating system.
[[noreturn]] void finish(int status, bool engineStopped, Output& output, ProgressBar& bar) {
  bar.clear();
  output.close();
  if (output.pipeClosed()) {
    status = kExitPipeClosed;
  } else if (output.failed()) {
    output.reportFailure();
    if (status != kExitInterrupted) status = kExitFailed;
  }
  std::fflush(stderr);
  if (!engineStopped) std::_Exit(status);
  std::exit(status);
}

void reportDigest(const FileSlot& slot, ProgressBar& bar, Output& output, bool& allGood) {
  if (slot.failed()) {
    bar.say(slot.path() + ": " + slot.error());
    allGood = false;
  } else {
    output.write(digestLine(slot.path(), slot.digest()));
  }
}

int statusOf(Hasher::Outcome outcome, bool allGood) {
  if (outcome == Hasher::Outcome::kInterrupted) return kExitInterrupted;
  return outcome == Hasher::Outcome::kFinished && allGood ? 0 : kExitFailed;
}

void sayInterrupted(const Hasher& hasher, size_t total, ProgressBar& bar) {
  bar.say("interrupted: " + std::to_string(hasher.unreported()) + " of " + std::to_string(total) +
          " files canceled");
}

int runHash(const Options& options, ProgressBar& bar, Output& output) {
  std::vector<Input> inputs;
  Walker walker(bar);
  bool allGood = walker.collect(options.paths, inputs);
  bar.clear();
  if (interruptAsked()) {
    bar.say("interrupted while walking: nothing hashed");
    finish(kExitInterrupted, true, output, bar);
  }
  if (!logIsUsable(options, inputs, bar)) return kExitUsage;
  Hasher hasher(options, bar, output);
  if (!hasher.start()) return hasher.failureStatus();
  const Hasher::Outcome outcome = hasher.hashAll(
      inputs, [&](const FileSlot& slot) { reportDigest(slot, bar, output, allGood); });
  if (outcome == Hasher::Outcome::kInterrupted) sayInterrupted(hasher, inputs.size(), bar);
  const bool stopped = hasher.stop(outcome);
  finish(statusOf(outcome, allGood), stopped, output, bar);
}

int runCheck(const Options& options, ProgressBar& bar, Output& output) {
  std::vector<SumList> lists;
  for (const std::string& name : options.paths) lists.push_back(readSumList(name));
  if (!logIsUsable(options, inputsOfLists(lists), bar)) return kExitUsage;
  Hasher hasher(options, bar, output);
  if (!hasher.start()) return hasher.failureStatus();
  Checker checker(options.quiet, bar, output, hasher);
  const Hasher::Outcome outcome = checker.checkAll(lists);
  if (outcome == Hasher::Outcome::kInterrupted) {
    bar.say("interrupted: " + std::to_string(hasher.unreported()) + " files not checked");
  }
  const bool stopped = hasher.stop(outcome);
  finish(statusOf(outcome, checker.allGood()), stopped, output, bar);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const int status = parseOptions(argc, argv, options);
  if (status >= 0) return status;
  if (!installSignalHandlers()) {
    std::fprintf(stderr, "kep-hash: cannot set up signal handling: %s\n", std::strerror(errno));
    return kExitFailed;
  }
  ProgressBar bar(options.progress || isatty(STDERR_FILENO));
  Output output;
  return options.check ? runCheck(options, bar, output) : runHash(options, bar, output);
}
