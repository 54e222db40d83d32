// The exit deadline ends a process whose orderly end waits for a thread blocked in a read: a child
// process (a death test) with such a thread joins it after termination began.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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

// A save under way when the deadline comes is let finish (a busy machine slows it down), within the
// saving limit; a hold that outlasts that limit is cut short as any other work. Either way the
// process ends with the status termination began with.
TEST(ExitDeadlineDeathTest, ASaveUnderWayIsLetFinishWithinTheSavingLimit) {
  struct Case {
    const char* name;
    bool holdEnds;  // the hold ends after 0.6 s, three times the limit, or never
    const char* logged;
  } cases[] = {
      {"the save ends", true, "waits at most 30.0 s more for its data to be saved(.|\n)*the data is saved"},
      {"the save never ends", false, "waits at most 0.3 s more(.|\n)*it ends now without waiting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          ::alarm(c.holdEnds ? 20 : 5);
          platform::ExitDeadline::install(platform::Seconds(0.2), platform::Seconds(c.holdEnds ? 30 : 0.3));
          platform::ExitDeadline::begin(3);
          {
            platform::ExitDeadline::Hold saving;
            if (!c.holdEnds) {
              int never[2];
              if (::pipe(never) != 0) std::_Exit(90);
              char byte = 0;
              [[maybe_unused]] auto count = ::read(never[0], &byte, 1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            std::fprintf(stderr, "the data is saved\n");
          }
          // The rest of the end is what the deadline is for, and it has passed.
          std::this_thread::sleep_for(std::chrono::seconds(30));
          std::_Exit(91);
        },
        ::testing::ExitedWithCode(3), c.logged);
  }
}

// The processor time this thread has used.
std::chrono::nanoseconds threadTime() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// A main thread that is still working through the end when the deadline comes (a busy machine gives it
// a fraction of a core) is let go on while it keeps using processor time, within the saving limit; one
// that works on past that limit is cut as a stuck one is.
TEST(ExitDeadlineDeathTest, AMainThreadStillWorkingIsLetFinishWithinTheSavingLimit) {
  struct Case {
    const char* name;
    bool workEnds;  // the work ends after 1 s of this thread's processor time, five times the limit
    int status;
    const char* logged;
  } cases[] = {
      {"the work ends", true, 5, "still working through its end(.|\n)*the work is done"},
      {"the work never ends", false, 4, "still working through its end(.|\n)*it ends now without waiting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          ::alarm(60);
          platform::ExitDeadline::install(platform::Seconds(0.2), platform::Seconds(c.workEnds ? 50 : 0.6));
          platform::ExitDeadline::begin(4);
          // Work counted in this thread's own processor time: however slowly a loaded machine lets it
          // go, the deadline sees it work all along.
          const auto start = threadTime();
          volatile unsigned long spins = 0;
          while (!c.workEnds || threadTime() - start < std::chrono::seconds(1)) spins = spins + 1;
          std::fprintf(stderr, "the work is done\n");
          std::_Exit(5);
        },
        ::testing::ExitedWithCode(c.status), c.logged);
  }
}

}  // namespace
