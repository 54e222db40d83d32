// The test support's waits: a condition over what is not there yet may throw while it reads it, and a
// wait reads that as "not yet" rather than ending the test at its first look.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "testing/Sandbox.h"

namespace {

class WaitTest : public qvtesting::SandboxTest {};

// A dashboard's output as a program writes it: not listed at first, listed a few reads later.
struct LateEntry {
  int reads = 0;
  int listedAfter = 0;
  nlohmann::json entry() {
    return ++reads > listedAfter ? nlohmann::json{{"result", "Still here"}} : nlohmann::json();
  }
};

TEST_F(WaitTest, AConditionThatThrowsUntilItsValueComesIsWaitedFor) {
  for (const bool fixture : {true, false}) {
    SCOPED_TRACE(fixture ? "the fixture's wait" : "the installed queue's wait");
    LateEntry late{0, 5};
    // value() on JSON null throws: the read before the entry is listed.
    const auto listed = [&] { return late.entry().value("result", "") == "Still here"; };
    EXPECT_TRUE(fixture ? runUntil(listed, 60) : qvtesting::runUntil(listed, 60));
    EXPECT_GT(late.reads, 5);
  }
}

TEST_F(WaitTest, AWaitThatEndsUnmetReportsTheConditionsLastException) {
  for (const bool fixture : {true, false}) {
    SCOPED_TRACE(fixture ? "the fixture's wait" : "the installed queue's wait");
    int reads = 0;
    const auto neverListed = [&]() -> bool {
      ++reads;
      throw std::runtime_error("read " + std::to_string(reads) + ": not listed");
    };
    try {
      fixture ? runUntil(neverListed, 0.05) : qvtesting::runUntil(neverListed, 0.05);
      ADD_FAILURE() << "the wait answered instead of reporting the exception";
    } catch (const std::runtime_error& error) {
      // The last reading's, not the first's: the wait went on after the first throw.
      EXPECT_EQ(error.what(), "read " + std::to_string(reads) + ": not listed");
      EXPECT_GT(reads, 1);
    }
    // A condition that never holds and never throws still just answers false.
    EXPECT_FALSE(fixture ? runUntil([] { return false; }, 0.01)
                         : qvtesting::runUntil([] { return false; }, 0.01));
  }
}

}  // namespace
