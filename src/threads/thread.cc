#include "threads/thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "threads/errors.h"
#include "threads/thread_test_seam.h"

namespace Threads {

struct ThreadRecord {
  ~ThreadRecord() {
    // The last handle may go while the thread runs, or on the thread itself:
    // detaching lets it finish on its own.
    if (thread.joinable()) thread.detach();
  }

  std::mutex joinMutex;
  std::thread thread;  // Set by Create before any handle is handed out.
  std::thread::id id;
  bool joinable = false;
};

const ThreadPtr kNullThreadPtr;

namespace {

constexpr size_t kMaxThreadNameLength = 15;

std::mutex& CreateFailureMutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<bool()>& CreateFailure() {
  static std::function<bool()> shouldFail;
  return shouldFail;
}

bool CreationShouldFail() {
  std::lock_guard<std::mutex> lock(CreateFailureMutex());
  return CreateFailure() && CreateFailure()();
}

// Nice value for a priority code; false for codes that keep the inherited one.
bool NiceValueFor(int priority, int& nice) {
  if (priority < 1000 || priority > 1004) return false;
  static const int kNice[] = {10, 5, 0, -5, -10};
  nice = kNice[priority - 1000];
  return true;
}

// Nice values run from -20 to 19: this one means none is pinned.
constexpr int kNoPinnedNice = 100;
std::atomic<int> sPinnedNice(kNoPinnedNice);

id_t CallingThreadID() { return static_cast<id_t>(syscall(SYS_gettid)); }

void ApplyNameAndPriority(const std::string& name, int priority) {
  if (!name.empty()) {
    pthread_setname_np(pthread_self(), name.substr(0, kMaxThreadNameLength).c_str());
  }
  int nice;
  if (!NiceValueFor(priority, nice)) nice = sPinnedNice.load();
  if (nice != kNoPinnedNice) {
    // Refused without privilege when it would raise priority; the thread then
    // runs at the priority it inherited.
    setpriority(PRIO_PROCESS, CallingThreadID(), nice);
  }
}

}  // namespace

void PinDefaultPriority() {
  // -1 is a nice value too: only errno tells a failure.
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, CallingThreadID());
  if (errno == 0) sPinnedNice.store(nice);
}

void UnpinDefaultPriority() { sPinnedNice.store(kNoPinnedNice); }

namespace {

void RunBody(Body* body) {
  try {
    body->Run();
  } catch (const ExitException&) {
    // The body asked to end its thread: an orderly end.
  } catch (...) {
    // Nothing above a thread's entry can handle it; ending the thread is the
    // only answer that does not take the process down.
  }
}

}  // namespace

bool ThreadPtr::IsCurrentThread() const {
  if (!mRecord) return false;
  std::lock_guard<std::mutex> lock(mRecord->joinMutex);
  return mRecord->id == std::this_thread::get_id();
}

bool ThreadPtr::Join() const {
  if (!mRecord) return false;
  std::lock_guard<std::mutex> lock(mRecord->joinMutex);
  if (!mRecord->joinable) return false;
  if (mRecord->id == std::this_thread::get_id()) return false;
  if (mRecord->thread.joinable()) mRecord->thread.join();
  return true;
}

ThreadPtr ThreadControl::Create(const Body& body, const char* name, int mode) {
  if (CreationShouldFail()) throw ThreadError("thread creation refused by test seam");
  std::unique_ptr<Body> copy(body.Clone());
  if (!copy) throw ThreadError("thread body could not be copied");
  const std::string threadName = name ? name : "";
  const int priority = copy->Options().priority;

  auto record = std::make_shared<ThreadRecord>();
  std::lock_guard<std::mutex> lock(record->joinMutex);
  try {
    record->thread = std::thread([threadName, priority, owned = std::move(copy)]() {
      ApplyNameAndPriority(threadName, priority);
      RunBody(owned.get());
    });
  } catch (const std::system_error& error) {
    throw ThreadError(std::string("cannot start thread: ") + error.what());
  }
  record->id = record->thread.get_id();
  record->joinable = mode == kJoinable;
  if (!record->joinable) record->thread.detach();
  return ThreadPtr(std::move(record));
}

}  // namespace Threads

namespace kep_testing {

void SetThreadCreateFailure(std::function<bool()> shouldFail) {
  std::lock_guard<std::mutex> lock(Threads::CreateFailureMutex());
  Threads::CreateFailure() = std::move(shouldFail);
}

}  // namespace kep_testing
