// kep-hash: SHA-256 digests of files, computed in parallel through the kep
// engine, printed in the format of sha256sum and in the order of the
// arguments (directories walked in sorted order).
#include <kep/kep.h>

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "hash_jobs.h"

#ifndef KEP_HASH_VERSION
#define KEP_HASH_VERSION "unknown"
#endif

namespace fs = std::filesystem;

namespace {

constexpr size_t kChunkSize = 1 << 20;
constexpr int kExitInterrupted = 130;

struct Options {
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  RequestQType order = kRequestQTypeFIFO;
  std::string logFile;
  bool audit = false;
  bool progress = false;
  std::vector<std::string> paths;
};

// Wakes the main loop: written by the results-available callback on workers
// and by the signal handlers. An eventfd write never blocks here and is
// async-signal-safe.
int gWakeFd = -1;
volatile sig_atomic_t gInterrupted = 0;
volatile sig_atomic_t gAuditAsked = 0;

void wake() {
  const uint64_t one = 1;
  ssize_t ignored = write(gWakeFd, &one, sizeof one);
  (void)ignored;
}

void onSignal(int signal) {
  if (signal == SIGINT) gInterrupted = 1;
  if (signal == SIGUSR1) gAuditAsked = 1;
  wake();
}

void printUsage(std::FILE* out) {
  std::fprintf(out,
               "Usage: kep-hash [OPTION]... FILE|DIRECTORY...\n"
               "Print SHA-256 digests of files, as sha256sum does, hashing them in parallel.\n"
               "Directories are walked recursively in sorted order.\n\n"
               "  --jobs N          worker threads (default: the number of cores)\n"
               "  --order fifo|lifo order in which waiting files are taken (default fifo)\n"
               "  --log FILE        write the engine's log to FILE\n"
               "  --audit           print the engine's audit text to stderr at the end,\n"
               "                    and whenever the process receives SIGUSR1\n"
               "  --progress        show a progress bar on stderr even when it is not a\n"
               "                    terminal (on a terminal it is always shown)\n"
               "  --help            show this help and exit\n"
               "  --version         show the version and exit\n");
}

int usageError(const std::string& message) {
  std::fprintf(stderr, "kep-hash: %s\n", message.c_str());
  printUsage(stderr);
  return 2;
}

// Answers -1 when the arguments are good, otherwise the exit status.
int parseOptions(int argc, char** argv, Options& options) {
  bool endOfOptions = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (endOfOptions || argument.size() < 2 || argument.compare(0, 2, "--") != 0) {
      options.paths.push_back(argument);
      continue;
    }
    const auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string text;
    if (argument == "--") {
      endOfOptions = true;
    } else if (argument == "--help") {
      printUsage(stdout);
      return 0;
    } else if (argument == "--version") {
      std::printf("kep-hash (kep) %s\n", KEP_HASH_VERSION);
      return 0;
    } else if (argument == "--jobs") {
      if (!value(text)) return usageError("--jobs needs a number");
      char* end = nullptr;
      errno = 0;
      const long jobs = std::strtol(text.c_str(), &end, 10);
      if (errno != 0 || end == text.c_str() || *end != '\0' || jobs < 1 || jobs > 1024) {
        return usageError("invalid --jobs value '" + text + "' (1 to 1024)");
      }
      options.jobs = static_cast<unsigned>(jobs);
    } else if (argument == "--order") {
      if (!value(text)) return usageError("--order needs fifo or lifo");
      if (text == "fifo") {
        options.order = kRequestQTypeFIFO;
      } else if (text == "lifo") {
        options.order = kRequestQTypeLIFO;
      } else {
        return usageError("invalid --order value '" + text + "' (fifo or lifo)");
      }
    } else if (argument == "--log") {
      if (!value(options.logFile)) return usageError("--log needs a file name");
    } else if (argument == "--audit") {
      options.audit = true;
    } else if (argument == "--progress") {
      options.progress = true;
    } else {
      return usageError("unrecognized option '" + argument + "'");
    }
  }
  if (options.paths.empty()) return usageError("no file or directory given");
  return -1;
}

void reportPathError(const std::string& path, const std::string& reason) {
  std::fprintf(stderr, "kep-hash: %s: %s\n", path.c_str(), reason.c_str());
}

