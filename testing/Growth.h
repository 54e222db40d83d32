#pragma once

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <sstream>
#include <string>

namespace qvtesting {

// Checks that a piece of work costs time linear in its size: `prepare(size)` builds the input
// (untimed) and returns the work to time, which runs on the calling thread. The work at 4n may take
// at most `limit` times as long as at n (linear work takes about 4 times, square work about 16).
// The time is the calling thread's processor time, so that the other tests of a parallel run, which
// take the processor away from it, do not count; each size is timed as the best of a few runs, as a
// run can still be slowed by caches another process emptied. A run that passes is not repeated, nor
// one after `budget` seconds spent (linear work at the sizes tests use takes far less; work that
// grows faster would only make a failing test slower).
inline ::testing::AssertionResult growsLinearly(
    const std::function<std::function<void()>(std::size_t)>& prepare, std::size_t n, double limit = 12.0,
    int attempts = 6, double budget = 10.0) {
  auto threadSeconds = [] {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
  };
  auto seconds = [&](const std::function<void()>& work) {
    const double start = threadSeconds();
    work();
    return threadSeconds() - start;
  };
  const std::function<void()> smallWork = prepare(n);
  const std::function<void()> largeWork = prepare(4 * n);
  double small = 1e300;
  double large = 1e300;
  double spent = 0;
  // A floor keeps a very fast small run from making the ratio meaningless.
  auto ratio = [&] { return large / std::max(small, 1e-4); };
  for (int attempt = 0; attempt < attempts && spent <= budget; ++attempt) {
    const double smallRun = seconds(smallWork);
    const double largeRun = seconds(largeWork);
    small = std::min(small, smallRun);
    large = std::min(large, largeRun);
    spent += smallRun + largeRun;
    if (ratio() <= limit) return ::testing::AssertionSuccess();
  }
  std::ostringstream why;
  why << "n = " << n << " took " << small << " s, 4n took " << large << " s of processor time (ratio "
      << ratio() << ", limit " << limit << ")";
  return ::testing::AssertionFailure() << why.str();
}

}  // namespace qvtesting
