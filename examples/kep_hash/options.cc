/*
 * Turns the argument list into an Options in one pass from left to right, testing each argument
 * against the known spellings until one fits. ArgumentReader holds the position, so an option
 * whose value is the next argument moves the loop past that value too. The rule that joins two
 * options and the default input are settled after the loop, when the order of the arguments no
 * longer matters. A result of 0 or more makes main exit with it, and -1 lets it go on.
 */
#include "options.h"

#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#ifndef KEP_HASH_VERSION
#define KEP_HASH_VERSION "unknown"
#endif

namespace {

// The error text for --jobs and the usage error there spell this limit out as 1024, so a change
// here must be made there too.
constexpr long kMaxJobs = 1024;

void printUsage(std::FILE* out) {
  std::fprintf(out,
               "Usage: kep-hash [OPTION]... [FILE|FOLDER]...\n"
               "  or:  kep-hash -c [OPTION]... [LIST]...\n"
               "Print SHA-256 digests of files as sha256sum does, hashing them in parallel;\n"
               "with -c, verify the digests that LIST files in sha256sum's format give.\n"
               "With no FILE, or when FILE is -, read standard input.\n\n"
               "Folders are walked recursively, each folder's entries in byte order of their\n"
               "names. Symbolic links named on the command line are followed; links met inside\n"
               "a folder are not: a link to a regular file is skipped silently, and any other\n"
               "link (to a folder, dangling, or looping) is reported as skipped. FIFOs, devices\n"
               "and sockets met inside a folder are reported as skipped and never opened.\n\n"
               "  -c, --check       read SHA-256 sums from the LISTs and check them\n"
               "      --quiet       with --check, print no OK line for each verified file\n"
               "  -j, --jobs=N      worker threads (default: the CPUs this process may use)\n"
               "      --order=fifo|lifo  order in which waiting files are taken (default fifo)\n"
               "      --log=FILE    write the engine's log to FILE; FILE must be a regular file\n"
               "                    or a new name, and not one of the inputs\n"
               "      --audit       print the engine's audit text to stderr at the end,\n"
               "                    and whenever the process receives SIGUSR1\n"
               "      --progress    show the progress bar on stderr even when it is not a\n"
               "                    terminal (on a terminal it is always shown)\n"
               "      --stats       print the queue's statistics to stderr at the end\n"
               "  -h, --help        show this help and exit\n"
               "      --version     show the version and exit\n\n"
               "Exit status: 0 when every file was hashed (with -c: matched), 1 when a file\n"
               "could not be read or did not match or output could not be written, 2 for a\n"
               "bad command line or log, 130 after Ctrl-C (a second Ctrl-C ends at once).\n");
}

// Returns the exit status so that callers can report and leave in one statement.
int usageError(const std::string& message) {
  std::fprintf(stderr, "kep-hash: %s\n", message.c_str());
  printUsage(stderr);
  return 2;
}

// `jobs` is written only on success, so a rejected text leaves the earlier value in place.
bool parseJobs(const std::string& text, unsigned& jobs) {
  char* end = nullptr;
  // strtol reports overflow only through errno and leaves it alone on success, so an old error
  // must be cleared first.
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  // `end` at the start means no digits were read, as for "" or "=4"; `end` before the terminator
  // means trailing text, as for "8x". The range test comes before the cast, which would turn -1
  // into a huge unsigned number.
  if (errno != 0 || end == text.c_str() || *end != '\0' || value < 1 || value > kMaxJobs) {
    return false;
  }
  jobs = static_cast<unsigned>(value);
  return true;
}

// Reads option arguments in each of their spellings: "--name VALUE",
// "--name=VALUE", "-x VALUE" and "-xVALUE".
class ArgumentReader {
 public:
  ArgumentReader(int argc, char** argv) : mArgc(argc), mArgv(argv) {}

  bool done() const { return mNext >= mArgc; }
  // Must be called only while done() is false, as it does not check the position itself.
  std::string next() { return mArgv[mNext++]; }

