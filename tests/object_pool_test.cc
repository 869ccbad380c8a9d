// Kep_PoolAllocator: pooled objects made on one thread and freed on another
// keep their contents, blocks come back for reuse across threads (also from
// threads that ended), and a host's receivers, requests and results made
// through it go through the engine like any others.
#include "kep/object_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/weak_ptr.hpp>

#include "test_support.h"

namespace {

using kep_test::kWaitLimit;

std::atomic<int> gAlive{0};

// An object whose payload shows whether its block was handed out twice or
// overwritten while it lived. `Size` gives each test a pool of its own.
template <int Size>
class Tracked {
 public:
  explicit Tracked(uint64_t seed) : mSeed(seed) {
    for (int i = 0; i < Size; ++i) mPayload[i] = seed * 31 + static_cast<uint64_t>(i);
    ++gAlive;
  }
  ~Tracked() { --gAlive; }
  bool intact() const {
    for (int i = 0; i < Size; ++i) {
      if (mPayload[i] != mSeed * 31 + static_cast<uint64_t>(i)) return false;
    }
    return true;
  }

 private:
  uint64_t mSeed;
  uint64_t mPayload[Size];
};

// Hands objects from one thread to another.
template <typename T>
class Channel {
 public:
  void put(boost::shared_ptr<T> object) {
    std::lock_guard<std::mutex> lock(mMutex);
    mObjects.push_back(std::move(object));
    mChanged.notify_one();
  }
  // Empty when nothing came within the wait limit.
  boost::shared_ptr<T> take() {
    std::unique_lock<std::mutex> lock(mMutex);
    if (!mChanged.wait_for(lock, kWaitLimit, [this] { return !mObjects.empty(); })) return {};
    boost::shared_ptr<T> object = std::move(mObjects.front());
    mObjects.pop_front();
    return object;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::deque<boost::shared_ptr<T> > mObjects;
};

// Makes `count` objects on one thread and frees them on another, in both
// directions at once, checking each one's payload where it is freed.
TEST(ObjectPoolTest, ObjectsMadeOnOneThreadAndFreedOnAnotherKeepTheirContents) {
  typedef Tracked<5> Object;
  const int count = 20 * static_cast<int>(Kep_BlockPool<64, 8>::kBatch);
  Channel<Object> toB, toA;
  std::atomic<int> damaged{0}, missing{0};
  auto side = [&](Channel<Object>& out, Channel<Object>& in, uint64_t seedBase) {
    for (int i = 0; i < count; ++i) {
      out.put(Kep_makePooledSP<Object>(seedBase + static_cast<uint64_t>(i)));
      boost::shared_ptr<Object> received = in.take();
      if (!received) {
        ++missing;
        return;
      }
      if (!received->intact()) ++damaged;
    }
  };
  std::thread a(side, std::ref(toB), std::ref(toA), 1);
  std::thread b(side, std::ref(toA), std::ref(toB), 1000000);
  a.join();
  b.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(damaged.load(), 0);
  EXPECT_EQ(gAlive.load(), 0);
}

// A producer makes far more than a batch, a consumer frees them all and ends;
// the producer's next objects are made from those very blocks.
TEST(ObjectPoolTest, BlocksFreedOnAThreadThatEndedComeBackForReuse) {
  typedef Tracked<7> Object;
  typedef Kep_BlockPool<64, 8> Unused;  // only for its constants
  if (!Unused::kPooled) GTEST_SKIP() << "this build hands every block to the system allocator";
  const size_t count = 4 * Unused::kBatch;
  std::vector<boost::shared_ptr<Object> > made;
  std::set<const void*> blocks;
  for (size_t i = 0; i < count; ++i) {
    made.push_back(Kep_makePooledSP<Object>(i));
    blocks.insert(made.back().get());
  }
  std::thread consumer([&made] { made.clear(); });
  consumer.join();
  ASSERT_EQ(gAlive.load(), 0);
  size_t reused = 0;
  for (size_t i = 0; i < count; ++i) {
    made.push_back(Kep_makePooledSP<Object>(i));
    if (blocks.count(made.back().get()) != 0) ++reused;
    EXPECT_TRUE(made.back()->intact());
  }
  EXPECT_EQ(reused, count);
}

// The pool's cache of a thread ends at thread exit; an object that a later
// thread_local of the host releases still goes back to the pool, and is the
// first block another thread takes from it.
TEST(ObjectPoolTest, AnObjectReleasedAfterItsThreadsCacheEndedComesBackForReuse) {
  typedef Tracked<9> Object;
  struct Holder {
    boost::shared_ptr<Object> object;
  };
  static const void* released = nullptr;
  std::thread worker([] {
    // Constructed before the pool's own per-thread state, so destroyed after.
    static thread_local Holder holder;
    holder.object = Kep_makePooledSP<Object>(7);
    released = holder.object.get();
    Kep_makePooledSP<Object>(8);
  });
  worker.join();
  EXPECT_EQ(gAlive.load(), 0);
  const boost::shared_ptr<Object> next = Kep_makePooledSP<Object>(9);
  EXPECT_TRUE(next->intact());
  if (Kep_BlockPool<64, 8>::kPooled) {
    EXPECT_EQ(next.get(), released);
  }
}

// A pool grows by runs: the blocks of a run sit side by side, each exactly
// its size apart, so a block costs no allocator header. Small, middling and
// large block sizes; every block keeps what is written into it.
template <std::size_t kSize>
void checkRunsOfBlocks() {
  typedef Kep_BlockPool<kSize, 8> Pool;
  SCOPED_TRACE(testing::Message() << "block size " << kSize);
  const std::size_t runs = 3;
  std::vector<unsigned char*> blocks;
  for (std::size_t i = 0; i < runs * Pool::kBlocksPerRun; ++i) {
    blocks.push_back(static_cast<unsigned char*>(Pool::allocate()));
    std::fill(blocks.back(), blocks.back() + kSize, static_cast<unsigned char>(i));
  }
  std::size_t sideBySide = 0;
  for (std::size_t i = 1; i < blocks.size(); ++i) sideBySide += blocks[i] == blocks[i - 1] + kSize;
  std::size_t damaged = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    damaged += std::count(blocks[i], blocks[i] + kSize, static_cast<unsigned char>(i)) !=
               static_cast<std::ptrdiff_t>(kSize);
  }
  for (void* block : blocks) Pool::deallocate(block);
  EXPECT_EQ(damaged, 0u);
  EXPECT_GE(Pool::kBlocksPerRun, 1u);
  EXPECT_LE(Pool::kBlocksPerRun, Pool::kBatch);
  if (Pool::kPooled) {
    EXPECT_GE(sideBySide, blocks.size() - runs);
  }
}

TEST(ObjectPoolTest, APoolGrowsByRunsOfBlocksSideBySide) {
  checkRunsOfBlocks<8>();
  checkRunsOfBlocks<40>();
  checkRunsOfBlocks<1000>();
  checkRunsOfBlocks<20000>();
}

// A thread grows its pool by runs carved from a slab it allocates at once; a
// thread that ends hands the runs it never carved to the others, so none of
// the slab is lost: every block another thread then takes comes from it.
TEST(ObjectPoolTest, TheRunsOfASlabAThreadLeftUncarvedServeOtherThreads) {
  // A block size no other test uses, so the pool starts empty.
  typedef Kep_BlockPool<72, 8> Pool;
  if (!Pool::kPooled) GTEST_SKIP() << "this build hands every block to the system allocator";
  // Only the process's first run finds that pool empty (--gtest_repeat).
  static bool ranBefore = false;
  if (std::exchange(ranBefore, true))
    GTEST_SKIP() << "the 72-byte pool is in use since a run before";
  ASSERT_GT(Pool::kRunsPerSlab, 1u);
  const char* slab = nullptr;
  std::thread first([&slab] {
    void* block = Pool::allocate();
    slab = static_cast<const char*>(block);
    Pool::deallocate(block);
  });
  first.join();
  const std::size_t slabBytes = Pool::kRunsPerSlab * Pool::kBlocksPerRun * 72;
  std::vector<void*> blocks;
  std::size_t fromSlab = 0;
  for (std::size_t i = 0; i < Pool::kRunsPerSlab * Pool::kBlocksPerRun; ++i) {
    blocks.push_back(Pool::allocate());
    const char* const block = static_cast<const char*>(blocks.back());
    fromSlab += block >= slab && block < slab + slabBytes;
  }
  for (void* block : blocks) Pool::deallocate(block);
  EXPECT_EQ(fromSlab, blocks.size());
}

// An object's block goes back to the pool only when its last weak reference
// goes, though the object ends with its last shared one: until then the
// pool hands out other blocks.
TEST(ObjectPoolTest, ABlockComesBackOnlyAfterTheLastWeakReference) {
  typedef Tracked<11> Object;
  boost::shared_ptr<Object> object = Kep_makePooledSP<Object>(3);
  const void* const first = object.get();
  boost::weak_ptr<Object> watcher = object;
  object.reset();
  EXPECT_TRUE(watcher.expired());
  EXPECT_EQ(gAlive.load(), 0);
  const boost::shared_ptr<Object> whileWatched = Kep_makePooledSP<Object>(4);
  EXPECT_NE(whileWatched.get(), first);
  EXPECT_TRUE(whileWatched->intact());
  watcher.reset();
  const boost::shared_ptr<Object> afterwards = Kep_makePooledSP<Object>(5);
  EXPECT_TRUE(afterwards->intact());
  if (Kep_BlockPool<64, 8>::kPooled) {
    EXPECT_EQ(afterwards.get(), first);
  }
}

// A constructor that throws leaves nothing behind: the exception reaches the
// caller and the block is the next one handed out.
TEST(ObjectPoolTest, AConstructorThatThrowsGivesItsBlockBack) {
  struct Refused {};
  class Picky : public Tracked<13> {
   public:
    explicit Picky(bool refuse) : Tracked<13>(1) {
      if (refuse) throw Refused();
    }
  };
  const void* block = Kep_makePooledSP<Picky>(false).get();
  EXPECT_THROW(Kep_makePooledSP<Picky>(true), Refused);
  EXPECT_EQ(gAlive.load(), 0);
  const boost::shared_ptr<Picky> next = Kep_makePooledSP<Picky>(false);
  if (Kep_BlockPool<64, 8>::kPooled) {
    EXPECT_EQ(next.get(), block);
  }
}

// An object that hands out shared pointers to itself shares the ownership
// Kep_makePooledSP set up.
TEST(ObjectPoolTest, AnObjectMaySharePointersToItself) {
  class Self : public boost::enable_shared_from_this<Self> {};
  const boost::shared_ptr<Self> object = Kep_makePooledSP<Self>();
  const boost::shared_ptr<Self> again = object->shared_from_this();
  EXPECT_EQ(again.get(), object.get());
  EXPECT_EQ(object.use_count(), 2);
}

#if defined(__SANITIZE_ADDRESS__)
const bool kAddressSanitizer = true;
#elif defined(__has_feature)
const bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
const bool kAddressSanitizer = false;
#endif

// The pool must not hide misuse from AddressSanitizer: a pooled object read
// after its last holder let it go is reported as a heap use after free.
TEST(ObjectPoolDeathTest, AReadOfAFreedPooledObjectIsReportedByAddressSanitizer) {
  if (!kAddressSanitizer) GTEST_SKIP() << "only AddressSanitizer builds can see the misuse";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        const Tracked<3>* freed = Kep_makePooledSP<Tracked<3> >(5).get();
        std::fprintf(stderr, "%d\n", static_cast<int>(freed->intact()));
      },
      "heap-use-after-free");
}

