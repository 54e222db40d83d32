#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "platform/ProcessTable.h"

extern char** environ;

namespace {

// A process's start, as the kernel counts it (in clock ticks since boot), falls between the wall-clock
// moments on both sides of its launch, and reads of it agree: it tells one launch from any other.
TEST(ProcessTable, StartDateIsTheMomentTheProcessWasLaunched) {
  const double before = platform::Date::now().timeIntervalSince1970();
  pid_t child = 0;
  char sleepPath[] = "/bin/sleep";
  char seconds[] = "30";
  char* argv[] = {sleepPath, seconds, nullptr};
  ASSERT_EQ(posix_spawn(&child, sleepPath, nullptr, nullptr, argv, environ), 0);
  const double after = platform::Date::now().timeIntervalSince1970();
  const auto first = platform::processes::startDate(child);
  const auto second = platform::processes::startDate(child);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(first && second);
  // A clock tick is a hundredth of a second: the start is cut down to one.
  EXPECT_GE(first->timeIntervalSince1970(), before - 0.05);
  EXPECT_LE(first->timeIntervalSince1970(), after + 0.05);
  EXPECT_LT(std::fabs(first->timeIntervalSince1970() - second->timeIntervalSince1970()), 0.01);
  // This process began before the child, or in the same clock tick (a test run right after the
  // program's start): then the two differ only by how the moment of boot was read each time, far
  // less than half a tick. An ended process has no start any more.
  ASSERT_TRUE(platform::processes::startDate());
  EXPECT_LE(platform::processes::startDate()->timeIntervalSince1970(),
            first->timeIntervalSince1970() + 0.005);
  EXPECT_FALSE(platform::processes::startDate(child));
}

// This process's start as the kernel keeps it: the clock ticks of the 22nd field of its stat line, which
// reads give alike, and the id of the boot they count from.
TEST(ProcessTable, OwnStartTicksAndBootIdAreTheKernels) {
  std::ifstream statFile("/proc/self/stat");
  const std::string stat((std::istreambuf_iterator<char>(statFile)), {});
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  EXPECT_EQ(platform::processes::startTicks(), std::stoull(field));
  EXPECT_EQ(platform::processes::startTicks(), platform::processes::startTicks());
  std::ifstream bootFile("/proc/sys/kernel/random/boot_id");
  std::string boot;
  std::getline(bootFile, boot);
  EXPECT_EQ(platform::processes::bootId(), boot);
  EXPECT_EQ(boot.size(), 36u);
}

}  // namespace
