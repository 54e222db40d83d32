#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "ConcurrencyHelpers.h"
#include "platform/Guarded.h"

using platform::Guarded;

namespace {

// The value is reached through a lock only: no member, conversion or handle gives it otherwise, and
// a const Guarded hands out a const value.
template <typename G>
concept ReadsWithoutLock = requires(G& guarded) {
  guarded.value_;
};
static_assert(!ReadsWithoutLock<Guarded<int>>);
static_assert(!std::is_convertible_v<Guarded<int>&, int&>);
static_assert(!std::is_copy_constructible_v<Guarded<int>>);
static_assert(std::is_same_v<decltype(*std::declval<const Guarded<int>&>().lock()), const int&>);
static_assert(std::is_same_v<decltype(*std::declval<Guarded<int>&>().lock()), int&>);

TEST(Guarded, WritersOnManyThreadsLoseNothing) {
  struct Counts {
    long total = 0;
    std::vector<int> perThread;
  };
  Guarded<Counts> counts(Counts{0, std::vector<int>(8)});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        auto locked = counts.lock();
        // Two fields that one lock keeps consistent.
        ++locked->total;
        ++locked->perThread[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const Counts seen = counts.copy();
  EXPECT_EQ(seen.total, 8 * 20000);
  for (int count : seen.perThread) EXPECT_EQ(count, 20000);
}

TEST(Guarded, AHandleKeepsOtherThreadsOutUntilItGoes) {
  Guarded<std::string> text("before");
  qvtesting::Gate started;
  std::string seen;
  std::thread reader;
  {
    auto locked = text.lock();
    *locked = "half written";
    reader = std::thread([&] {
      started.open();
      seen = text.copy();  // waits for the handle below
    });
    ASSERT_TRUE(started.wait());
    *locked = "written";
  }
  reader.join();
  EXPECT_EQ(seen, "written") << "the reader never sees the value while a handle holds it";
}

TEST(Guarded, SetDropsTheOldValueAfterTheLockIsReleased) {
  // The old value's destructor reads the same Guarded: it would wait for ever under the lock.
  struct ReadsOnDestruction {
    Guarded<std::shared_ptr<ReadsOnDestruction>>* owner = nullptr;
    bool* read = nullptr;
    ~ReadsOnDestruction() {
      if (owner) {
        (void)owner->copy();
        *read = true;
      }
    }
  };
  Guarded<std::shared_ptr<ReadsOnDestruction>> slot;
  bool read = false;
  auto first = std::make_shared<ReadsOnDestruction>();
  first->owner = &slot;
  first->read = &read;
  slot.set(std::move(first));
  slot.set(nullptr);
  EXPECT_TRUE(read);
}

TEST(Guarded, AWaiterSleepsWithoutTheLockUntilTheValueMeetsItsCondition) {
  Guarded<std::vector<int>> items;
  qvtesting::Gate waiting;
  std::atomic<int> asked{0};
  std::atomic<bool> returned{false};
  std::vector<int> seen;
  std::thread waiter([&] {
    auto locked = items.lock();
    waiting.open();
    locked.wait([&](const std::vector<int>& value) {
      ++asked;
      return value.size() == 3;
    });
    seen = *locked;
    returned = true;
  });
  ASSERT_TRUE(waiting.wait());
  // Each push takes the lock the waiter holds while it sleeps: it must have let it go. The first two
  // wake it to a value that does not meet its condition yet; each time, the waiter is known to be
  // asleep (the push had its lock) and to have asked again, or returned, before the next push, so that
  // every wake is one while the condition is false.
  for (int i = 1; i <= 3; ++i) {
    const int before = asked.load();
    items.lock()->push_back(i);
    items.notifyAll();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (asked.load() == before && !returned.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    if (i < 3) {
      EXPECT_FALSE(returned.load()) << "the waiter returned after a wake with " << i << " item(s)";
    }
  }
  waiter.join();
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST(Guarded, ATimedWaitAnswersWhetherTheConditionCameInTime) {
  Guarded<int> value(0);
  {
    auto locked = value.lock();
    EXPECT_FALSE(locked.waitFor(std::chrono::milliseconds(20), [](int v) { return v == 1; }));
    // The handle still holds the lock after the wait.
    *locked = 1;
  }
  auto locked = value.lock();
  EXPECT_TRUE(locked.waitUntil(std::chrono::steady_clock::now(), [](int v) { return v == 1; }));
}

TEST(Guarded, WithoutLockLetsOtherThreadsInAndTakesTheLockAgain) {
  Guarded<std::string> text("before");
  auto locked = text.lock();
  // Another thread takes the lock while this one is out of it: with the lock held, it would wait for ever.
  const std::string answer = locked.withoutLock([&] {
    std::thread([&] { text.set("changed meanwhile"); }).join();
    return std::string("called");
  });
  EXPECT_EQ(answer, "called");
  EXPECT_EQ(*locked, "changed meanwhile");
}

}  // namespace
