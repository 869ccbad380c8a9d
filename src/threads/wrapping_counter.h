// WrappingCounter: a process-wide source of fresh 32-bit numbers that wrap
// and pass a few reserved values.
//
// The numbers come from a 64-bit position that only grows, one atomic
// increment per number taken (one more per reserved value passed), so
// threads taking numbers at once never retry. The position also tells when a
// number was taken: NextPositionOf says where a number comes round again.
// Any thread may call any operation. Objects are meant to be namespace-scope
// statics, set up before any code runs.
#ifndef KEP_SRC_THREADS_WRAPPING_COUNTER_H_
#define KEP_SRC_THREADS_WRAPPING_COUNTER_H_

#include <stdint.h>

#include <atomic>

namespace Threads {

class WrappingCounter {
 public:
  // The numbers reserved are 0 and the `reservedBelowZero` numbers below it
  // (as 32-bit words: 4294967295, 4294967294, ...). The first number is 1.
  constexpr explicit WrappingCounter(uint32_t reservedBelowZero)
      : mReservedBelowZero(reservedBelowZero), mPosition(0) {}

  WrappingCounter(const WrappingCounter&) = delete;
  WrappingCounter& operator=(const WrappingCounter&) = delete;

  // The next number that is not reserved.
  uint32_t Take() {
    uint32_t number;
    do {
      number = NumberAt(mPosition.fetch_add(1, std::memory_order_relaxed) + 1);
    } while (IsReserved(number));
    return number;
  }

  // The position of the last number taken: every number taken before a call
  // that happens before this one is counted.
  uint64_t Position() const { return mPosition.load(std::memory_order_acquire); }

  // The first position after `after` at which `number` is taken.
  static uint64_t NextPositionOf(uint32_t number, uint64_t after) {
    return after + 1 + static_cast<uint32_t>(number - NumberAt(after) - 1);
  }

  // Moves the position forward, never back, to where `last` was the last
  // number taken; stays where `last` already was. For tests that need the
  // wrap.
  void PlaceAfter(uint32_t last) {
    if (Last() != last) mPosition.store(NextPositionOf(last, Position()));
  }
  uint32_t Last() const { return NumberAt(Position()); }

 private:
  static uint32_t NumberAt(uint64_t position) { return static_cast<uint32_t>(position); }
  bool IsReserved(uint32_t number) const {
    return static_cast<uint32_t>(number + mReservedBelowZero) <= mReservedBelowZero;
  }

  const uint32_t mReservedBelowZero;
  std::atomic<uint64_t> mPosition;
};

}  // namespace Threads

#endif  // KEP_SRC_THREADS_WRAPPING_COUNTER_H_
