// The exit deadline ends a process whose orderly end waits for a thread blocked in a read: a child
// process (a death test) with such a thread joins it after termination began.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/ExitDeadline.h"

namespace {

TEST(ExitDeadlineDeathTest, EndsTheProcessWithTheLatestStatusWhileAThreadWaitsInARead) {
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        // A deadline that comes far too late (or never) is a failure, not a slow pass: the alarm
        // ends the process by a signal after a bound far above 0.2 s that even a loaded machine
        // keeps, and the exit code is then not the one expected.
        ::alarm(5);
        platform::ExitDeadline::install(platform::Seconds(0.2));
        int never[2];
        if (::pipe(never) != 0) std::_Exit(90);
        // Nobody ever writes: the read never returns, and the join waits for it.
        std::thread worker([&never] {
          char byte = 0;
          [[maybe_unused]] auto count = ::read(never[0], &byte, 1);
        });
        platform::ExitDeadline::begin(1);
        platform::ExitDeadline::begin(7);
        worker.join();
        std::_Exit(91);
      },
      ::testing::ExitedWithCode(7), "did not end within 0.2 s");
  // Never earlier than the limit: the orderly end gets all of it.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
}

}  // namespace
