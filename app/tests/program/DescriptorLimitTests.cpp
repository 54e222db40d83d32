// The program raises its soft limit of open descriptors to the hard limit as it starts, web sharing or
// not: module runs, saves and the telemetry store take descriptors from the same table as web
// sharing's connections.
#include <sys/resource.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "app/tests/program/ProgramTest.h"
#include "httpserver/dashboard/QVServerSettings.h"

namespace {

using qvprogram::ProgramTest;

// The soft limit of open files in /proc/<pid>/limits ("Max open files  <soft>  <hard>  files").
std::optional<std::string> softDescriptorLimit(qint64 pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft;
    if (fields >> soft) return soft;
  }
  return std::nullopt;
}

class DescriptorLimitXvfbTest : public ProgramTest {};

TEST_F(DescriptorLimitXvfbTest, TheProgramRaisesItsDescriptorLimitAsItStartsWithoutWebSharing) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  if (original.rlim_max != RLIM_INFINITY && original.rlim_max <= 1024) {
    GTEST_SKIP() << "the hard descriptor limit (" << original.rlim_max << ") leaves no room to raise";
  }
  {
    auto settings = settingsFile();
    settings->setBool(false, QVServerSettings::kServerEnabledKey);
    settings->synchronize();
  }
  // Started as a desktop session starts programs: with a soft limit of 1,024.
  rlimit session = original;
  session.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &session), 0);
  launch();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  ASSERT_NE(pid(), 0);

  std::string expected = std::to_string(original.rlim_max);
  if (original.rlim_max == RLIM_INFINITY) {
    // Unlimited is refused for the soft limit: the kernel's own ceiling is the most there is.
    std::ifstream("/proc/sys/fs/nr_open") >> expected;
  }
  std::optional<std::string> soft;
  // The limit is raised before the first window; the window shows the program is that far.
  ASSERT_TRUE(runUntil([&] { return visibleWindowCount() > 0; }, 20)) << "the program showed no window";
  soft = softDescriptorLimit(pid());
  ASSERT_TRUE(soft.has_value()) << "no descriptor limit in /proc/" << pid() << "/limits";
  EXPECT_EQ(*soft, expected) << "the soft limit was not raised to the hard one";
}

}  // namespace