  // Whether `argument` names the option (`longName`, or `shortName` when not
  // 0) that takes a value; the value, or whether one was missing, in `value`.
  bool takesValue(const std::string& argument, const std::string& longName, char shortName,
                  std::string& value, bool& missing) {
    missing = false;
    // Comparing the "=" along with the name keeps "--logs=x" from matching "--log". For
    // "--jobs=4", seven characters are compared and the value is "4".
    if (argument.compare(0, longName.size() + 1, longName + "=") == 0) {
      value = argument.substr(longName.size() + 1);
      return true;
    }
    const bool shortForm =
        shortName != 0 && argument.size() >= 2 && argument[0] == '-' && argument[1] == shortName;
    // The rest of the argument is the value: "-j8" gives "8". "-j=4" gives "=4", which parseJobs
    // then rejects.
    if (shortForm && argument.size() > 2) {
      value = argument.substr(2);
      return true;
    }
    if (argument != longName && !shortForm) return false;
    if (done()) {
      // Still answers true: the option was recognized, and the caller words the error for the
      // value it lacks.
      missing = true;
    } else {
      // The next argument is taken whatever it looks like, so "--log --stats" names a log file
      // "--stats" and does not turn the statistics on.
      value = next();
    }
    return true;
  }

 private:
  int mArgc;
  char** mArgv;
  // Starts at 1 because argv[0] is the program's name.
  int mNext = 1;
};

}  // namespace

// Counts the affinity mask, not the CPUs installed: a process bound to 2 of 8 CPUs gets 2. A
// failed call or an empty count falls back to 1, so there is a worker in any case.
unsigned usableCpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  const int count = CPU_COUNT(&cpus);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

int parseOptions(int argc, char** argv, Options& options) {
  // Set before the loop so that --jobs can overwrite it.
  options.jobs = usableCpus();
  ArgumentReader arguments(argc, argv);
  bool endOfOptions = false;
  while (!arguments.done()) {
    const std::string argument = arguments.next();
    // A lone "-" stands for standard input, and after "--" even "-c" is a path. The test for an
    // empty argument must come before the look at its first character.
    if (endOfOptions || argument == "-" || argument.empty() || argument[0] != '-') {
      options.paths.push_back(argument);
      continue;
    }
    std::string value;
    bool missing = false;
    if (argument == "--") {
      endOfOptions = true;
    } else if (argument == "--help" || argument == "-h") {
      // Help and version end the parse at once, so arguments after them are not examined.
      printUsage(stdout);
      return 0;
    } else if (argument == "--version") {
      std::printf("kep-hash (kep) %s\n", KEP_HASH_VERSION);
      return 0;
    } else if (argument == "--check" || argument == "-c") {
      options.check = true;
    } else if (argument == "--quiet") {
      options.quiet = true;
    } else if (argument == "--audit") {
      options.audit = true;
    } else if (argument == "--progress") {
      options.progress = true;
    } else if (argument == "--stats") {
      options.stats = true;
    } else if (arguments.takesValue(argument, "--jobs", 'j', value, missing)) {
      if (missing) return usageError("--jobs needs a number");
      if (!parseJobs(value, options.jobs)) {
        return usageError("invalid --jobs value '" + value + "' (1 to 1024)");
      }
    } else if (arguments.takesValue(argument, "--order", 0, value, missing)) {
      if (missing) return usageError("--order needs fifo or lifo");
      if (value != "fifo" && value != "lifo") {
        return usageError("invalid --order value '" + value + "' (fifo or lifo)");
      }
      options.order = value == "fifo" ? kRequestQTypeFIFO : kRequestQTypeLIFO;
    } else if (arguments.takesValue(argument, "--log", 0, value, missing)) {
      if (missing) return usageError("--log needs a file name");
      // Kept apart from the name because "--log=" gives an empty one; the flag makes sure that
      // logPathProblem still sees and refuses it.
      options.log = true;
      options.logFile = value;
    } else {
      return usageError("unrecognized option '" + argument + "'");
    }
  }
  // Tested after the loop so that --quiet may stand before or after --check.
  if (options.quiet && !options.check) {
    return usageError("--quiet is meaningful only with --check");
  }
  if (options.paths.empty()) options.paths.push_back("-");
  return -1;
}
