/// @file
/// Kep_makePooledSP and Kep_PoolAllocator: cheap receivers, requests and
/// results for hosts that send many small requests.
///
/// A host makes a receiver and a request on the sending thread and a result on
/// a worker; kep frees the request on the worker and the receiver and the
/// result on the delivering thread. Every object is freed on another thread
/// than the one that made it, which is the case general-purpose allocators
/// handle worst: with glibc's, each such free misses the freeing thread's cache
/// and goes back to the making thread's arena under a lock, and with trivial
/// work that costs more than all of kep's hand-offs.
///
/// Made through Kep_makePooledSP, each object and its reference counts are one
/// block from a pool kept for blocks of that size:
///
///     boost::shared_ptr<MyRequest> request =
///         Kep_makePooledSP<MyRequest>(Kep_makePooledSP<Kep_ResultsCB>(), more, arguments);
///
/// (Kep_PooledObject lays the block out: the object and 32 bytes of counts on a 64-bit
/// platform. Kep_PoolAllocator hands out blocks of the same pools to `boost::allocate_shared`,
/// whose counts take 8 bytes more, or to a container.) Each thread keeps its own list of free
/// blocks and takes from it without a lock. A thread that frees more than it makes hands its
/// surplus on in batches of Kep_BlockPool::kBatch blocks through one mutex-guarded list, and a
/// thread that makes more than it frees takes a batch back from there: one lock per batch, not per
/// object. A thread's free blocks go to that list when the thread ends.
///
/// Nothing global changes: only objects made through these come from the pools, and
/// the process's allocator serves everything else. A pool grows by runs of blocks carved from
/// one system allocation each, so a block costs its size and no allocator header. The pools
/// keep their blocks for reuse and never give them back to the system, so each holds about as
/// many blocks as the most objects of its size that were alive at once.
///
/// Memory checkers: in AddressSanitizer builds, and wherever KEP_OBJECT_POOL_BYPASS is defined
/// (for valgrind's memcheck, say), the allocator hands every block straight to `operator new`
/// and `operator delete`, so a use after free or a double free is reported as without it.
///
/// Threads: any thread may make and free pooled objects, including threads that end while
/// objects they made are still alive.
#ifndef KEP_OBJECT_POOL_H_
#define KEP_OBJECT_POOL_H_

#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#if !defined(KEP_OBJECT_POOL_BYPASS)
#if defined(__SANITIZE_ADDRESS__)
/// Defined (by the host, or here in AddressSanitizer and MemorySanitizer
/// builds) to hand every pooled block to the system allocator.
#define KEP_OBJECT_POOL_BYPASS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define KEP_OBJECT_POOL_BYPASS 1
#endif
#endif
#endif

#ifdef KEP_OBJECT_POOL_BYPASS
/// Kep_BlockPool::kPooled: false, every block goes to the system allocator.
#define KEP_OBJECT_POOL_POOLED_ false
#else
/// Kep_BlockPool::kPooled: true, blocks come from the pools.
#define KEP_OBJECT_POOL_POOLED_ true
#endif

/// The free blocks of one block size and alignment, shared by every
/// Kep_PoolAllocator whose type has that size. Used through Kep_PoolAllocator.
template <std::size_t kSize, std::size_t kAlign>
class Kep_BlockPool {
 public:
  /// Blocks a thread hands on, or takes back, at a time.
  static const std::size_t kBatch = 64;

  /// Whether blocks come from the pool; false where KEP_OBJECT_POOL_BYPASS
  /// hands them to the system allocator.
  static const bool kPooled = KEP_OBJECT_POOL_POOLED_;

  /// The most bytes a run of blocks takes, unless one block is larger.
  static const std::size_t kRunBytes = 16384;

  /// Blocks of one run, a thread's unit of growth: as many as fit in
  /// kRunBytes, at most a batch, at least one.
  static const std::size_t kBlocksPerRun =
      kSize * kBatch <= kRunBytes ? kBatch : (kSize < kRunBytes ? kRunBytes / kSize : 1);

  /// Runs carved from one system allocation, a slab of about 64 KiB (one run
  /// when a run is larger): a growing pool asks the system allocator, and it
  /// the kernel, for memory a sixteenth as often as with a run at a time.
  static const std::size_t kRunsPerSlab =
      kBlocksPerRun * kSize >= 65536 ? 1 : 65536 / (kBlocksPerRun * kSize);

  /// A block of kSize bytes aligned to kAlign; throws std::bad_alloc.
  static void* allocate() {
    if (!kPooled) return ::operator new(kSize);
    Cache& cache = threadCache();
    if (cache.current.head == nullptr) return allocateSlowly(cache);
    return pop(cache.current);
  }

