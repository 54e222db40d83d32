// The exit deadline ends a process whose orderly end waits for a thread blocked in a read: a child
// process (a death test) with such a thread joins it after termination began.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "platform/ExitDeadline.h"

namespace {

TEST(ExitDeadlineDeathTest, EndsTheProcessWithTheLatestStatusWhileAThreadWaitsInARead) {
  EXPECT_EXIT(
      {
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
}

}  // namespace
