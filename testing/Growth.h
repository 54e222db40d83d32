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
// linear work takes minutes there, and even at n it may take a minute), and a run cannot be cut short
// once started. So the check goes up in steps of 4 and looks ahead before each larger input: from the
// pace between n/16 and n/4 it tells how long the runs at n and 4n would take, and from the pace
// between n/4 and n how long those at 4n would. When the runs still to come (two of each size at the
// least: one to take its pages, one timed) would go past the budget, the check fails at once with the
// figures it has, before it builds the larger input.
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
  std::size_t tinySize = 0;    // n/16, timed for the pace only
  std::size_t smallSize = 0;   // n/4
  std::size_t middleSize = 0;  // n, timed for the pace only
  std::size_t largeSize = 0;   // 4n
  // Processor seconds of one run: at n/4 and 4n the best of `attempts` samples each; at n/16 and n
  // one sample.
  double tiny = 0;
  double small = 0;
  double middle = 0;
  double large = 0;
  int attempts = 0;
  double limit = 0;
  double budget = 0;
  // Set when the check stopped before a larger input: the seconds one run at n (when it stopped before
  // n) and one at 4n would take at the pace it had read.
  bool cutShort = false;
  double middleEstimate = 0;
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
  reading.tinySize = std::max<std::size_t>(n / 16, 1);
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

  // The growth of one step of 4 in size, from the run before it; at least 1, as no larger input takes
  // less time.
  auto pace = [](double before, double after) { return std::max(after / std::max(before, 1e-9), 1.0); };
  // Stops the check with the figures it has when the runs still to come would go past the budget.
  auto stopsHere = [&](double runsToCome, const char* before) {
    if (spent + runsToCome <= budget) return false;
    std::ostringstream what;
    if (reading.tiny > 0) what << "n/16 = " << reading.tinySize << " took " << reading.tiny << " s, ";
    what << "n/4 = " << reading.smallSize << " took " << reading.small << " s";
    if (reading.middle > 0) {
      what << ", n = " << reading.middleSize << " took " << reading.middle << " s";
    } else {
      what << "; n = " << reading.middleSize << " would take about " << reading.middleEstimate << " s";
    }
    what << " of processor time: at that pace one run at 4n = " << reading.largeSize << " would take about "
         << reading.largeEstimate << " s (ratio about "
         << reading.largeEstimate / std::max(reading.small, 1e-9) << ", limit " << limit
         << "), and the runs a verdict needs at the least, after the " << spent
         << " s spent, go past the budget of " << budget << " s: the check stops before " << before;
    reading.cutShort = true;
    reading.text = what.str();
    report();
    return true;
  };

  // The pace from n/16 to n/4 foretells the runs at n and 4n; the one from n/4 to n those at 4n.
  const std::function<void()> smallWork = prepare(reading.smallSize);
  if (reading.tinySize < reading.smallSize) {
    const std::function<void()> tinyWork = prepare(reading.tinySize);
    warm(tinyWork);
    reading.tiny = sample(tinyWork);
  }
  warm(smallWork);
  reading.small = sample(smallWork);
  if (reading.tiny > 0) {
    const double step = pace(reading.tiny, reading.small);
    reading.middleEstimate = reading.small * step;
    reading.largeEstimate = reading.middleEstimate * step;
    if (stopsHere(2 * reading.middleEstimate + 2 * reading.largeEstimate, "the input of size n"))
      return reading;
  }
  {
    const std::function<void()> middleWork = prepare(reading.middleSize);
    warm(middleWork);
    reading.middle = sample(middleWork);
  }
  reading.largeEstimate = reading.middle * pace(reading.small, reading.middle);
  if (stopsHere(2 * reading.largeEstimate, "the large input")) return reading;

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