  /// Takes back a block from allocate(), made on any thread.
  static void deallocate(void* memory) noexcept {
    if (!kPooled) {
      ::operator delete(memory);
      return;
    }
    Cache& cache = threadCache();
    Block* const block = static_cast<Block*>(memory);
    // An empty list and a full one share one test: the thread's first free,
    // a free after the thread's cache ended, and a free that makes room.
    if (cache.current.count % kBatch == 0) {
      deallocateSlowly(cache, block);
      return;
    }
    push(cache.current, block);
  }

 private:
  static_assert(kAlign <= alignof(std::max_align_t), "over-aligned types are not pooled");
  static_assert(kSize >= sizeof(void*), "a pooled block holds at least a pointer");
  static_assert(kSize % alignof(void*) == 0 && kSize % kAlign == 0,
                "blocks side by side in a run keep their link and their object aligned");

  struct Block {
    Block* next;
  };
  // A list of free blocks and its length.
  struct Batch {
    Block* head;
    std::size_t count;
  };
  // A thread's own free blocks: `current` serves allocate and takes freed
  // blocks; a full `current` moves to `spare`, and a full `spare` goes to
  // the shared list. Zero-initialised and trivially destructible, so a thread
  // reaches it without a guard; the Owner below empties it when the thread
  // ends. A cache gets its first block on a slow path, with `current` empty,
  // and registers its Owner there, so the fast paths test nothing else.
  struct Cache {
    Batch current;
    Batch spare;
    // The runs of the thread's slab not carved yet.
    char* slabNext;
    char* slabEnd;
    bool registered;
    bool ended;
  };
  struct Shared {
    std::mutex mutex;
    std::vector<Batch> batches;  // guarded by mutex
    // Blocks handed on while `batches` found no memory to grow, as one list;
    // guarded by mutex. Frees must not fail, so they never wait for memory.
    Batch loose;
    // The batches there, counting `loose` as one, for a look without the
    // lock: a thread that makes more than it frees finds the list empty as
    // often as not while the pool grows.
    std::atomic<std::size_t> available{0};
  };
  // Hands a thread's free blocks to the shared list when the thread ends.
  struct Owner {
    ~Owner() {
      Cache& cache = threadCache();
      give(cache.current);
      give(cache.spare);
      while (cache.slabNext != cache.slabEnd) give(carveRun(cache));
      cache.current = cache.spare = Batch();
      cache.ended = true;
    }
  };

  static Cache& threadCache() {
    static thread_local Cache cache;
    return cache;
  }

  static void registerOwner(Cache& cache) {
    if (cache.registered) return;
    cache.registered = true;
    static thread_local Owner owner;
    (void)owner;
  }

  // Takes the first block of a batch that holds one.
  static Block* pop(Batch& batch) {
    Block* const block = batch.head;
    batch.head = block->next;
    --batch.count;
    return block;
  }

  static void push(Batch& batch, Block* block) {
    block->next = batch.head;
    batch.head = block;
    ++batch.count;
  }

  // allocate() with an empty `current`.
  static void* allocateSlowly(Cache& cache) {
    registerOwner(cache);
    // A thread whose cache is gone takes a block of its own, which joins the
    // pool when it is freed.
    if (cache.ended) return ::operator new(kSize);
    if (!refill(cache)) cache.current = carveRun(cache);
    return pop(cache.current);
  }

  // deallocate() with an empty or a full `current`.
  static void deallocateSlowly(Cache& cache, Block* block) noexcept {
    registerOwner(cache);
    if (cache.ended) {
      // The thread's cache is gone (a thread_local of the host released an
      // object after it). The block may lie inside a run, which the system
      // allocator cannot take back piecemeal, so it goes to the shared list.
      block->next = nullptr;
      give(Batch{block, 1});
      return;
    }
    if (cache.current.count == kBatch) retire(cache);
    push(cache.current, block);
  }

  // Never destroyed: threads may free blocks while the process ends.
  static Shared& shared() {
    static Shared* const pool = new Shared();
    return *pool;
  }

  // Called where a failure cannot be reported (a free, a thread's end): a
  // batch that finds no room in `batches` joins the loose blocks instead.
  static void give(const Batch& batch) noexcept {
    if (batch.count == 0) return;
    Shared& pool = shared();
    std::lock_guard<std::mutex> lock(pool.mutex);
    try {
      pool.batches.push_back(batch);
    } catch (const std::bad_alloc&) {
      join(pool.loose, batch);
    }
    noteAvailable(pool);
  }

