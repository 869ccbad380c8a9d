// Small building blocks shared by kep's tests: bounded waits and bounded
// calls, a request that runs a function, a counter of pushed results, a result
// that records its delivery steps, a named request that must never run,
// thread counts, and temporary log files.
#ifndef KEP_TESTS_TEST_SUPPORT_H_
#define KEP_TESTS_TEST_SUPPORT_H_

#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "kep/kep.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace kep_test {

// Every wait in the tests is bounded by this; a fault fails fast instead of
// hanging the run.
constexpr std::chrono::seconds kWaitLimit(20);

// The identifier Kep_RequestID's constructor makes of `value` (New draws a
// fresh one).
inline Kep_RequestID idOf(int32_t value) {
  return Kep_RequestID(static_cast<Kep_RequestID::RequestType>(value));
}

// A request with a name and a receiver, for tests of the lists that hold
// requests: running it fails the test.
class NamedRequest : public Kep_Request {
 public:
  NamedRequest(const std::string& name, boost::shared_ptr<Kep_ResultsCB> receiver)
      : Kep_Request(name, std::move(receiver)) {}
  void process(boost::shared_ptr<Kep_ResultQ>) override { ADD_FAILURE() << "a held request ran"; }
};

// A one-shot gate: threads wait until it is opened.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mMutex);
    mOpen = true;
    mChanged.notify_all();
  }
  // Answers whether the gate opened within `limit`.
  bool wait(std::chrono::milliseconds limit = kWaitLimit) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, limit, [this] { return mOpen; });
  }
  bool isOpen() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mOpen;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mOpen = false;
};

// A counter that threads can wait on until it reaches a value.
class CountDown {
 public:
  explicit CountDown(int count) : mCount(count) {}
  void arrive() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mCount > 0 && --mCount == 0) mChanged.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = kWaitLimit) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, limit, [this] { return mCount == 0; });
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  int mCount;
};

// For states that nothing signals (a worker reaching its wait, a pool
// becoming idle): checks `condition` every millisecond until it holds or the
// limit passes, and answers whether it held.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = kWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Work run on a thread of its own. Waits for it are bounded; a call that
// never returns cannot be abandoned (it uses the test's objects), so the
// process then ends at once instead of hanging the run.
class Background {
 public:
  Background(std::function<void()> work, const char* what)
      : mWhat(what), mThread([this, work] {
          try {
            work();
          } catch (...) {
            mFailure = std::current_exception();
          }
          mDone.open();
        }) {}
  ~Background() { join(); }

  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  bool returnedWithin(std::chrono::milliseconds limit) { return mDone.wait(limit); }
  // Waits for the work to return and passes on what it threw.
  void finish() {
    join();
    if (mFailure) std::rethrow_exception(std::exchange(mFailure, nullptr));
  }

 private:
  void join() {
    if (!mThread.joinable()) return;
    if (!mDone.wait()) {
      std::fprintf(stderr, "%s did not return within the wait limit\n", mWhat);
      std::fflush(stderr);
      std::abort();
    }
    mThread.join();
  }

  const char* mWhat;
  Gate mDone;
  std::exception_ptr mFailure;
  std::thread mThread;  // last: it starts once the fields above are ready
};

// Runs `work` on a thread of its own within the wait limit (see Background)
// and passes on what it throws.
inline void runBounded(std::function<void()> work, const char* what) {
  Background(std::move(work), what).finish();
}

// The threads of this process, from /proc/self/task; -1 when unreadable. A
// thread that ends leaves the count.
inline int threadCount() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(tasks);
  return count;
}

// The results-available callback of a test: counts the pushes it reports, on
// whichever thread pushes, and lets a test wait for a number of them. Asked
// to, it throws once, after counting, as a faulty host callback would.
class PushCounter {
 public:
  PushCounter() : mThrown(std::make_shared<Gate>()) {}

  PushCounter(const PushCounter&) = delete;
  PushCounter& operator=(const PushCounter&) = delete;

