#pragma once

#include <gtest/gtest.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>

namespace qvtesting {

// Checks that a piece of work costs time linear in its size: `prepare(size)` builds the input
// (untimed) and returns the work to time, which runs on the calling thread and may run many times.
// The work is timed at n/4 and at 4n, a step of 16 in size: linear work takes about 16 times as long
// at 4n (n log n work a little more), work square in its size about 256 times. The limit, 64 unless a
// caller has a reason of its own, lies a factor of 4 from both.
//
// Why the verdict does not depend on the machine or on what else runs on it:
// - The time is the calling thread's processor time, so the other processes of a parallel run, which
//   take the processor away from it, do not count.
// - Both sizes run on memory the process already holds. glibc gives freed memory back to the kernel
//   once the top of its heap passes a threshold, and serves large blocks from fresh mappings; a
//   large run would then take every page new from the kernel (page faults count as the thread's
//   processor time) while a small one fits in what the process keeps. The first check in a process
//   makes the allocator keep what is freed (and serve blocks of up to 32 MiB from the heap), and one
//   untimed run of each size before timing takes the pages both will use. The setting stays for the
//   rest of the test program: it changes where freed memory waits, not what any code computes, and
//   the tests that measure memory read the bytes in use (`mallinfo2`), which it leaves as they are.
//   Sanitizer runtimes have allocators of their own, which keep their pages anyway.
// - Each sample runs the work as many times as it takes to fill at least kSampleSeconds, so that a
//   clock tick, a context switch or a cache emptied by a neighbour is a small part of it, and each
//   size is timed as the best of several samples taken in turn, so that a sample slowed by a
//   neighbour does not decide the ratio.
// - Caches of another size move the ratio by a small factor at most (the small input may fit in a
//   cache the large one overflows): far less than the factor of 4 on either side of the limit.
// A check passes once kMinimumAttempts pairs of samples read within the limit, and fails when
// kAttempts pairs, or `budget` seconds of processor time, have not brought the ratio within it (linear
// work at the sizes tests use takes far less; square work only makes a failing check slower).
inline constexpr double kSampleSeconds = 0.02;
inline constexpr int kMinimumAttempts = 3;
inline constexpr int kAttempts = 8;

inline void keepFreedMemoryInProcess() {
  static const bool kept = [] {
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
    ::mallopt(M_TOP_PAD, 64 << 20);
    return true;
  }();
  (void)kept;
}

inline double threadSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

inline ::testing::AssertionResult growsLinearly(
    const std::function<std::function<void()>(std::size_t)>& prepare, std::size_t n, double limit = 64.0,
    double budget = 30.0) {
  keepFreedMemoryInProcess();
  const std::size_t smallSize = std::max<std::size_t>(n / 4, 1);
  const std::size_t largeSize = 4 * n;
  const std::function<void()> smallWork = prepare(smallSize);
  const std::function<void()> largeWork = prepare(largeSize);
  double spent = 0;
  // The processor time of one run of `work`, over as many runs as fill a sample.
  auto sample = [&](const std::function<void()>& work) {
    const double start = threadSeconds();
    double elapsed = 0;
    int runs = 0;
    do {
      work();
      ++runs;
      elapsed = threadSeconds() - start;
    } while (elapsed < kSampleSeconds);
    spent += elapsed;
    return elapsed / runs;
  };
  // The untimed runs that take the pages each size needs, the larger first.
  const double warmStart = threadSeconds();
  largeWork();
  smallWork();
  spent += threadSeconds() - warmStart;

  double small = 1e300;
  double large = 1e300;
  auto ratio = [&] { return large / std::max(small, 1e-9); };
  auto verdict = [&](int attempts) {
    std::ostringstream what;
    what << "n/4 = " << smallSize << " took " << small << " s, 4n = " << largeSize << " took " << large
         << " s of processor time, the best of " << attempts << " samples each (ratio " << ratio()
         << ", limit " << limit << ")";
    // QV_GROWTH_REPORT=1 prints every reading, also of the checks that pass.
    if (const char* report = std::getenv("QV_GROWTH_REPORT"); report && *report == '1') {
      std::fprintf(stderr, "growth: %s\n", what.str().c_str());
    }
    if (ratio() <= limit) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << what.str();
  };
  int attempts = 0;
  while (attempts < kAttempts) {
    small = std::min(small, sample(smallWork));
    large = std::min(large, sample(largeWork));
    ++attempts;
    if ((attempts >= kMinimumAttempts && ratio() <= limit) || spent > budget) break;
  }
  return verdict(attempts);
}

}  // namespace qvtesting