  static void noteAvailable(Shared& pool) {
    pool.available.store(pool.batches.size() + (pool.loose.count != 0 ? 1 : 0),
                         std::memory_order_relaxed);
  }

  // Links `batch` in front of `into`.
  static void join(Batch& into, const Batch& batch) {
    Block* last = batch.head;
    while (last->next != nullptr) last = last->next;
    last->next = into.head;
    into.head = batch.head;
    into.count += batch.count;
  }

  // Unlinks up to a batch of blocks from the front of `from`.
  static Batch split(Batch& from) {
    const std::size_t count = from.count < kBatch ? from.count : kBatch;
    Block* last = from.head;
    for (std::size_t i = 1; i < count; ++i) last = last->next;
    const Batch taken{from.head, count};
    from.head = last->next;
    from.count -= count;
    last->next = nullptr;
    return taken;
  }

  // Refills an empty `current` from the spare or the shared list; false when
  // both are empty.
  static bool refill(Cache& cache) {
    if (cache.spare.count != 0) {
      cache.current = cache.spare;
      cache.spare = Batch();
      return true;
    }
    Shared& pool = shared();
    if (pool.available.load(std::memory_order_relaxed) == 0) return false;
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (pool.loose.count != 0) {
      cache.current = split(pool.loose);
    } else if (!pool.batches.empty()) {
      cache.current = pool.batches.back();
      pool.batches.pop_back();
    } else {
      return false;
    }
    noteAvailable(pool);
    return true;
  }

  // A batch of kBlocksPerRun fresh blocks, side by side, linked in address
  // order: the next run of the thread's slab, made when the last is used.
  static Batch carveRun(Cache& cache) {
    const std::size_t runBytes = kBlocksPerRun * kSize;
    if (cache.slabNext == cache.slabEnd) {
      cache.slabNext = static_cast<char*>(::operator new(kRunsPerSlab* runBytes));
      cache.slabEnd = cache.slabNext + kRunsPerSlab * runBytes;
    }
    char* const run = cache.slabNext;
    cache.slabNext += runBytes;
    Block* head = nullptr;
    for (std::size_t i = kBlocksPerRun; i != 0; --i) {
      Block* const block = reinterpret_cast<Block*>(run + (i - 1) * kSize);
      block->next = head;
      head = block;
    }
    return Batch{head, kBlocksPerRun};
  }

  // Makes room in a full `current`.
  static void retire(Cache& cache) {
    give(cache.spare);
    cache.spare = cache.current;
    cache.current = Batch();
  }
};

template <std::size_t kSize, std::size_t kAlign>
const std::size_t Kep_BlockPool<kSize, kAlign>::kBatch;
template <std::size_t kSize, std::size_t kAlign>
const bool Kep_BlockPool<kSize, kAlign>::kPooled;
template <std::size_t kSize, std::size_t kAlign>
const std::size_t Kep_BlockPool<kSize, kAlign>::kBlocksPerRun;
template <std::size_t kSize, std::size_t kAlign>
const std::size_t Kep_BlockPool<kSize, kAlign>::kRunBytes;
template <std::size_t kSize, std::size_t kAlign>
const std::size_t Kep_BlockPool<kSize, kAlign>::kRunsPerSlab;

/// A standard allocator whose single objects come from the Kep_BlockPool of
/// their size; arrays come from `operator new`. Stateless: all allocators
/// compare equal, and memory from one may be freed through any other, on any
/// thread. Meant for `boost::allocate_shared` (see Kep_makePooledSP).
template <typename T>
class Kep_PoolAllocator {
 public:
  /// The type this allocator makes room for.
  typedef T value_type;

  /// Stateless: every allocator is as good as any other.
  Kep_PoolAllocator() noexcept {}
  /// The rebinding conversion the standard's allocator model asks for.
  template <typename U>
  Kep_PoolAllocator(const Kep_PoolAllocator<U>&) noexcept {}

  /// Room for `n` objects of T: one from the pool, several from `operator new`.
  T* allocate(std::size_t n) {
    // Where blocks go to the system allocator, they are exactly as large as
    // asked, so that a memory checker sees a write past the object.
    if (n != 1 || !Pool::kPooled) return static_cast<T*>(::operator new(n * sizeof(T)));
    return static_cast<T*>(Pool::allocate());
  }

  /// Gives back room from allocate(n) of any Kep_PoolAllocator, on any thread.
  void deallocate(T* memory, std::size_t n) noexcept {
    if (n != 1 || !Pool::kPooled) {
      ::operator delete(memory);
    } else {
      Pool::deallocate(memory);
    }
  }