// Appends the regular files below `directory`, each directory's entries in
// byte order of their names; symbolic links to directories are not followed.
bool walkDirectory(const std::string& directory, std::vector<std::string>& files) {
  std::error_code error;
  std::vector<std::string> names;
  for (fs::directory_iterator entry(directory, error), end; !error && entry != end;
       entry.increment(error)) {
    names.push_back(entry->path().filename().string());
  }
  if (error) {
    reportPathError(directory, error.message());
    return false;
  }
  std::sort(names.begin(), names.end());
  bool allGood = true;
  const std::string prefix = directory.back() == '/' ? directory : directory + "/";
  for (const std::string& name : names) {
    const std::string path = prefix + name;
    const fs::file_status linkStatus = fs::symlink_status(path, error);
    if (fs::is_directory(linkStatus)) {
      allGood = walkDirectory(path, files) && allGood;
    } else if (fs::is_regular_file(fs::status(path, error))) {
      files.push_back(path);
    }
  }
  return allGood;
}

// The files named by the arguments, in order; reports paths that do not exist.
bool collectFiles(const std::vector<std::string>& paths, std::vector<std::string>& files) {
  bool allGood = true;
  for (const std::string& path : paths) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (error) {
      reportPathError(path, error.message());
      allGood = false;
    } else if (fs::is_directory(status)) {
      allGood = walkDirectory(path, files) && allGood;
    } else {
      files.push_back(path);
    }
  }
  return allGood;
}

// sha256sum's form of a name: backslash, line feed and carriage return are
// escaped, and a line with an escaped name starts with a backslash.
std::string formatLine(const FileSlot& slot) {
  std::string name;
  bool escaped = false;
  for (char c : slot.path()) {
    if (c == '\\' || c == '\n' || c == '\r') {
      escaped = true;
      name += '\\';
      name += c == '\\' ? '\\' : (c == '\n' ? 'n' : 'r');
    } else {
      name += c;
    }
  }
  return (escaped ? "\\" : "") + slot.digest() + "  " + name + "\n";
}

class ProgressBar {
 public:
  ProgressBar(bool enabled, const Progress& progress) : mEnabled(enabled), mProgress(progress) {}

  void update(bool force) {
    if (!mEnabled) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - mLastDraw < std::chrono::milliseconds(100)) return;
    mLastDraw = now;
    const double total = static_cast<double>(std::max<uint64_t>(mProgress.bytesTotal, 1));
    const double fraction = std::min(1.0, static_cast<double>(mProgress.bytesDone) / total);
    const int width = 30;
    const int filled = static_cast<int>(fraction * width);
    const int drawn =
        std::fprintf(stderr, "\r[%s%s] %3d%% %.1f/%.1f MiB", std::string(filled, '#').c_str(),
                     std::string(width - filled, ' ').c_str(), static_cast<int>(fraction * 100),
                     static_cast<double>(mProgress.bytesDone) / 1048576.0,
                     static_cast<double>(mProgress.bytesTotal) / 1048576.0);
    std::fflush(stderr);
    mDrawnWidth = drawn > 1 ? drawn - 1 : 0;
  }
  void clear() {
    if (mDrawnWidth > 0) std::fprintf(stderr, "\r%*s\r", mDrawnWidth, "");
    mDrawnWidth = 0;
  }

 private:
  bool mEnabled;
  const Progress& mProgress;
  std::chrono::steady_clock::time_point mLastDraw;
  int mDrawnWidth = 0;  // characters of the bar on the line now; 0 when none
};

class Hasher {
 public:
  explicit Hasher(const Options& options) : mOptions(options), mBar(options.progress, mProgress) {}

  int run(const std::vector<std::string>& files, bool pathsGood);

 private:
  bool startEngine();
  void sendAll(const std::vector<std::string>& files, const Kep_RequestQPolicyHandle& queue);
  void deliverAll();
  void waitForWake(int timeoutMilliseconds);
  void printSlot(const FileSlot& slot);
  void printFinishedInOrder();
  void printAudit();
  int finishInterrupted();

  const Options& mOptions;
  Progress mProgress;
  ProgressBar mBar;
  std::vector<boost::shared_ptr<FileSlot> > mSlots;
  size_t mNextToPrint = 0;
  bool mAnyFailed = false;
};

bool Hasher::startEngine() {
  boost::shared_ptr<boost::function<void()> > callback(new boost::function<void()>(&wake));
  return Kep::startup(callback, mOptions.logFile.empty() ? nullptr : mOptions.logFile.c_str());
}

