// Core_ThreadSafeQueue: order at both ends, empty pops, removal by object,
// clearing, and atomic operations under concurrent use.
#include "threads/thread_safe_queue.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "test_support.h"

namespace {

typedef boost::shared_ptr<std::string> Item;
typedef Core_ThreadSafeQueue<Item> ItemQueue;

Item make(const char* text) { return boost::make_shared<std::string>(text); }

// Pops from the front until the queue is empty and answers the texts, "-" for
// an empty element.
std::vector<std::string> drainFront(ItemQueue& queue) {
  std::vector<std::string> texts;
  for (Item item; queue.PopFront(item); item.reset()) texts.push_back(item ? *item : "-");
  return texts;
}

std::vector<std::string> drainBack(ItemQueue& queue) {
  std::vector<std::string> texts;
  for (Item item; queue.PopBack(item); item.reset()) texts.push_back(item ? *item : "-");
  return texts;
}

// A queue that lets a test hand one of its own elements to Remove by
// reference.
class ExposedQueue : public ItemQueue {
 public:
  // Used by one thread only; the reference outlives the lock on purpose.
  const Item& head() {
    Threads::MutexTenure lock(*mMutex, nullptr);
    return mList.front();
  }
};

TEST(ThreadSafeQueueTest, PushAtBothEndsGivesOrderFromEitherEnd) {
  const Item a = make("a"), b = make("b"), c = make("c");
  ItemQueue queue;
  queue.Push(a);
  queue.Push(b);
  queue.PushFront(c);
  EXPECT_EQ(3, queue.GetSize());
  EXPECT_EQ(c, queue.Front());
  EXPECT_EQ(3, queue.GetSize()) << "Front must not take the head";
  EXPECT_EQ((std::vector<std::string>{"c", "a", "b"}), drainFront(queue));
  EXPECT_EQ(0, queue.GetSize());

  queue.Push(a);
  queue.Push(b);
  queue.PushFront(c);
  EXPECT_EQ((std::vector<std::string>{"b", "a", "c"}), drainBack(queue));
  EXPECT_EQ(0, queue.GetSize());
}

TEST(ThreadSafeQueueTest, PopOnEmptyQueueLeavesOutArgumentUntouched) {
  ItemQueue queue;
  const Item kept = make("kept");
  Item out = kept;
  EXPECT_FALSE(queue.PopFront(out));
  EXPECT_EQ(kept, out);
  EXPECT_FALSE(queue.PopBack(out));
  EXPECT_EQ(kept, out);

  // Emptied again after use, the queue still answers false.
  queue.Push(make("x"));
  Item taken;
  ASSERT_TRUE(queue.PopBack(taken));
  EXPECT_FALSE(queue.PopFront(out));
  EXPECT_FALSE(queue.PopBack(out));
  EXPECT_EQ(kept, out);
}

TEST(ThreadSafeQueueTest, PopReplacesWhatOutHeld) {
  ItemQueue queue;
  const Item a = make("a");
  queue.Push(a);
  Item out = make("old");
  const boost::weak_ptr<std::string> old(out);
  ASSERT_TRUE(queue.PopFront(out));
  EXPECT_EQ(a, out);
  EXPECT_TRUE(old.expired()) << "the value out held before must be released";
  EXPECT_EQ(2, a.use_count()) << "the queue must not keep the popped element";
}

TEST(ThreadSafeQueueTest, EmptyPointersAreElementsLikeAnyOther) {
  ItemQueue queue;
  queue.Push(Item());
  queue.Push(make("a"));
  queue.PushFront(Item());
  EXPECT_EQ(3, queue.GetSize());
  EXPECT_FALSE(queue.Front());
  EXPECT_EQ((std::vector<std::string>{"-", "-", "a"}), drainFront(queue));
}

TEST(ThreadSafeQueueTest, RemoveErasesEveryElementHoldingTheObject) {
  const Item a = make("a"), b = make("b"), c = make("c");
  // An equal text in another object is a different element.
  const Item otherA = make("a");
  ItemQueue queue;
  for (const Item& item : {a, b, a, Item(), otherA, a, c, Item()}) queue.Push(item);

  queue.Remove(a);
  EXPECT_EQ(1, a.use_count()) << "no copy of a may stay queued";
  EXPECT_EQ((std::vector<std::string>{"b", "-", "a", "c", "-"}), drainFront(queue));

  for (const Item& item : {Item(), a, Item(), b, Item(), otherA}) queue.Push(item);
  queue.Remove(Item());
  EXPECT_EQ((std::vector<std::string>{"a", "b", "a"}), drainFront(queue));

  // Removing an object that is not queued changes nothing.
  queue.Push(b);
  queue.Remove(c);
  EXPECT_EQ(1, queue.GetSize());
  queue.Remove(Item());
  EXPECT_EQ(1, queue.GetSize());
}

TEST(ThreadSafeQueueTest, RemoveGivenAReferenceToAQueuedElementErasesThatObjectOnly) {
  // The argument refers into the list itself; the walk moves elements over it,
  // so the comparison must use a copy taken before the walk.
  const Item a = make("a"), b = make("b");
  ExposedQueue queue;
  for (const Item& item : {a, b, a, b, a}) queue.Push(item);
  queue.Remove(queue.head());
  EXPECT_EQ((std::vector<std::string>{"b", "b"}), drainFront(queue));

  // The element referred to is the last owner of its object.
  queue.Push(make("only"));
  queue.Push(a);
  queue.Remove(queue.head());
  EXPECT_EQ((std::vector<std::string>{"a"}), drainFront(queue));
}

TEST(ThreadSafeQueueTest, ClearReleasesEveryElement) {
  ItemQueue queue;
  std::vector<boost::weak_ptr<std::string> > watched;
  for (const char* text : {"a", "b", "c"}) {
    const Item item = make(text);
    watched.push_back(item);
    queue.Push(item);
    queue.PushFront(item);
  }
  queue.Push(Item());
  EXPECT_EQ(7, queue.GetSize());
  queue.Clear();
  EXPECT_EQ(0, queue.GetSize());
  for (const boost::weak_ptr<std::string>& item : watched) EXPECT_TRUE(item.expired());
  Item out;
  EXPECT_FALSE(queue.PopFront(out));

  // The queue is usable after clearing.
  queue.Push(make("again"));
  EXPECT_EQ((std::vector<std::string>{"again"}), drainFront(queue));
}

TEST(ThreadSafeQueueTest, DestroyingQueueReleasesElements) {
  std::vector<boost::weak_ptr<std::string> > watched;
  {
    ItemQueue queue;
    for (const char* text : {"a", "b"}) {
      const Item item = make(text);
      watched.push_back(item);
      queue.Push(item);
    }
  }
  for (const boost::weak_ptr<std::string>& item : watched) EXPECT_TRUE(item.expired());
}

// Runs `onRelease` when the last owner lets the object go.
struct ReleaseProbe {
  std::function<void()> onRelease;
  ~ReleaseProbe() {
    if (onRelease) onRelease();
  }
};

TEST(ThreadSafeQueueTest, ElementsReleasedByClearAndPopAreReleasedOutsideTheLock) {
  typedef Core_ThreadSafeQueue<boost::shared_ptr<ReleaseProbe> > ProbeQueue;
  ProbeQueue queue;
  // Another thread uses the queue from inside the release; it can only
  // finish if the queue's mutex is free at that moment.
  int releases = 0;
  auto useFromOtherThread = [&queue, &releases] {
    ++releases;
    kep_test::Gate done;
    std::thread other([&queue, &done] {
      queue.GetSize();
      done.open();
    });
    if (!done.wait()) {
      // The other thread is stuck on the mutex this thread holds; joining it
      // would hang the run.
      std::fprintf(stderr, "the queue's mutex was held while an element was released\n");
      std::abort();
    }
    other.join();
  };

  boost::shared_ptr<ReleaseProbe> probe = boost::make_shared<ReleaseProbe>();
  probe->onRelease = useFromOtherThread;
  queue.Push(probe);
  probe.reset();
  queue.Clear();
  EXPECT_EQ(1, releases);

  // PopFront releases what its out argument held before.
  boost::shared_ptr<ReleaseProbe> out = boost::make_shared<ReleaseProbe>();
  out->onRelease = useFromOtherThread;
  queue.Push(boost::make_shared<ReleaseProbe>());
  ASSERT_TRUE(queue.PopFront(out));
  EXPECT_EQ(2, releases);
}

TEST(ThreadSafeQueueTest, ConcurrentPushersAndPoppersLoseAndDuplicateNothing) {
  constexpr int kPushers = 3;
  constexpr int kPoppers = 2;
  constexpr int kPerPusher = 2000;
  typedef boost::shared_ptr<int> Number;
  Core_ThreadSafeQueue<Number> queue;

  kep_test::Gate start;
  kep_test::CountDown pushersDone(kPushers);
  std::vector<std::thread> threads;
  for (int p = 0; p < kPushers; ++p) {
    threads.emplace_back([&, p] {
      start.wait();
      for (int i = 0; i < kPerPusher; ++i) {
        const Number n = boost::make_shared<int>(p * kPerPusher + i);
        if (i % 2) {
          queue.Push(n);
        } else {
          queue.PushFront(n);
        }
      }
      pushersDone.arrive();
    });
  }
  std::vector<std::vector<int> > popped(kPoppers);
  for (int c = 0; c < kPoppers; ++c) {
    threads.emplace_back([&, c] {
      start.wait();
      const auto deadline = std::chrono::steady_clock::now() + kep_test::kWaitLimit;
      int tries = 0;
      while (std::chrono::steady_clock::now() < deadline) {
        Number n;
        const bool took = (++tries % 2) ? queue.PopFront(n) : queue.PopBack(n);
        if (took) {
          popped[c].push_back(*n);
        } else if (pushersDone.wait(std::chrono::milliseconds(0)) && queue.GetSize() == 0) {
          break;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  start.open();
  for (std::thread& thread : threads) thread.join();

  std::set<int> seen;
  size_t total = 0;
  for (const std::vector<int>& values : popped) {
    total += values.size();
    seen.insert(values.begin(), values.end());
  }
  EXPECT_EQ(static_cast<size_t>(kPushers * kPerPusher), total);
  EXPECT_EQ(static_cast<size_t>(kPushers * kPerPusher), seen.size());
  EXPECT_EQ(0, queue.GetSize());
}

}  // namespace