  // A callback that reports to this counter, which must outlive it.
  boost::shared_ptr<boost::function<void()> > callback() {
    return boost::make_shared<boost::function<void()> >([this] { pushed(); });
  }
  void pushed() {
    std::shared_ptr<Gate> thrown;
    {
      // Nothing of the counter is touched after the lock: a test that saw
      // its count may end and destroy the counter at once.
      std::lock_guard<std::mutex> lock(mMutex);
      ++mCount;
      if (mThrowNext) {
        mThrowNext = false;
        thrown = mThrown;
      }
      mChanged.notify_all();
    }
    if (thrown) {
      thrown->open();
      throw std::runtime_error("results-available callback failed");
    }
  }
  // Answers whether `count` pushes were counted within the wait limit.
  bool waitFor(int count) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, kWaitLimit, [&] { return mCount >= count; });
  }
  int count() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCount;
  }
  void throwOnNextPush() {
    std::lock_guard<std::mutex> lock(mMutex);
    mThrowNext = true;
  }
  bool waitThrown() { return mThrown->wait(); }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  int mCount = 0;
  bool mThrowNext = false;
  std::shared_ptr<Gate> mThrown;
};

// A request whose process runs a function given at construction.
class FunctionRequest : public Kep_Request {
 public:
  typedef std::function<void(FunctionRequest&, boost::shared_ptr<Kep_ResultQ>)> Work;

  FunctionRequest(const std::string& name, boost::shared_ptr<Kep_ResultsCB> receiver, Work work)
      : Kep_Request(name, receiver), mWork(std::move(work)) {}

  void process(boost::shared_ptr<Kep_ResultQ> resultQ) override {
    if (mWork) mWork(*this, resultQ);
  }

  using Kep_Request::resultsCB;

 private:
  Work mWork;
};

// A first-in first-out queue's policy with `poolSize` workers.
inline boost::shared_ptr<Kep_RequestQPolicy> fifoPolicy(unsigned long poolSize = 1) {
  return boost::make_shared<Kep_RequestQPolicy>(kRequestQTypeFIFO, kThreadPriorityDefault,
                                                poolSize);
}

// Sends a request that keeps one worker of `queue` busy: it opens `started`
// once it runs and returns when `release` opens (or the wait limit passes).
inline Kep_RequestID occupyWorker(const Kep_RequestQPolicyHandle& queue,
                                  std::shared_ptr<Gate> started, std::shared_ptr<Gate> release) {
  return Kep::sendRequest(boost::make_shared<FunctionRequest>(
                              "busy", boost::make_shared<Kep_ResultsCB>(),
                              [started, release](FunctionRequest&, boost::shared_ptr<Kep_ResultQ>) {
                                started->open();
                                release->wait();
                              }),
                          queue);
}

// A request that keeps its worker busy: it opens a gate once it runs and
// waits until released; `beforeBlocking` runs on the worker before the wait
// and `afterRelease` after it (either may be empty). The destructor releases
// it, so a failing test never leaves a worker stuck.
class Blocker {
 public:
  explicit Blocker(const std::string& name,
                   boost::shared_ptr<Kep_ResultsCB> receiver = boost::make_shared<Kep_ResultsCB>(),
                   FunctionRequest::Work beforeBlocking = FunctionRequest::Work(),
                   FunctionRequest::Work afterRelease = FunctionRequest::Work())
      : mStarted(std::make_shared<Gate>()), mRelease(std::make_shared<Gate>()) {
    std::shared_ptr<Gate> started = mStarted;
    std::shared_ptr<Gate> release = mRelease;
    mRequest = boost::make_shared<FunctionRequest>(
        name, receiver,
        [started, release, beforeBlocking, afterRelease](FunctionRequest& self,
                                                         boost::shared_ptr<Kep_ResultQ> resultQ) {
          if (beforeBlocking) beforeBlocking(self, resultQ);
          started->open();
          release->wait();
          if (afterRelease) afterRelease(self, resultQ);
        });
  }
  ~Blocker() { mRelease->open(); }

  Blocker(const Blocker&) = delete;
  Blocker& operator=(const Blocker&) = delete;

  const boost::shared_ptr<Kep_Request>& request() const { return mRequest; }
  bool waitStarted() { return mStarted->wait(); }
  // Sends the request to `queue` through the engine; answers whether it was
  // taken and started on a worker within the wait limit.
  bool sendTo(const Kep_RequestQPolicyHandle& queue) {
    return Kep::sendRequest(mRequest, queue).isValid() && waitStarted();
  }
  void release() { mRelease->open(); }

 private:
  std::shared_ptr<Gate> mStarted;
  std::shared_ptr<Gate> mRelease;
  boost::shared_ptr<Kep_Request> mRequest;
};

