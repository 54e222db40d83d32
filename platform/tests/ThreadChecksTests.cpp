#include <dlfcn.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ConcurrencyHelpers.h"
#include "platform/Bundle.h"
#include "platform/MainQueue.h"
#include "platform/ThreadChecks.h"
#include "testing/Sandbox.h"

extern char** environ;

using namespace platform;

namespace {

// Not inlined, so that a backtrace taken inside the check has them as its first frame.
[[gnu::noinline]] void mainThreadOnlyCall() {
  QV_ASSERT_MAIN_THREAD();
  asm volatile("" ::: "memory");  // keeps the check's call from becoming a jump
}
[[gnu::noinline]] void offMainThreadCall() {
  QV_ASSERT_NOT_MAIN_THREAD();
  asm volatile("" ::: "memory");
}

// Runs the function on a new thread named `name` and waits for it.
void onWorker(const char* name, const std::function<void()>& fn) {
  std::thread worker([&] {
    pthread_setname_np(pthread_self(), name);
    fn();
  });
  worker.join();
}

// Runs the function inside a turn of the sandbox's main queue.
void onRunningMainQueue(AsioMainQueue& queue, const std::function<void()>& fn) {
  bool ran = false;
  queue.post([&] {
    fn();
    ran = true;
  });
  ASSERT_TRUE(queue.runUntil([&] { return ran; }, Seconds(10)));
}

class ThreadChecksTest : public qvtesting::SandboxTest {
 protected:
  void SetUp() override {
    qvtesting::SandboxTest::SetUp();
    if (!QV_THREAD_CHECKS) GTEST_SKIP() << "this build does not check thread rules";
  }
};

using ThreadChecksDeathTest = ThreadChecksTest;

TEST_F(ThreadChecksTest, MainThreadRulePassesWhereTheMainQueueRunsOrWouldRun) {
  // The thread that made the queue, between two runs of it (a test's own thread).
  mainThreadOnlyCall();
  // The thread running it.
  onRunningMainQueue(mainQueue(), [] { mainThreadOnlyCall(); });
  // Any thread while no main queue is installed: there is no main thread to check against.
  MainQueue::install(nullptr);
  onWorker("no-main-queue", [] { mainThreadOnlyCall(); });
}

TEST_F(ThreadChecksTest, OffMainThreadRulePassesOnWorkersAndBetweenRuns) {
  onWorker("worker", [] { offMainThreadCall(); });
  offMainThreadCall();
}

TEST_F(ThreadChecksDeathTest, MainThreadRuleStopsAWorkerNamingTheFunctionAndThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(onWorker("qv-worker", [] { mainThreadOnlyCall(); }),
               "Thread check failed: void \\{anonymous\\}::mainThreadOnlyCall\\(\\) runs on the main thread "
               "only; called on thread [0-9]+ \"qv-worker\"");
}

TEST_F(ThreadChecksDeathTest, MainThreadRuleStopsTheMakerWhileAnotherThreadRunsTheQueue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        qvtesting::Gate running;
        qvtesting::Gate done;
        std::thread runner([&] {
          mainQueue().post([&] { running.open(); });
          mainQueue().runUntil([&] { return done.isOpen(); }, Seconds(10));
        });
        running.wait();
        mainThreadOnlyCall();
        done.open();
        runner.join();
      },
      "mainThreadOnlyCall\\(\\) runs on the main thread only");
}

TEST_F(ThreadChecksDeathTest, OffMainThreadRuleStopsTheRunningMainQueue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(onRunningMainQueue(mainQueue(), [] { offMainThreadCall(); }),
               "offMainThreadCall\\(\\) runs off the main thread only");
}

// ---- What a failed check does: stop the program, or log once per check and go on ----

// The lines of the log that report a failed check.
std::vector<std::string> failedCheckLines(const qvtesting::LogCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& line : capture.lines())
    if (line.find("hread check failed") != std::string::npos) lines.push_back(line);
  return lines;
}

// The offset in its file of a function of this program, as the log's backtrace gives offsets.
std::uintptr_t offsetOf(void (*function)()) {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(function), &info)) return 0;
  return reinterpret_cast<std::uintptr_t>(reinterpret_cast<void*>(function)) -
         reinterpret_cast<std::uintptr_t>(info.dli_fbase);
}

// The offset of the first frame of the backtrace in a logged line ("  #0 file+0x1a2b ...").
std::uintptr_t firstFrameOffset(const std::string& line) {
  std::smatch match;
  if (!std::regex_search(line, match, std::regex("\n  #0 [^ +]+\\+0x([0-9a-f]+)"))) return 0;
  return static_cast<std::uintptr_t>(std::stoull(match[1].str(), nullptr, 16));
}

class ThreadCheckLoggingTest : public ThreadChecksTest {
 protected:
  void SetUp() override {
    ThreadChecksTest::SetUp();
    before_ = threadCheckFailure();
    setThreadCheckFailure(ThreadCheckFailure::log);
  }
  void TearDown() override {
    setThreadCheckFailure(before_);
    ThreadChecksTest::TearDown();
  }

