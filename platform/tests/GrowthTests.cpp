// The growth check of the test support (testing/Growth.h) on work whose growth is known: it passes
// work linear in its size and fails work square in it, reads the sizes it says it reads, and stops a
// check whose large input would take longer than its budget before running it.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "testing/Growth.h"

namespace {

// Where results go, so that the compiler keeps the work that makes them.
volatile std::uint64_t growthSink = 0;

// `count` steps of a pseudo-random sequence, each from the one before: the compiler can neither skip
// nor fold them, and they touch no memory, so no cache makes one size faster per step than another.
std::uint64_t growthSteps(std::uint64_t count) {
  std::uint64_t x = 88172645463325252u;
  for (std::uint64_t i = 0; i < count; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
  }
  return x;
}

// Work of a given size, and how many times each size's work ran.
struct GrowthWorkload {
  std::map<std::size_t, int> runs;
  std::map<std::size_t, int> prepared;

  std::function<std::function<void()>(std::size_t)> of(std::function<void(std::size_t)> work) {
    return [this, work](std::size_t size) -> std::function<void()> {
      ++prepared[size];
      return [this, work, size] {
        ++runs[size];
        work(size);
      };
    };
  }
};

// Numbers to work on, each different from the ones before.
std::shared_ptr<std::vector<std::uint64_t>> growthNumbers(std::size_t size) {
  auto out = std::make_shared<std::vector<std::uint64_t>>(size);
  std::uint64_t x = 1;
  for (auto& number : *out) number = x = x * 6364136223846793005u + 1442695040888963407u;
  return out;
}

struct GrowthCase {
  const char* name;
  std::function<std::function<void()>(std::size_t)> prepare;
  std::size_t n;
  double limit;
  bool passes;
};

TEST(Growth, PassesLinearWorkAndFailsSquareWork) {
  GrowthWorkload workload;
  auto linearSteps = workload.of([](std::size_t size) { growthSink = growthSteps(50 * size); });
  auto squareSteps =
      workload.of([](std::size_t size) { growthSink = growthSteps(std::uint64_t(size) * size); });
  auto pass = [](std::size_t size) -> std::function<void()> {
    return [values = growthNumbers(size)] {
      growthSink = std::accumulate(values->begin(), values->end(), std::uint64_t(0));
    };
  };
  // The search for a repeated number that compares every pair, as a fault would.
  auto everyPair = [](std::size_t size) -> std::function<void()> {
    return [values = growthNumbers(size)] {
      std::uint64_t equal = 0;
      for (std::size_t i = 0; i < values->size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) equal += (*values)[i] == (*values)[j];
      }
      growthSink = equal;
    };
  };
  const GrowthCase cases[] = {
      {"steps linear in the size", linearSteps, 20000, 64, true},
      {"a pass over an array", pass, 1 << 16, 64, true},
      {"steps square in the size", squareSteps, 400, 64, false},
      {"comparing every pair of an array", everyPair, 1000, 64, false},
      // The limit is the caller's: linear work grows 16 times from n/4 to 4n, square work 256 times.
      {"steps linear in the size against a limit of 4", linearSteps, 20000, 4, false},
      {"steps square in the size against a limit of 1024", squareSteps, 400, 1024, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const qvtesting::GrowthReading reading = qvtesting::measureGrowth(c.prepare, c.n, c.limit);
    EXPECT_EQ(reading.withinLimit, c.passes) << reading.text;
    EXPECT_FALSE(reading.cutShort) << reading.text;
    EXPECT_EQ(bool(qvtesting::growsLinearly(c.prepare, c.n, c.limit)), c.passes);
  }
}

TEST(Growth, TimesTheWorkOfBothSizesAStepOf16Apart) {
  // Steps linear in the size: the reading's ratio is the growth of the work from n/4 to 4n, about 16
  // (a check that timed n/4 twice would read 1, one a step of 4 apart about 4).
  GrowthWorkload workload;
  const std::size_t n = 20000;
  const qvtesting::GrowthReading reading =
      qvtesting::measureGrowth(workload.of([](std::size_t size) { growthSink = growthSteps(50 * size); }), n);
  ASSERT_TRUE(reading.withinLimit) << reading.text;
  EXPECT_EQ(reading.smallSize, n / 4);
  EXPECT_EQ(reading.largeSize, 4 * n);
  EXPECT_GE(reading.ratio(), 8) << reading.text;
  EXPECT_LE(reading.ratio(), 32) << reading.text;
  EXPECT_GE(reading.attempts, qvtesting::kMinimumAttempts);
  // Each size's input was built once, and both sizes' work ran in every attempt and before it.
  EXPECT_EQ(workload.prepared[n / 4], 1);
  EXPECT_EQ(workload.prepared[4 * n], 1);
  EXPECT_GT(workload.runs[n / 4], reading.attempts);
  EXPECT_GT(workload.runs[4 * n], reading.attempts);
  // The reading names its figures.
  EXPECT_NE(reading.text.find("n/4 = " + std::to_string(n / 4)), std::string::npos) << reading.text;
  EXPECT_NE(reading.text.find("4n = " + std::to_string(4 * n)), std::string::npos) << reading.text;
  EXPECT_NE(reading.text.find("limit 64"), std::string::npos) << reading.text;
}

TEST(Growth, ACheckWhoseLargerInputsWouldOutrunItsBudgetStopsBeforeThem) {
  // Work square in the size where a run at 4n takes about a billion steps (a second or more) and the
  // budget is half a second: the pace the check reads at the smaller sizes tells so, and it fails with
  // its figures without building or running the inputs it would not finish in time, instead of running
  // until the test's own time runs out. Work square from the start shows it between n/16 and n/4,
  // before n; work linear below n and square from there shows it between n/4 and n, before 4n.
  const std::size_t n = 8000;
  const double budget = 0.5;
  struct StoppedCase {
    const char* name;
    std::function<std::uint64_t(std::size_t)> steps;
    bool runsN;
  } cases[] = {
      {"square from the start", [](std::size_t size) { return std::uint64_t(size) * size; }, false},
      {"square from n on",
       [n](std::size_t size) { return size < n ? 50 * std::uint64_t(size) : std::uint64_t(size) * size; },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GrowthWorkload workload;
    auto prepare = workload.of([&c](std::size_t size) { growthSink = growthSteps(c.steps(size)); });
    const qvtesting::GrowthReading reading = qvtesting::measureGrowth(prepare, n, 64, budget);
    EXPECT_FALSE(reading.withinLimit);
    EXPECT_TRUE(reading.cutShort) << reading.text;
    EXPECT_EQ(workload.runs.count(n) > 0, c.runsN) << reading.text;
    EXPECT_EQ(workload.prepared.count(4 * n), 0u);
    EXPECT_EQ(workload.runs.count(4 * n), 0u);
    EXPECT_GT(reading.largeEstimate, budget / 2) << reading.text;
    EXPECT_NE(reading.text.find("budget of 0.5 s"), std::string::npos) << reading.text;
    EXPECT_NE(reading.text.find("4n = " + std::to_string(4 * n)), std::string::npos) << reading.text;
    // The assertion the tests use fails with the same figures.
    const ::testing::AssertionResult verdict = qvtesting::growsLinearly(prepare, n, 64, budget);
    EXPECT_FALSE(verdict);
    EXPECT_NE(std::string(verdict.message()).find("would take about"), std::string::npos)
        << verdict.message();
  }
}

}  // namespace
