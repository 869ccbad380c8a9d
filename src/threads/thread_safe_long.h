// ThreadSafeLong: a 32-bit counter that any thread may change atomically.
#ifndef KEP_SRC_THREADS_THREAD_SAFE_LONG_H_
#define KEP_SRC_THREADS_THREAD_SAFE_LONG_H_

#include <atomic>
#include <cstdint>

namespace Threads {

class ThreadSafeLong {
 public:
  ThreadSafeLong() : mValue(0) {}

  ThreadSafeLong(const ThreadSafeLong&) = delete;
  ThreadSafeLong& operator=(const ThreadSafeLong&) = delete;

  // Each answers the value after its own change.
  long operator++() { return mValue.fetch_add(1, std::memory_order_acq_rel) + 1; }
  long operator--() { return mValue.fetch_sub(1, std::memory_order_acq_rel) - 1; }

  long Value() const { return mValue.load(std::memory_order_acquire); }

 private:
  std::atomic<int32_t> mValue;
};

}  // namespace Threads

#endif  // KEP_SRC_THREADS_THREAD_SAFE_LONG_H_
