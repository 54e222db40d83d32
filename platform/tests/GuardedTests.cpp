#include <gtest/gtest.h>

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

}  // namespace