  /// Always true: memory from one allocator may be freed through any other.
  template <typename U>
  bool operator==(const Kep_PoolAllocator<U>&) const noexcept {
    return true;
  }
  /// Always false.
  template <typename U>
  bool operator!=(const Kep_PoolAllocator<U>&) const noexcept {
    return false;
  }

 private:
  // A free block holds the pointer to the next one, so blocks are a whole
  // number of pointers long.
  typedef Kep_BlockPool<(sizeof(T) + sizeof(void*) - 1) / sizeof(void*) * sizeof(void*), alignof(T)>
      Pool;
};

/// How Kep_makePooledSP lays out an object: its reference counts first and the
/// object right behind them, in one block of the Kep_BlockPool of their joint
/// size. The counts are a boost::shared_ptr control block holding the object's
/// address, an empty deleter and an empty allocator; the one
/// `boost::allocate_shared` makes holds the object itself, with a flag and a
/// second allocator beside it, 8 bytes more. The block goes back to its pool
/// with the last weak reference. Used through Kep_makePooledSP, on any thread.
template <typename T>
class Kep_PooledObject {
 public:
  /// Makes a T from `args`; throws what T's constructor throws, or
  /// std::bad_alloc, and then keeps no memory.
  template <typename... Args>
  static boost::shared_ptr<T> make(Args&&... args) {
    void* const block = allocateBlock();
    T* object;
    try {
      object = ::new (static_cast<char*>(block) + kObjectOffset) T(std::forward<Args>(args)...);
    } catch (...) {
      deallocateBlock(block);
      throw;
    }
    // The shared_ptr's constructor makes its control block through a copy
    // of the allocator, at once and on this thread: there it takes the
    // block the object already sits in.
    pendingBlock() = block;
    return boost::shared_ptr<T>(object, Destroy(), Allocator<T>());
  }

 private:
  // Ends the object; its block goes when the control block does, after the
  // last weak reference.
  struct Destroy {
    void operator()(T* object) const noexcept { object->~T(); }
  };

  // The control block's allocator: hands out the pending block, and takes the
  // whole block back. boost makes one control block at a time.
  template <typename U>
  class Allocator {
   public:
    typedef U value_type;
    Allocator() noexcept {}
    template <typename V>
    Allocator(const Allocator<V>&) noexcept {}
    U* allocate(std::size_t) {
      static_assert(std::is_same<U, Control>::value, "only the control block is allocated");
      return static_cast<U*>(pendingBlock());
    }
    void deallocate(U* control, std::size_t) noexcept { deallocateBlock(control); }
    template <typename V>
    bool operator==(const Allocator<V>&) const noexcept {
      return true;
    }
    template <typename V>
    bool operator!=(const Allocator<V>&) const noexcept {
      return false;
    }
  };

  typedef boost::detail::sp_counted_impl_pda<T*, Destroy, Allocator<T> > Control;

  static const std::size_t kObjectOffset =
      (sizeof(Control) + alignof(T) - 1) / alignof(T) * alignof(T);
  static const std::size_t kBlockBytes = kObjectOffset + sizeof(T);
  static const std::size_t kBlockAlign = alignof(T) > alignof(Control) ? alignof(T)
                                                                       : alignof(Control);
  // A free block holds the pointer to the next one, so blocks are a whole
  // number of pointers long.
  typedef Kep_BlockPool<(kBlockBytes + sizeof(void*) - 1) / sizeof(void*) * sizeof(void*),
                        kBlockAlign>
      Pool;

  // Where blocks go to the system allocator they end with the object, so a
  // memory checker sees a write past it.
  static void* allocateBlock() {
    return Pool::kPooled ? Pool::allocate() : ::operator new(kBlockBytes);
  }
  static void deallocateBlock(void* block) noexcept {
    if (Pool::kPooled) {
      Pool::deallocate(block);
    } else {
      ::operator delete(block);
    }
  }

  // The block make() has put an object in, for the control block to take.
  static void*& pendingBlock() {
    static thread_local void* pending = nullptr;
    return pending;
  }
};

template <typename T>
const std::size_t Kep_PooledObject<T>::kObjectOffset;
template <typename T>
const std::size_t Kep_PooledObject<T>::kBlockBytes;
template <typename T>
const std::size_t Kep_PooledObject<T>::kBlockAlign;

/// Makes a T from `args` in one pooled block together with its reference
/// counts; the way a host makes its receivers, requests and results cheaply.
template <typename T, typename... Args>
boost::shared_ptr<T> Kep_makePooledSP(Args&&... args) {
  return Kep_PooledObject<T>::make(std::forward<Args>(args)...);
}

#endif  // KEP_OBJECT_POOL_H_
