#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "ConcurrencyHelpers.h"
#include "platform/MainQueue.h"
#include "platform/ThreadChecks.h"
#include "testing/Sandbox.h"

using namespace platform;

namespace {

void mainThreadOnlyCall() { QV_ASSERT_MAIN_THREAD(); }
void offMainThreadCall() { QV_ASSERT_NOT_MAIN_THREAD(); }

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

}  // namespace