 private:
  ThreadCheckFailure before_ = ThreadCheckFailure::abort;
};

TEST_F(ThreadCheckLoggingTest, EachFailedCheckIsLoggedOnceWithItsThreadAndBacktraceAndTheProgramGoesOn) {
  qvtesting::LogCapture capture;
  int wentOn = 0;
  onWorker("qv-logged", [&] {
    for (int i = 0; i < 3; ++i) {
      mainThreadOnlyCall();
      ++wentOn;
    }
  });
  onRunningMainQueue(mainQueue(), [&] {
    for (int i = 0; i < 2; ++i) {
      offMainThreadCall();
      ++wentOn;
    }
  });
  EXPECT_EQ(wentOn, 5) << "a failed check stopped the caller";

  const auto lines = failedCheckLines(capture);
  ASSERT_EQ(lines.size(), 2u) << "each check is logged once: " << testing::PrintToString(lines);
  const struct {
    const std::string& line;
    const char* says;
    void (*function)();
  } logged[] = {
      {lines[0], "mainThreadOnlyCall() runs on the main thread only; called on thread [0-9]+ \"qv-logged\"",
       &mainThreadOnlyCall},
      {lines[1], "offMainThreadCall() runs off the main thread only; called on thread [0-9]+ \"",
       &offMainThreadCall},
  };
  for (const auto& entry : logged) {
    SCOPED_TRACE(entry.line);
    EXPECT_TRUE(entry.line.rfind("Error: ", 0) == 0) << "not logged as an error";
    EXPECT_TRUE(std::regex_search(entry.line,
                                  std::regex(std::regex_replace(entry.says, std::regex("[()]"), "\\$&"))));
    // The backtrace starts in the function whose check failed, not in the check's own code.
    const std::uintptr_t start = offsetOf(entry.function);
    const std::uintptr_t frame = firstFrameOffset(entry.line);
    EXPECT_TRUE(start != 0 && frame > start && frame < start + 64)
        << "the first frame is at " << frame << ", the function at " << start;
  }
}

// Runs ThreadChecksChild.DISABLED_BreaksTheMainThreadRuleTwice in a fresh process of this test program,
// with QV_THREAD_CHECKS set to `value`; how it ended and what it wrote to standard error.
struct ChildRun {
  bool aborted = false;
  int exitCode = -1;
  std::string output;
};
ChildRun runThreadCheckChild(const char* value) {
  const std::string program = platform::Bundle::executablePath().string();
  std::vector<std::string> arguments{
      program, "--gtest_also_run_disabled_tests",
      "--gtest_filter=ThreadChecksChild.DISABLED_BreaksTheMainThreadRuleTwice"};
  std::vector<std::string> environment;
  const std::string prefix = std::string(kThreadChecksVariable) + "=";
  for (char** variable = environ; *variable; ++variable) {
    const std::string text = *variable;
    if (text.rfind(prefix, 0) == 0) continue;
    environment.push_back(text);
  }
  environment.push_back(prefix + value);
  environment.push_back("QV_THREAD_CHECK_CHILD=1");
  std::vector<char*> argv, envp;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  for (auto& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);

  ChildRun run;
  int fds[2];
  if (::pipe(fds) != 0) return run;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) run.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.aborted = WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT;
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(ThreadChecksChild, DISABLED_BreaksTheMainThreadRuleTwice) {
  if (!std::getenv("QV_THREAD_CHECK_CHILD"))
    GTEST_SKIP() << "runs in a child of ThreadChecksTest.TheEnvironmentAtStartChoosesToStopOrToLog";
  auto queue = AsioMainQueue::make();
  MainQueue::install(queue);
  onWorker("qv-child-worker", [] {
    mainThreadOnlyCall();
    mainThreadOnlyCall();
  });
  MainQueue::install(nullptr);
  fmt::print(stderr, "the child went on\n");
}

TEST_F(ThreadChecksTest, TheEnvironmentAtStartChoosesToStopOrToLog) {
  const struct {
    const char* value;
    bool aborts;
  } cases[] = {
      {"abort", true},
      // The sanitizer and fuzz builds stop at a failed check whatever the environment says.
      {"log", QV_THREAD_CHECKS_ALWAYS_ABORT != 0},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.value);
    const ChildRun run = runThreadCheckChild(entry.value);
    const auto reports = [&] {
      int count = 0;
      for (auto at = run.output.find("hread check failed"); at != std::string::npos;
           at = run.output.find("hread check failed", at + 1))
        ++count;
      return count;
    }();
    EXPECT_NE(run.output.find("mainThreadOnlyCall() runs on the main thread only"), std::string::npos)
        << run.output;
    EXPECT_EQ(reports, 1) << run.output;
    if (entry.aborts) {
      EXPECT_TRUE(run.aborted) << run.output;
      EXPECT_EQ(run.output.find("the child went on"), std::string::npos);
    } else {
      EXPECT_EQ(run.exitCode, 0) << run.output;
      EXPECT_NE(run.output.find("the child went on"), std::string::npos) << run.output;
    }
  }
}

}  // namespace
