#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <sstream>
#include <string>

namespace qvtesting {

// Checks that a piece of work costs time linear in its size: `prepare(size)` builds the input
// (untimed) and returns the work to time. The work at 4n may take at most `limit` times as long
// as at n (linear work takes about 4 times, square work about 16). Each size is timed as the best
// of a few runs so that a slow, loaded machine does not fail the check; a run that already passes
// is not repeated, and neither is one so far over the limit that noise cannot explain it, nor one
// after `budget` seconds spent (linear work at the sizes tests use takes far less; work that grows
// faster would only make a failing test slower).
inline ::testing::AssertionResult growsLinearly(
    const std::function<std::function<void()>(std::size_t)>& prepare, std::size_t n, double limit = 12.0,
    int attempts = 3, double budget = 10.0) {
  using Clock = std::chrono::steady_clock;
  auto seconds = [](const std::function<void()>& work) {
    auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  const std::function<void()> smallWork = prepare(n);
  const std::function<void()> largeWork = prepare(4 * n);
  double small = 1e300;
  double large = 1e300;
  double spent = 0;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const double smallRun = seconds(smallWork);
    const double largeRun = seconds(largeWork);
    small = std::min(small, smallRun);
    large = std::min(large, largeRun);
    spent += smallRun + largeRun;
    // A floor keeps a very fast small run from making the ratio meaningless.
    double ratio = large / std::max(small, 1e-4);
    if (ratio <= limit) return ::testing::AssertionSuccess();
    if (ratio > 4 * limit || spent > budget) break;
  }
  std::ostringstream why;
  why << "n = " << n << " took " << small << " s, 4n took " << large << " s (ratio "
      << large / std::max(small, 1e-4) << ", limit " << limit << ")";
  return ::testing::AssertionFailure() << why.str();
}

}  // namespace qvtesting