void Hasher::sendAll(const std::vector<std::string>& files, const Kep_RequestQPolicyHandle& queue) {
  for (const std::string& path : files) {
    boost::shared_ptr<FileSlot> slot(new FileSlot(path));
    std::error_code error;
    const uintmax_t size = fs::file_size(path, error);
    if (!error) mProgress.bytesTotal += size;
    mSlots.push_back(slot);
    Kep::sendRequest(
        boost::shared_ptr<Kep_Request>(new HashFileRequest(slot, &mProgress, kChunkSize)), queue);
  }
}

void Hasher::deliverAll() {
  while (Kep::deliverNext(Kep_RequestID())) {
  }
}

void Hasher::waitForWake(int timeoutMilliseconds) {
  pollfd wakeUp = {gWakeFd, POLLIN, 0};
  if (poll(&wakeUp, 1, timeoutMilliseconds) > 0) {
    uint64_t count;
    ssize_t ignored = read(gWakeFd, &count, sizeof count);
    (void)ignored;
  }
}

void Hasher::printSlot(const FileSlot& slot) {
  mBar.clear();
  if (slot.failed()) {
    reportPathError(slot.path(), slot.error());
    mAnyFailed = true;
  } else {
    const std::string line = formatLine(slot);
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
}

void Hasher::printFinishedInOrder() {
  for (; mNextToPrint < mSlots.size() && mSlots[mNextToPrint]->done(); ++mNextToPrint) {
    printSlot(*mSlots[mNextToPrint]);
  }
  std::fflush(stdout);
}

void Hasher::printAudit() {
  mBar.clear();
  const std::string text = Kep::audit();
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// After Ctrl-C: every outstanding request is canceled through the engine;
// what finished is printed, in order, and the rest counted.
int Hasher::finishInterrupted() {
  Kep::cancelAllRequests();
  while (!Kep::isIdle()) {
    deliverAll();
    waitForWake(50);
  }
  deliverAll();
  size_t canceled = 0;
  for (; mNextToPrint < mSlots.size(); ++mNextToPrint) {
    const FileSlot& slot = *mSlots[mNextToPrint];
    if (slot.done()) {
      printSlot(slot);
    } else {
      ++canceled;
    }
  }
  mBar.clear();
  std::fflush(stdout);
  std::fprintf(stderr, "kep-hash: interrupted: %zu of %zu files canceled\n", canceled,
               mSlots.size());
  if (mOptions.audit) printAudit();
  Kep::shutdown();
  return kExitInterrupted;
}

int Hasher::run(const std::vector<std::string>& files, bool pathsGood) {
  mAnyFailed = !pathsGood;
  if (!startEngine()) {
    std::fprintf(stderr, "kep-hash: cannot start the engine\n");
    return 1;
  }
  Kep_RequestQPolicyHandle queue;
  boost::shared_ptr<Kep_RequestQPolicy> policy(
      new Kep_RequestQPolicy(mOptions.order, kThreadPriorityDefault, mOptions.jobs));
  if (!Kep::addQueue(policy, queue)) {
    std::fprintf(stderr, "kep-hash: cannot create the worker pool\n");
    Kep::shutdown();
    return 1;
  }
  sendAll(files, queue);
  while (mNextToPrint < mSlots.size()) {
    if (gInterrupted) return finishInterrupted();
    if (gAuditAsked) {
      gAuditAsked = 0;
      printAudit();
    }
    deliverAll();
    printFinishedInOrder();
    mBar.update(false);
    if (mNextToPrint < mSlots.size()) waitForWake(-1);
  }
  mBar.update(true);
  mBar.clear();
  // Every digest is printed; let the workers finish their last steps so the
  // audit shows the engine at rest.
  Kep::waitUntilIdle(nullptr);
  if (mOptions.audit) printAudit();
  Kep::shutdown();
  return mAnyFailed ? 1 : 0;
}

bool installSignalHandlers() {
  gWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (gWakeFd < 0) return false;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = &onSignal;
  sigemptyset(&action.sa_mask);
  return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGUSR1, &action, nullptr) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const int status = parseOptions(argc, argv, options);
  if (status >= 0) return status;
  // The bar is shown on a terminal, and wherever --progress asks for it.
  if (isatty(STDERR_FILENO)) options.progress = true;
  if (!installSignalHandlers()) {
    std::fprintf(stderr, "kep-hash: cannot set up signal handling: %s\n", std::strerror(errno));
    return 1;
  }
  std::vector<std::string> files;
  const bool pathsGood = collectFiles(options.paths, files);
  Hasher hasher(options);
  return hasher.run(files, pathsGood);
}
