// The exit deadline ends a process whose orderly end waits for a thread blocked in a read: a child
// process (a death test) with such a thread joins it after termination began.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/ExitDeadline.h"
#include "platform/ProcessTable.h"
#include "platform/Task.h"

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

// The children of this process (ended ones too: they wait to be reaped).
std::set<pid_t> childrenOfThisProcess(bool liveOnly) {
  std::set<pid_t> children;
  for (const auto& info : platform::processes::allProcesses()) {
    if (info.parent == ::getpid() && !(liveOnly && info.state == 'Z')) children.insert(info.pid);
  }
  return children;
}

// While it lives, the processes that lose their parent below this one become its children, so that
// a test sees what a death test's child left behind.
class ProcessesLeftBehind {
 public:
  ProcessesLeftBehind() : before_(childrenOfThisProcess(false)) { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~ProcessesLeftBehind() {
    // Whatever is left ends with the test, and is reaped.
    for (pid_t pid : added(false)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  ProcessesLeftBehind(const ProcessesLeftBehind&) = delete;
  ProcessesLeftBehind& operator=(const ProcessesLeftBehind&) = delete;

  // The processes still running that came since this began, once none is left or the wait is over:
  // a KILL sent just before the end of their parent takes a moment to end them.
  std::set<pid_t> runningAfterAWait() const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!added(true).empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return added(true);
  }

 private:
  std::set<pid_t> added(bool liveOnly) const {
    std::set<pid_t> added;
    for (pid_t pid : childrenOfThisProcess(liveOnly)) {
      if (!before_.count(pid)) added.insert(pid);
    }
    return added;
  }
  const std::set<pid_t> before_;
};

// Starts, in the calling process, the two kinds of module run the end of a program may find, each
// with a process group that ignores TERM and a grace period before the KILL longer than any test:
// one still running (the child and a process it started), and one whose child has ended and left a
// process behind in its group. Returns once both are so.
std::vector<std::shared_ptr<platform::Task>> startRunsDeafToTerm() {
  struct Ready {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
    void one() {
      std::lock_guard lock(mutex);
      ++count;
      changed.notify_all();
    }
  };
  auto ready = std::make_shared<Ready>();
  auto run = [ready](const std::string& script) {
    auto task = platform::Task::make();
    task->setLaunchPath("/bin/sh");
    task->setArguments({"-c", script});
    task->setStopsGroupWhenDone(true);
    task->setTerminationGracePeriod(platform::Seconds(600));
    return task;
  };
  auto running = run("trap '' TERM; (exec sleep 60) & echo ready; exec sleep 60");
  running->setStandardOutputHandler([ready](platform::Data) { ready->one(); });
  auto ended = run("trap '' TERM; (exec sleep 60) </dev/null >/dev/null 2>&1 & exit 0");
  ended->setTerminationHandler([ready](const platform::TaskTermination&) { ready->one(); });
  if (!running->launch() || !ended->launch()) std::_Exit(92);
  std::unique_lock lock(ready->mutex);
  if (!ready->changed.wait_for(lock, std::chrono::seconds(20), [&] { return ready->count == 2; }))
    std::_Exit(93);
  return {running, ended};
}

// Whichever way the deadline ends the process, it says why, with the status termination began with,
// and the module runs' processes end with it (a module deaf to TERM included). A save is let finish
// however late it begins before the end: a main thread held back until after the limit (a busy
// machine, a call that returns late) still saves; a main thread stuck in a call that never returns is
// cut at once, well before the saving limit.
TEST(ExitDeadlineDeathTest, EveryEndingSaysWhyAndLeavesNoModuleProcessBehind) {
  // The runs' reactor thread must be the child's own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using std::chrono::milliseconds;
  enum class Main { stuck, saves, worksOn };
  struct Case {
    const char* name;
    Main main;
    milliseconds saveBegins;  // after the 200 ms limit (negative: before it)
    double savingLimit;
    const char* said;
  } cases[] = {
      {"stuck in a read that never ends", Main::stuck, {}, 30, "and makes no progress: it ends now"},
      {"a save under way at the limit", Main::saves, milliseconds(-100), 30, "the data is saved"},
      {"a save that begins 0.1 s after the limit", Main::saves, milliseconds(100), 30, "the data is saved"},
      {"a save that begins 0.2 s after the limit", Main::saves, milliseconds(200), 30, "the data is saved"},
      {"a save that never ends", Main::stuck, milliseconds(-100), 0.3, "nor in the 0.3 s more"},
      {"a main thread that works on",
       Main::worksOn,
       {},
       0.6,
       "still working through its end(.|\n)*nor in the 0.6 s more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessesLeftBehind left;
    EXPECT_EXIT(
        {
          // Far below the longest saving limit: a stuck main thread let run to it ends by the alarm.
          ::alarm(10);
          [[maybe_unused]] const auto runs = startRunsDeafToTerm();
          const auto asked = std::chrono::steady_clock::now();
          platform::ExitDeadline::install(platform::Seconds(0.2), platform::Seconds(c.savingLimit));
          platform::ExitDeadline::begin(6);
          int never[2];
          if (::pipe(never) != 0) std::_Exit(90);
          char byte = 0;
          switch (c.main) {
            case Main::stuck: {
              std::optional<platform::ExitDeadline::Hold> saving;
              if (c.saveBegins.count() < 0) saving.emplace();
              [[maybe_unused]] auto count = ::read(never[0], &byte, 1);
              break;
            }
            case Main::saves: {
              // Held back until then without using the processor, as a thread blocked in a call is.
              std::this_thread::sleep_until(asked + milliseconds(200) + c.saveBegins);
              platform::ExitDeadline::Hold saving;
              // The save waits for the disk: no processor time either.
              std::this_thread::sleep_for(milliseconds(600));
              std::fprintf(stderr, "the data is saved\n");
              break;
            }
            case Main::worksOn: {
              volatile unsigned long spins = 0;
              for (;;) spins = spins + 1;
            }
          }
          // The rest of the end is what the deadline is for.
          [[maybe_unused]] auto count = ::read(never[0], &byte, 1);
          std::_Exit(91);
        },
        ::testing::ExitedWithCode(6), c.said);
    EXPECT_EQ(left.runningAfterAWait(), std::set<pid_t>{}) << "module processes outlived the program";
  }
}

}  // namespace
