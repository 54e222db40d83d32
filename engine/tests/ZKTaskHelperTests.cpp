/*
 * Tests that a task helper runs a process, passes its standard output and standard error to a
 * delegate, and reports exactly one end, or none once cancelled. Recorder stores every report
 * under one mutex, because reports come from the helper's threads while the test thread reads them
 * through copying getters. The fixture's helperFor builds a fresh platform task and a new Recorder
 * for each helper, so no case sees an earlier case's records. The cases cover normal, killed and
 * failed launches, repeated launch and cancel, a cancel with each reading mode, and a delegate
 * that is already gone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "engine/ZKTaskHelper.h"
#include "engine/tests/NodeRunTestSupport.h"
#include "testing/Sandbox.h"

using namespace enginetest;

namespace {

// Records what the helper reports.
class Recorder : public ZKTaskHelperDelegate {
 public:
  // Any bytes that come after an end was recorded set afterEnd_, which ReportsOutputErrorAndOneEnd
  // expects to stay false.
  void taskHelperDidReceiveOutput(ZKTaskHelper&, const platform::Data& bytes) override {
    std::lock_guard lock(mutex_);
    if (!ends_.empty()) afterEnd_ = true;
    output_ += platform::stringFromData(bytes);
  }
  void taskHelperDidReceiveError(ZKTaskHelper&, const platform::Data& bytes) override {
    std::lock_guard lock(mutex_);
    if (!ends_.empty()) afterEnd_ = true;
    error_ += platform::stringFromData(bytes);
  }
  // Ends are appended rather than overwritten, so a second end report shows up as a second entry
  // in ends().
  void taskHelperDidFinish(ZKTaskHelper& helper, platform::TaskTerminationReason reason) override {
    std::lock_guard lock(mutex_);
    ends_.push_back(reason);
    // The end report comes before the helper lets its task go.
    taskAtEnd_ = helper.task() != nullptr;
  }

  // Each getter returns a copy taken under the lock, so the test compares a snapshot while the
  // helper may still be writing.
  std::string output() const {
    std::lock_guard lock(mutex_);
    return output_;
  }
  std::string error() const {
    std::lock_guard lock(mutex_);
    return error_;
  }
  std::vector<platform::TaskTerminationReason> ends() const {
    std::lock_guard lock(mutex_);
    return ends_;
  }
  bool afterEnd() const {
    std::lock_guard lock(mutex_);
    return afterEnd_;
  }
  bool taskAtEnd() const {
    std::lock_guard lock(mutex_);
    return taskAtEnd_;
  }

 private:
  mutable std::mutex mutex_;
  std::string output_;
  std::string error_;
  std::vector<platform::TaskTerminationReason> ends_;
  bool afterEnd_ = false;
  bool taskAtEnd_ = false;
};

class ZKTaskHelperTest : public qvtesting::SandboxTest {
 protected:
  // recorder_ is replaced on every call, so the recorder of an earlier helper is released and its
  // records are never mixed with the new ones.
  std::shared_ptr<ZKTaskHelper> helperFor(const std::string& path, std::vector<std::string> arguments) {
    auto task = platform::Task::make();
    task->setLaunchPath(path);
    task->setArguments(std::move(arguments));
    auto helper = ZKTaskHelper::taskHelperWithTask(task);
    recorder_ = std::make_shared<Recorder>();
    helper->setDelegate(recorder_);
    return helper;
  }
  std::shared_ptr<Recorder> recorder_;
};

TEST_F(ZKTaskHelperTest, ReportsOutputErrorAndOneEnd) {
  struct Case {
    std::string name;
    std::string path;
    std::vector<std::string> arguments;
    std::string output;
    std::string error;
    platform::TaskTerminationReason reason;
    std::vector<std::string> logged;
  };
  // A missing executable still ends with one report, with UncaughtSignal as its reason, and the
  // log must name both the launch failure and the path.
  const std::vector<Case> cases = {
      {"writes nothing", "/bin/sh", {"-c", "exit 0"}, "", "", platform::TaskTerminationReason::Exit, {}},
      {"writes both, then a last line just before exiting",
       "/bin/sh",
       {"-c", "echo out; echo err >&2; printf last"},
       "out\nlast",
       "err\n",
       platform::TaskTerminationReason::Exit,
       {}},
      {"killed by a signal",
       "/bin/sh",
       {"-c", "kill -KILL $$"},
       "",
       "",
       platform::TaskTerminationReason::UncaughtSignal,
       {}},
      {"no such executable",
       "/nonexistent/node",
       {},
       "",
       "",
       platform::TaskTerminationReason::UncaughtSignal,
       {"Task failed to launch because of exception", "/nonexistent/node"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtesting::LogCapture log;
    auto helper = helperFor(c.path, c.arguments);
    helper->launch();
    // runUntil waits for the first end; runFor(0.05) then waits a little longer so that a late
    // chunk of output or a second end would show up in the checks below.
    ASSERT_TRUE(runUntil([&] { return !recorder_->ends().empty(); }));
    runFor(0.05);
    EXPECT_EQ(recorder_->ends(), std::vector<platform::TaskTerminationReason>{c.reason});
    EXPECT_EQ(recorder_->output(), c.output);
    EXPECT_EQ(recorder_->error(), c.error);
    EXPECT_FALSE(recorder_->afterEnd());
    // taskAtEnd is recorded inside taskHelperDidFinish, so this proves the task was still attached
    // while the end was being reported.
    EXPECT_TRUE(recorder_->taskAtEnd());
    // Cleaned up after the end report.
    EXPECT_FALSE(helper->task());
    for (const auto& text : c.logged) EXPECT_TRUE(log.contains(text)) << text;
  }
}

TEST_F(ZKTaskHelperTest, LaunchAndCancelOnlyActWhenTheyCan) {
  // Cancel before launch does nothing: the task can still run.
  auto helper = helperFor("/bin/sh", {"-c", "echo ran"});
  // The task is still attached after this cancel, so the launch below runs it normally.
  helper->cancel();
  ASSERT_TRUE(helper->task());
  helper->launch();
  // A second launch does nothing either.
  helper->launch();
  ASSERT_TRUE(runUntil([&] { return !recorder_->ends().empty(); }));
  EXPECT_EQ(recorder_->output(), "ran\n");
  // Cancel after the end does nothing.
  helper->cancel();
  runFor(0.05);
  // A single end after two launches and two cancels shows that only the first launch and no cancel
  // had any effect.
  EXPECT_EQ(recorder_->ends().size(), 1u);
}

TEST_F(ZKTaskHelperTest, CancelStopsTheProcessAndReportsNothingMore) {
  // Read by the reactor, and by a thread that waits for it; the second process ignores the TERM, so
  // only the KILL after the grace period ends it, long after the waiting thread was let go.
  struct Case {
    std::string name;
    std::string script;
    bool waitingThreadReads;
  };
  const std::vector<Case> cases = {
      {"read by the reactor", "echo ready; exec sleep 60", false},
      {"read by a waiting thread", "trap '' TERM; echo ready; exec sleep 60", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto helper = helperFor("/bin/sh", {"-c", c.script});
    helper->task()->setReadsOnWaitingThread(c.waitingThreadReads);
    // Cancel sends TERM first and KILL only after this one-second grace period; the 900 ms bound
    // below is therefore met only if the waiting thread is released before the KILL.
    helper->task()->setTerminationGracePeriod(platform::Seconds(1.0));
    helper->launch();
    std::atomic<bool> returned{false};
    // This thread blocks in waitUntilExit, and cancel must release it.
    std::thread waiter([&] {
      helper->waitUntilExit();
      returned = true;
    });
    ASSERT_TRUE(runUntil([&] { return recorder_->output() == "ready\n"; }));
    // The process id is read before cancel, because cancel detaches the task, as the next check
    // shows.
    pid_t child = helper->task()->processIdentifier();
    const auto start = std::chrono::steady_clock::now();
    helper->cancel();
    EXPECT_FALSE(helper->task());
    if (c.waitingThreadReads) {
      EXPECT_TRUE(runUntil([&] { return returned.load(); }));
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900))
          << "the waiting thread was held until the KILL";
    }
    EXPECT_TRUE(runUntil([&] { return processGone(child); }));
    waiter.join();
    runFor(0.05);
    // A cancelled run gets no end report, even after the process has gone and the reactor has run
    // again.
    EXPECT_TRUE(recorder_->ends().empty());
  }
}

TEST_F(ZKTaskHelperTest, AGoneDelegateHearsNothing) {
  auto helper = helperFor("/bin/sh", {"-c", "echo out"});
  // The weak pointer checks that the helper does not keep the recorder alive on its own: once
  // recorder_ is reset, delegate() is empty and the recorder is destroyed.
  std::weak_ptr<Recorder> weak = recorder_;
  recorder_.reset();
  EXPECT_FALSE(helper->delegate());
  helper->launch();
  // The run still finishes and detaches its task even though no delegate hears of it.
  EXPECT_TRUE(runUntil([&] { return !helper->task(); }));
  EXPECT_TRUE(weak.expired());
}

}  // namespace
