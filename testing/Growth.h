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
//
// A fault can make the work at 4n take longer than any test may run (work square in a size meant for
// linear work takes minutes there), and a run cannot be cut short once started. So before the large
// input is even built, the work is timed at n/4 and at n, and the pace between them tells how long one
// run at 4n would take: when the two runs at 4n a verdict needs at the least (one to take its pages,
// one timed) would go past the budget, the check fails at once with these figures.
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

// What a growth check read, and its verdict.
struct GrowthReading {
  std::size_t smallSize = 0;   // n/4
  std::size_t middleSize = 0;  // n, timed for the pace only
  std::size_t largeSize = 0;   // 4n
  // Processor seconds of one run: at n/4 and 4n the best of `attempts` samples each; at n one sample.
  double small = 0;
  double middle = 0;
  double large = 0;
  int attempts = 0;
  double limit = 0;
  double budget = 0;
  // Set when the check stopped before the large input: the seconds one run of it would take at the
  // pace from n/4 to n.
  bool cutShort = false;
  double largeEstimate = 0;
  bool withinLimit = false;
  // The figures in words, for a failure's message.
  std::string text;

  double ratio() const { return large / std::max(small, 1e-9); }
};

inline GrowthReading measureGrowth(const std::function<std::function<void()>(std::size_t)>& prepare,
                                   std::size_t n, double limit = 64.0, double budget = 30.0) {
  keepFreedMemoryInProcess();
  GrowthReading reading;
  reading.smallSize = std::max<std::size_t>(n / 4, 1);
  reading.middleSize = std::max<std::size_t>(n, 1);
  reading.largeSize = 4 * n;
  reading.limit = limit;
  reading.budget = budget;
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
  // An untimed run that takes the pages the size needs.
  auto warm = [&](const std::function<void()>& work) {
    const double start = threadSeconds();
    work();
    spent += threadSeconds() - start;
  };
  // QV_GROWTH_REPORT=1 prints every reading, also of the checks that pass.
  auto report = [&] {
    if (const char* setting = std::getenv("QV_GROWTH_REPORT"); setting && *setting == '1') {
      std::fprintf(stderr, "growth: %s\n", reading.text.c_str());
    }
  };

  // The pace, from n/4 to n.
  const std::function<void()> smallWork = prepare(reading.smallSize);
  warm(smallWork);
  reading.small = sample(smallWork);
  {
    const std::function<void()> middleWork = prepare(reading.middleSize);
    warm(middleWork);
    reading.middle = sample(middleWork);
  }
  reading.largeEstimate = reading.middle * std::max(reading.middle / std::max(reading.small, 1e-9), 1.0);
  if (spent + 2 * reading.largeEstimate > budget) {
    std::ostringstream what;
    what << "n/4 = " << reading.smallSize << " took " << reading.small << " s, n = " << reading.middleSize
         << " took " << reading.middle
         << " s of processor time: at that pace one run at 4n = " << reading.largeSize << " would take about "
         << reading.largeEstimate << " s (ratio about "
         << reading.largeEstimate / std::max(reading.small, 1e-9) << ", limit " << limit
         << "), and the two runs a verdict needs at the least, after the " << spent
         << " s spent, go past the budget of " << budget << " s: the check stops before the large input";
    reading.cutShort = true;
    reading.text = what.str();
    report();
    return reading;
  }

  // The untimed runs that take the pages each size needs, the larger first.
  const std::function<void()> largeWork = prepare(reading.largeSize);
  warm(largeWork);
  warm(smallWork);

  reading.small = 1e300;
  reading.large = 1e300;
  while (reading.attempts < kAttempts) {
    reading.small = std::min(reading.small, sample(smallWork));
    reading.large = std::min(reading.large, sample(largeWork));
    ++reading.attempts;
    if ((reading.attempts >= kMinimumAttempts && reading.ratio() <= limit) || spent > budget) break;
  }
  reading.withinLimit = reading.ratio() <= limit;
  std::ostringstream what;
  what << "n/4 = " << reading.smallSize << " took " << reading.small << " s, 4n = " << reading.largeSize
       << " took " << reading.large << " s of processor time, the best of " << reading.attempts
       << " samples each (ratio " << reading.ratio() << ", limit " << limit << ")";
  reading.text = what.str();
  report();
  return reading;
}

inline ::testing::AssertionResult growsLinearly(
    const std::function<std::function<void()>(std::size_t)>& prepare, std::size_t n, double limit = 64.0,
    double budget = 30.0) {
  const GrowthReading reading = measureGrowth(prepare, n, limit, budget);
  if (reading.withinLimit) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << reading.text;
}

}  // namespace qvtesting