// Arrays (n > 1) bypass the pool; a container may still use the allocator.
TEST(ObjectPoolTest, ContainersMayUseTheAllocator) {
  std::vector<uint64_t, Kep_PoolAllocator<uint64_t> > values;
  for (uint64_t i = 0; i < 1000; ++i) values.push_back(i * i);
  uint64_t wrong = 0;
  for (uint64_t i = 0; i < values.size(); ++i) wrong += values[i] != i * i;
  EXPECT_EQ(wrong, 0u);
  std::vector<char, Kep_PoolAllocator<char> > text(1, 'k');  // smaller than a free block's link
  text.reserve(1);
  EXPECT_EQ(text[0], 'k');
  EXPECT_TRUE(Kep_PoolAllocator<int>() == Kep_PoolAllocator<uint64_t>());
}

// A host's receivers, requests and results, all made through the pool, on
// the sending thread, on two workers and freed on the delivering thread.
class PooledResult : public Kep_Result {
 public:
  PooledResult(boost::shared_ptr<Kep_ResultsCB> receiver, std::vector<int>* delivered, int tag)
      : Kep_Result(receiver, true), mDelivered(delivered), mTag(tag) {}
  bool deliverNext() override {
    mDelivered->push_back(mTag);
    return false;
  }

 private:
  std::vector<int>* mDelivered;
  int mTag;
};

