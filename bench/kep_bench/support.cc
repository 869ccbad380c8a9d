// The jobs, the sink, the gate and the allocation counter of kep-bench.
#include <stdlib.h>

#include <new>

#include "bench.h"

namespace kepbench {

namespace {

// Released by the add in runJob and acquired in producedCount, so a thread that reads a count also
// sees what the workers wrote before those adds.
std::atomic<uint64_t> gProduced{0};

// Guards gHeld and gReleased. The one condition variable carries both news, a worker arriving and
// the release, so it needs notify_all: notify_one could wake a waiter whose own condition is still
// false.
std::mutex gHoldMutex;
std::condition_variable gHoldChanged;
int gHeld = 0;
// Not set back once true, and gHeld only grows, so a kHold job that runs after the release passes
// straight through.
bool gReleased = false;

std::atomic<bool> gCounting{false};
std::atomic<uint64_t> gAllocations{0};
std::atomic<uint64_t> gHostAllocations{0};
std::atomic<uint64_t> gBytes{0};
std::atomic<uint64_t> gHostBytes{0};
// Per thread, so a host scope on one thread does not claim what other threads allocate meanwhile.
thread_local bool tHostScope = false;

}  // namespace

// Each step can be undone modulo 2^64, so different tags give different values, and a value
// delivered under another request's tag shows up as wrong in Sink::result.
uint64_t expectedValue(uint64_t tag) {
  uint64_t z = tag + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

uint64_t runJob(uint64_t tag, Job job) {
  if (job == Job::kHold) {
    std::unique_lock<std::mutex> lock(gHoldMutex);
    // Counted before waiting, so that waitForHeldWorkers can see this worker; the wait then gives
    // up the mutex and lets the next one in.
    ++gHeld;
    gHoldChanged.notify_all();
    gHoldChanged.wait(lock, [] { return gReleased; });
  }
  const uint64_t value = expectedValue(tag);
  if (job == Job::kCounted) gProduced.fetch_add(1, std::memory_order_release);
  return value;
}

uint64_t producedCount() { return gProduced.load(std::memory_order_acquire); }

// Needs as many workers free to take kHold jobs as count says; with fewer, it goes on blocking, as
// held workers take no further job before the release.
void waitForHeldWorkers(int count) {
  std::unique_lock<std::mutex> lock(gHoldMutex);
  gHoldChanged.wait(lock, [count] { return gHeld >= count; });
}

void releaseHeldWorkers() {
  std::lock_guard<std::mutex> lock(gHoldMutex);
  gReleased = true;
  gHoldChanged.notify_all();
}

Sink::Sink(uint64_t tags) : mState(tags, kNone) {}

void Sink::result(uint64_t tag, uint64_t value) {
  ++mResults;
  // Wraps modulo 2^64 and does not depend on the order of arrival. Duplicates and unknown tags are
  // added too.
  mChecksum += value;
  if (value != expectedValue(tag)) ++mWrongValues;
  // The range check must come before the indexing: with 4 tags, 0 to 3 are known and 4 is not.
  if (tag >= mState.size()) {
    ++mUnknownTags;
  } else if (mState[tag] != kNone) {
    ++mDuplicates;
  } else {
    mState[tag] = kResult;
  }
}

void Sink::canceled(uint64_t tag) {
  ++mCanceled;
  if (tag >= mState.size()) {
    ++mUnknownTags;
  } else if (mState[tag] != kNone) {
    // The state is shared with result(), so a tag answered once with a result and once as canceled
    // also counts here; the first answer stays recorded.
    ++mDuplicates;
  } else {
    mState[tag] = kCanceled;
  }
}

// Empty when everything matches; otherwise the problems are strung together, such as " 9 results
// handled, 10 expected;".
std::string Sink::verifyCounts(uint64_t wantResults, uint64_t wantCanceled,
                               uint64_t checksum) const {
  std::string problems;
  if (mResults != wantResults) {
    problems += " " + std::to_string(mResults) + " results handled, " +
                std::to_string(wantResults) + " expected;";
  }
  if (mCanceled + mCanceledUntagged != wantCanceled) {
    problems += " " + std::to_string(mCanceled + mCanceledUntagged) + " canceled answers, " +
                std::to_string(wantCanceled) + " expected;";
  }
  if (mChecksum != checksum) problems += " checksum wrong;";
  if (mWrongValues != 0) problems += " " + std::to_string(mWrongValues) + " wrong values;";
  if (mDuplicates != 0) problems += " " + std::to_string(mDuplicates) + " handled twice;";
  if (mUnknownTags != 0) problems += " " + std::to_string(mUnknownTags) + " unknown tags;";
  return problems;
}

void Gate::open() {
  std::lock_guard<std::mutex> lock(mMutex);
  // Set under the mutex, so a waiter cannot miss the wake-up between testing mOpen and going to
  // sleep.
  mOpen = true;
  mOpened.notify_all();
}

void Gate::wait() {
  std::unique_lock<std::mutex> lock(mMutex);
  mOpened.wait(lock, [this] { return mOpen; });
}

void startCountingAllocations() {
  gAllocations.store(0);
  gHostAllocations.store(0);
  gBytes.store(0);
  gHostBytes.store(0);
  // Switched on last; earlier, the zeroing could wipe out allocations already counted.
  gCounting.store(true);
}

// A thread already past the check in countAllocation may still add its allocation after this.
void stopCountingAllocations() { gCounting.store(false); }
uint64_t countedAllocations() { return gAllocations.load(); }
uint64_t countedHostAllocations() { return gHostAllocations.load(); }
uint64_t countedBytes() { return gBytes.load(); }
uint64_t countedHostBytes() { return gHostBytes.load(); }

// Only the object that found the flag clear clears it again, so a nested scope leaves the outer
// one in force. Destroy it on the thread that made it, since the flag belongs to that thread.
HostAllocations::HostAllocations() : mOuter(!tHostScope) { tHostScope = true; }
HostAllocations::~HostAllocations() {
  if (mOuter) tHostScope = false;
}

namespace {

// The bytes are those asked for, not what the allocator rounds them up to.
void countAllocation(std::size_t size) {
  if (!gCounting.load(std::memory_order_relaxed)) return;
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  gBytes.fetch_add(size, std::memory_order_relaxed);
  // Host allocations are in both totals; subtract the host counters to get the rest.
  if (tHostScope) {
    gHostAllocations.fetch_add(1, std::memory_order_relaxed);
    gHostBytes.fetch_add(size, std::memory_order_relaxed);
  }
}

void* allocate(std::size_t size) {
  countAllocation(size);
  // malloc(0) may return null, which would look like a failure here, while operator new must
  // return a real pointer for size 0.
  void* memory = malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
  countAllocation(size);
  const std::size_t align = static_cast<std::size_t>(alignment);
  // Rounds up to a multiple of the alignment, as C11 asked of aligned_alloc: 100 bytes at 64
  // become 163 / 64 * 64 = 128. Size 0 stays 0, so the next line asks for one whole alignment
  // unit.
  const std::size_t rounded = (size + align - 1) / align * align;
  void* memory = aligned_alloc(align, rounded == 0 ? align : rounded);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

}  // namespace

}  // namespace kepbench

// The program's own global allocation functions, so that every allocation
// through operator new, in the program, in libkep.so and in the peers'
// headers, can be counted.
void* operator new(std::size_t size) { return kepbench::allocate(size); }
void* operator new[](std::size_t size) { return kepbench::allocate(size); }
// The bad_alloc must be caught here: leaving a noexcept function, it would end the program instead
// of giving the caller null.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return kepbench::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return kepbench::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return kepbench::allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return kepbench::allocateAligned(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return kepbench::allocateAligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return kepbench::allocateAligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

// Memory from malloc and from aligned_alloc both goes back through free, so every form of delete
// can ignore its size and alignment. Changing the allocator in allocate or allocateAligned means
// changing these as well.
void operator delete(void* memory) noexcept { free(memory); }
void operator delete[](void* memory) noexcept { free(memory); }
void operator delete(void* memory, std::size_t) noexcept { free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { free(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
  free(memory);
}
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
  free(memory);
}
