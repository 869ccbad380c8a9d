// Threads of the layer: a thread runs a Body, is named and prioritised as
// asked, and is reached through ThreadPtr handles.
//
// ThreadControl::Create may be called from any thread. The new thread runs on
// its own copy of the body (made with Clone); the caller's body may end as soon
// as Create returns. Every exception that leaves Run is caught on the thread,
// so a body can never terminate the process.
#ifndef KEP_SRC_THREADS_THREAD_H_
#define KEP_SRC_THREADS_THREAD_H_

#include <memory>

namespace Threads {

// How a thread is started.
//
// `priority` takes the codes 1000 (lowest) to 1004 (highest); 0 and any other
// value give the default priority: the one pinned by PinDefaultPriority, or
// while none is pinned the one the creating thread has. On Linux the codes set the
// thread's nice value: 1000 is +10, 1001 is +5, 1002 is 0, 1003 is -5 and
// 1004 is -10. An unprivileged process may only raise its nice value (lower its
// priority); a code the system refuses leaves the thread at the priority it
// inherited, and never makes creation fail.
class CreateOptions {
 public:
  CreateOptions() : priority(0) {}
  virtual ~CreateOptions() = default;

  int priority;
};

// Makes the calling thread's current priority the default for threads
// created from now on, whichever thread creates them; a later call replaces
// it. Any thread.
void PinDefaultPriority();
// Threads created from now on take their creator's priority by default again.
void UnpinDefaultPriority();

// The code a thread runs. Derived classes implement Run and Clone.
class Body {
 public:
  explicit Body(const CreateOptions& options) : mOptions(options) {}
  virtual void Run() = 0;
  // A heap copy that the layer owns and runs the new thread on.
  virtual Body* Clone() const = 0;
  virtual ~Body() = default;

  const CreateOptions& Options() const { return mOptions; }

 protected:
  Body(const Body& other) = default;
  Body& operator=(const Body&) = delete;

 private:
  CreateOptions mOptions;
};

struct ThreadRecord;

// A shared handle to one thread; copies share it. Destroying a handle, the last
// one included, is harmless whether the thread still runs or has ended: a
// running thread goes on and cleans up after itself.
class ThreadPtr {
 public:
  constexpr ThreadPtr() noexcept = default;

  bool IsNull() const { return !mRecord; }
  // Whether the calling thread is the one this handle names.
  bool IsCurrentThread() const;
  // Waits until the thread has ended. Answers false, without waiting, for the
  // null handle, for a thread started detached, and when called on the thread
  // itself. Several handles may join the same thread; each returns once it has
  // ended.
  bool Join() const;

 private:
  friend class ThreadControl;
  explicit ThreadPtr(std::shared_ptr<ThreadRecord> record) : mRecord(std::move(record)) {}

  std::shared_ptr<ThreadRecord> mRecord;
};

// The handle that names no thread.
extern const ThreadPtr kNullThreadPtr;

class ThreadControl {
 public:
  // `mode` for Create.
  static constexpr int kDetached = 0;
  static constexpr int kJoinable = 1;

  // Starts a thread that runs Run() on body.Clone(). `name` (may be null) is
  // given to the OS thread, cut to the 15 characters Linux keeps. A thread
  // created kJoinable can be joined through its handles. Raises ThreadError
  // when no thread can be started.
  static ThreadPtr Create(const Body& body, const char* name, int mode);
};

}  // namespace Threads

#endif  // KEP_SRC_THREADS_THREAD_H_
