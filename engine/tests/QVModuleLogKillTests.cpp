/*
 * Checks that a SIGKILL loses no log line handed over more than 500 ms before it. The parent test
 * fills 30 logs with full files of long lines, then spawns this same test binary to run only the
 * child test, passing the folder and the write end of a pipe in two environment variables. Every
 * 200 ms the child adds one line to each log and then writes one acknowledgement per line to the
 * pipe. The parent records when each acknowledgement arrives and kills the child at a random
 * moment. It then requires every line acknowledged at least 500 ms before the kill to be in its
 * file, and does all this for two rounds.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/QVModuleLog.h"
#include "platform/Json.h"
#include "testing/Sandbox.h"

// Passed to posix_spawn so that the child inherits the two variables set just before the spawn.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// When either variable is unset the child test skips, so it does nothing in an ordinary run of the
// suite.
constexpr const char* kFolderVariable = "QV_MODULE_LOG_KILL_FOLDER";
constexpr const char* kAckFdVariable = "QV_MODULE_LOG_KILL_ACK_FD";
constexpr int kModules = 30;
constexpr auto kStampInterval = std::chrono::milliseconds(200);
// A line handed over longer ago than this before the kill is in its file.
constexpr auto kAllowedLoss = std::chrono::milliseconds(500);

// Both processes build the file names here, so the child writes exactly the files the parent
// reads.
fs::path logPath(const fs::path& folder, int module) {
  return folder / ("com.example.stamped_" + std::to_string(module) + ".log");
}

// The parent rebuilds this text from an acknowledgement "3 7" as "stamp 3 7" and matches it
// against the stored "log" member.
std::string stampText(int module, long stamp) {
  return "stamp " + std::to_string(module) + " " + std::to_string(stamp);
}

class QVModuleLogKillChild : public qvtesting::SandboxTest {};

// Runs only as the child of AKillLosesNoLineHandedOverHalfASecondBefore: adds a line to each of the
// modules' logs every 0.2 s, as a run of each would, and says so on the pipe once each line has been
// handed to its log, until it is killed.
TEST_F(QVModuleLogKillChild, StampsEveryLogUntilKilled) {
  const char* folder = std::getenv(kFolderVariable);
  const char* fdText = std::getenv(kAckFdVariable);
  if (!folder || !fdText) GTEST_SKIP() << "runs as the child of the kill test only";
  // The number is the parent's fds[1], which the child still holds because posix_spawn keeps
  // descriptors open unless told to close them.
  const int fd = std::atoi(fdText);
  std::vector<std::shared_ptr<QVModuleLog>> logs;
  for (int module = 0; module < kModules; ++module)
    logs.push_back(QVModuleLog::logWithPath(logPath(folder, module)));
  auto next = Clock::now();
  // The loop ends only when a write to the pipe fails or the process is killed.
  for (long stamp = 0;; ++stamp) {
    std::string acks;
    for (int module = 0; module < kModules; ++module) {
      logs[module]->addLogLine(QVModuleLogLine::systemLogWithString(stampText(module, stamp)));
      acks += std::to_string(module) + " " + std::to_string(stamp) + "\n";
    }
    // All 30 acknowledgements go out in one write after the round's 30 lines have been added, so
    // no line is acknowledged before it is handed over.
    if (::write(fd, acks.data(), acks.size()) != static_cast<ssize_t>(acks.size())) return;
    // The pace of the stamps, not a wait for a result.
    next += kStampInterval;
    // Advancing a fixed deadline keeps the 200 ms period, however long adding the lines took.
    std::this_thread::sleep_until(next);
  }
}

class QVModuleLogKillTest : public qvtesting::SandboxTest {
 protected:
  // Logs as a busy module leaves them: full, of long lines.
  static void fillLogs(const fs::path& folder) {
    const std::string text(4000, 'o');
    for (int module = 0; module < kModules; ++module) {
      std::ofstream out(logPath(folder, module), std::ios::binary);
      // Each file starts at the log's line limit, so the child's very first lines already force
      // the log to drop or trim old ones while it can be killed.
      for (int i = 0; i < static_cast<int>(QVModuleLog::kMaximumLines); ++i)
        out << R"({"date":1700000000.5,"type":2,"log":"old )" << i << " " << text << "\"}\n";
    }
  }

  static std::set<std::string> storedTexts(const fs::path& folder) {
    std::set<std::string> texts;
    for (int module = 0; module < kModules; ++module) {
      std::ifstream in(logPath(folder, module), std::ios::binary);
      for (std::string line; std::getline(in, line);) {
        // The prefix and "stamp " checks skip the 4000-byte filler lines without parsing them; a
        // torn line fails to parse and is skipped.
        if (line.rfind(R"({"date":)", 0) != 0 || line.find("stamp ") == std::string::npos) continue;
        auto value = platform::json::parse(line);
        if (value && value->is_object() && (*value)["log"].is_string()) texts.insert((*value)["log"]);
      }
    }
    return texts;
  }
};

TEST_F(QVModuleLogKillTest, AKillLosesNoLineHandedOverHalfASecondBefore) {
  std::mt19937 random{std::random_device{}()};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const fs::path folder = root() / ("logs-" + std::to_string(round));
    fs::create_directories(folder);
    fillLogs(folder);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string fdValue = std::to_string(fds[1]);
    ::setenv(kAckFdVariable, fdValue.c_str(), 1);
    ::setenv(kFolderVariable, folder.c_str(), 1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string filter = "--gtest_filter=QVModuleLogKillChild.StampsEveryLogUntilKilled";
    // /proc/self/exe is this test binary, and the filter makes it run only the child test.
    char* argv[] = {const_cast<char*>("/proc/self/exe"), filter.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::unsetenv(kAckFdVariable);
    ::unsetenv(kFolderVariable);
    ::close(fds[1]);

    // Killed at a random moment between 2 and 4 s after its first line.
    std::map<std::string, Clock::time_point> handedOver;
    std::optional<Clock::time_point> killAt;
    Clock::time_point killedAt;
    std::string buffer;
    char chunk[4096];
    for (;;) {
      if (killAt && Clock::now() >= *killAt) {
        killedAt = Clock::now();
        ::kill(pid, SIGKILL);
        break;
      }
      pollfd poll{fds[0], POLLIN, 0};
      // A 20 ms poll timeout bounds how late the kill deadline can be noticed.
      if (::poll(&poll, 1, 20) <= 0) continue;
      const auto n = ::read(fds[0], chunk, sizeof chunk);
      ASSERT_GT(n, 0) << "the child ended on its own";
      const auto now = Clock::now();
      // The kill moment is drawn once, when the first acknowledgements arrive.
      if (!killAt)
        killAt = now + std::chrono::milliseconds(std::uniform_int_distribution<int>(2000, 4000)(random));
      buffer.append(chunk, static_cast<std::size_t>(n));
      // A chunk may end inside a line, so only complete lines are taken, and the rest stays in the
      // buffer for the next read.
      for (std::size_t newline; (newline = buffer.find('\n')) != std::string::npos;) {
        const std::string ack = buffer.substr(0, newline);
        buffer.erase(0, newline + 1);
        const auto space = ack.find(' ');
        // The recorded time is when the chunk was read, no earlier than the handover; emplace
        // keeps the first time seen for a text.
        handedOver.emplace(stampText(std::stoi(ack.substr(0, space)), std::stol(ack.substr(space + 1))), now);
      }
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));

    const auto stored = storedTexts(folder);
    std::size_t due = 0;
    std::vector<std::string> lost;
    for (const auto& [text, when] : handedOver) {
      // Lines acknowledged within the last 500 ms before the kill are not required to be stored.
      if (when > killedAt - kAllowedLoss) continue;
      ++due;
      if (!stored.count(text)) lost.push_back(text);
    }
    // With the kill at least 2 s after the first round, the rounds at 0.0 to 1.4 s, eight of 30
    // lines, are due when timing holds; five rounds is the floor.
    EXPECT_GE(due, static_cast<std::size_t>(kModules) * 5);
    EXPECT_TRUE(lost.empty()) << lost.size() << " of " << due << " lines lost, the first " << lost.front();
  }
}

}  // namespace