// Thread-safe record of entries (delivery steps, names), in the order they
// were added, from any thread.
class DeliveryLog {
 public:
  void add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mMutex);
    mEntries.push_back(entry);
  }
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mEntries;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    mEntries.clear();
  }

 private:
  std::mutex mMutex;
  std::vector<std::string> mEntries;
};

// A result that records each delivery step as its tag and stays queued for
// `extraSteps` more steps before it reports done.
class RecordingResult : public Kep_Result {
 public:
  RecordingResult(boost::shared_ptr<Kep_ResultsCB> receiver, bool finalResult, std::string tag,
                  DeliveryLog* log, int extraSteps = 0)
      : Kep_Result(receiver, finalResult),
        mTag(std::move(tag)),
        mLog(log),
        mStepsLeft(extraSteps) {}

  bool deliverNext() override {
    if (mLog) mLog->add(mTag);
    return mStepsLeft-- > 0;
  }

 private:
  std::string mTag;
  DeliveryLog* mLog;
  int mStepsLeft;
};

// Work that pushes one result for the request's receiver, recording `tag` in
// `log` (which may be null) when it is delivered.
inline FunctionRequest::Work pushesResult(bool finalResult, const std::string& tag,
                                          DeliveryLog* log) {
  return [finalResult, tag, log](FunctionRequest& self, boost::shared_ptr<Kep_ResultQ> resultQ) {
    resultQ->Push(boost::make_shared<RecordingResult>(self.resultsCB(), finalResult, tag, log));
  };
}

// A log output manager that tests may construct; the engine's own
// constructor is reserved for the engine.
class TestOutputMgr : public Kep_OutputMgr {
 public:
  explicit TestOutputMgr(const char* fileName) : Kep_OutputMgr(fileName) {}
};

// A file name in the temporary directory, unique to this process; the file is
// removed when the object ends.
class TempPath {
 public:
  explicit TempPath(const std::string& stem)
      : mPath(testing_directory() + "/kep_" + stem + "_" + std::to_string(getpid()) + ".log") {
    std::remove(mPath.c_str());
  }
  ~TempPath() { std::remove(mPath.c_str()); }
  const std::string& path() const { return mPath; }
  const char* c_str() const { return mPath.c_str(); }

 private:
  static std::string testing_directory() {
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
  }
  std::string mPath;
};

inline std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The message part of a log line "[<24-character stamp>] <message>".
inline std::string messageOf(const std::string& line) {
  return line.size() >= 27 ? line.substr(27) : std::string();
}

// The message of every line of the log file at `path`, in order.
inline std::vector<std::string> messagesOf(const std::string& path) {
  std::vector<std::string> messages;
  for (const std::string& line : readLines(path)) messages.push_back(messageOf(line));
  return messages;
}

// How many of `messages` contain `fragment`.
inline int countContaining(const std::vector<std::string>& messages, const std::string& fragment) {
  return static_cast<int>(
      std::count_if(messages.begin(), messages.end(),
                    [&](const std::string& m) { return m.find(fragment) != std::string::npos; }));
}

// Bytes the allocator has handed out and not got back.
inline size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// The process's resident size, from /proc/self/status; -1 when unreadable.
inline long residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Runs `host` in a child process, which then leaves as a return from main
// does (static destruction included), or with `host`'s answer when that is
// not 0. Succeeds when the child ends with status 0 within the wait limit; a
// child that overruns it is killed.
inline ::testing::AssertionResult childEndsWithStatusZero(const std::function<int()>& host) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == -1) return ::testing::AssertionFailure() << "fork failed";
  if (child == 0) {
    const int code = host();
    if (code != 0) _exit(code);
    std::exit(0);
  }
  int status = 0;
  pid_t ended = 0;
  const bool exited = waitUntil([&] {
    ended = waitpid(child, &status, WNOHANG);
    return ended != 0;
  });
  if (!exited) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return ::testing::AssertionFailure() << "the child did not end within the limit";
  }
  if (ended != child) return ::testing::AssertionFailure() << "waitpid failed";
  if (!WIFEXITED(status)) {
    return ::testing::AssertionFailure()
           << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  }
  if (WEXITSTATUS(status) != 0) {
    return ::testing::AssertionFailure() << "the child ended with status " << WEXITSTATUS(status);
  }
  return ::testing::AssertionSuccess();
}

}  // namespace kep_test

#endif  // KEP_TESTS_TEST_SUPPORT_H_
