// Error values and exception classes of the threading layer.
#ifndef KEP_SRC_THREADS_ERRORS_H_
#define KEP_SRC_THREADS_ERRORS_H_

#include <stdexcept>
#include <string>

namespace Threads {

// Answer of operations that report a status rather than a bool.
enum ThreadErrorCode {
  kThreadOk = 0,
  kThreadNotOwner = 1,  // Unlock by a thread that does not hold the mutex.
  kThreadSystemError = 2,
};

// Raised when the platform refuses a resource: a thread that cannot be
// created, a mutex or semaphore that cannot be initialised.
class ThreadError : public std::runtime_error {
 public:
  explicit ThreadError(const std::string& what) : std::runtime_error(what) {}
};

// Thrown by a thread's own code to end that thread in order: the layer's
// thread entry catches it (as it catches everything else) and the thread
// returns normally. The engine never throws it.
class ExitException {
 public:
  ExitException() = default;
  virtual ~ExitException() = default;
};

}  // namespace Threads

#endif  // KEP_SRC_THREADS_ERRORS_H_