class PooledRequest : public Kep_Request {
 public:
  PooledRequest(boost::shared_ptr<Kep_ResultsCB> receiver, std::vector<int>* delivered, int tag)
      : Kep_Request("pooled", receiver), mDelivered(delivered), mTag(tag) {}
  void process(boost::shared_ptr<Kep_ResultQ> resultQ) override {
    resultQ->Push(Kep_makePooledSP<PooledResult>(resultsCB(), mDelivered, mTag));
  }

 private:
  std::vector<int>* mDelivered;
  int mTag;
};

TEST(ObjectPoolTest, PooledHostObjectsMakeARoundTripThroughTheEngine) {
  ASSERT_TRUE(Kep::startup(boost::make_shared<boost::function<void()> >([] {}), nullptr));
  Kep_RequestQPolicyHandle queue;
  ASSERT_TRUE(Kep::addQueue(
      boost::make_shared<Kep_RequestQPolicy>(kRequestQTypeFIFO, kThreadPriorityDefault, 2), queue));
  const int count = 2000;
  std::vector<int> delivered;
  for (int tag = 0; tag < count; ++tag) {
    const Kep_RequestID id = Kep::sendRequest(
        Kep_makePooledSP<PooledRequest>(Kep_makePooledSP<Kep_ResultsCB>(), &delivered, tag), queue);
    ASSERT_TRUE(id.isValid());
  }
  EXPECT_TRUE(kep_test::waitUntil([&delivered] {
    while (Kep::deliverNext(Kep_RequestID(Kep_RequestID::Null))) {
    }
    return delivered.size() == static_cast<size_t>(count);
  }));
  Kep::shutdown();
  std::sort(delivered.begin(), delivered.end());
  for (int tag = 0; tag < count && static_cast<size_t>(tag) < delivered.size(); ++tag) {
    ASSERT_EQ(delivered[tag], tag);
  }
}

}  // namespace
