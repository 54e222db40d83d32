#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/FreeMemory.h"

namespace {

using namespace std::chrono_literals;

// Memory left free on several threads is handed back, at most once per interval however many threads
// ask: the second of two calls within the interval does nothing.
TEST(FreeMemoryTest, ReleasesAtMostOncePerInterval) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      std::vector<std::unique_ptr<char[]>> blocks;
      for (int i = 0; i < 256; ++i) blocks.push_back(std::make_unique<char[]>(6 * 1024));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(platform::releaseFreeMemory(0s)) << "a call with no interval always releases";
  EXPECT_FALSE(platform::releaseFreeMemory(1h)) << "a second call within the interval released again";
  EXPECT_TRUE(platform::releaseFreeMemory(0s));
}

// The allocator takes the shared arena count (in a sanitizer build its own allocator stands in and
// may ignore it, which the call answers).
TEST(FreeMemoryTest, ArenasAreShared) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator has no arenas";
#else
  EXPECT_TRUE(platform::shareAllocatorArenas());
#endif
}

}  // namespace
