/*
 * Checks the shared platform::MainQueue under Qt. Work posted from other threads must run on the
 * GUI thread in the order it was posted, sync must block a worker until the GUI thread has run the
 * work, and timers must fire on the GUI thread until cancelled from any thread. It also checks
 * that postAfter keeps its delay and how the tests' wait treats a condition that throws. Queued
 * work runs on this test's own thread, so each test turns the event loop with runUntil or runFor
 * after it queues work.
 */
#include <gtest/gtest.h>

#include <QtCore/QThread>
#include <QtWidgets/QApplication>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/MainQueue.h"
#include "platform/desktop/QtMainQueue.h"
#include "platform/desktop/testing/GuiTest.h"

namespace {

using platform::Seconds;

class QtMainQueueTest : public qvtesting::GuiTest {
 protected:
  std::shared_ptr<platform::MainQueue> queue() { return platform::MainQueue::shared(); }
  // True when the calling thread is the thread of the application object.
  static bool onGuiThread() { return QThread::currentThread() == qApp->thread(); }
};

TEST_F(QtMainQueueTest, PostsFromOtherThreadsRunOnTheGuiThreadInOrder) {
  auto main = queue();
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> offThread{0};
  std::thread worker([&] {
    EXPECT_FALSE(main->isCurrent());
    for (int i = 0; i < 100; ++i) {
      // i is captured by value because the loop variable keeps changing. The lock keeps these
      // pushes apart from the reads made by the waiting condition.
      main->post([&, i] {
        if (!onGuiThread()) ++offThread;
        std::lock_guard lock(mutex);
        order.push_back(i);
      });
    }
  });
  // Joined first, so all 100 posts are queued before the loop turns; the check then tests queue
  // order, not timing.
  worker.join();
  ASSERT_TRUE(runUntil([&] {
    std::lock_guard lock(mutex);
    return order.size() == 100;
  }));
  EXPECT_EQ(offThread.load(), 0);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  // Here, on the test's thread, which is the GUI thread, the queue is current.
  EXPECT_TRUE(main->isCurrent());
  EXPECT_TRUE(platform::MainQueue::isMainThread());
}

TEST_F(QtMainQueueTest, SyncFromAWorkerWaitsForTheGuiThread) {
  auto main = queue();
  bool ranOnGui = false;
  std::atomic<bool> returned{false};
  std::thread worker([&] {
    main->sync([&] { ranOnGui = onGuiThread(); });
    returned = true;
  });
  // The loop must turn before the worker is joined: the work passed to sync can only run on this
  // thread, so joining first would leave both threads waiting on each other.
  ASSERT_TRUE(runUntil([&] { return returned.load(); }));
  worker.join();
  EXPECT_TRUE(ranOnGui);
}

// Timers scheduled from the GUI thread and from a worker, once and repeating.
struct TimerCase {
  const char* name;
  bool fromWorker;
  bool repeats;
  int expectedFirings;
};

class QtMainQueueTimerTest : public QtMainQueueTest, public ::testing::WithParamInterface<TimerCase> {};

TEST_P(QtMainQueueTimerTest, FiresOnTheGuiThreadUntilCancelled) {
  const auto& c = GetParam();
  auto main = queue();
  std::atomic<int> firings{0};
  std::atomic<int> offThread{0};
  std::shared_ptr<platform::TimerHandle> handle;
  auto schedule = [&] {
    handle = main->scheduleTimer(Seconds(0.01), c.repeats, [&] {
      if (!onGuiThread()) ++offThread;
      // A repeating timer cancels itself from inside its own call at its third firing; a one-shot
      // timer fires once and is never cancelled.
      if (++firings == c.expectedFirings && c.repeats) handle->cancel();
    });
  };
  if (c.fromWorker) {
    // handle is set on the worker thread; the join makes it visible to the callback and to the
    // checks below.
    std::thread(schedule).join();
  } else {
    schedule();
  }
  ASSERT_TRUE(runUntil([&] { return firings.load() >= c.expectedFirings; }));
  // Another 0.08 s is about 8 more intervals of 0.01 s, so a timer that had not stopped would push
  // the count past the expected number.
  runFor(0.08);
  EXPECT_EQ(firings.load(), c.expectedFirings);
  EXPECT_EQ(offThread.load(), 0);
  // Invalid both after a one-shot timer has fired and after a repeating timer has been cancelled.
  EXPECT_FALSE(handle->isValid());
}

INSTANTIATE_TEST_SUITE_P(Cases, QtMainQueueTimerTest,
                         ::testing::Values(TimerCase{"OnceFromGui", false, false, 1},
                                           TimerCase{"OnceFromWorker", true, false, 1},
                                           TimerCase{"RepeatingFromGui", false, true, 3},
                                           TimerCase{"RepeatingFromWorker", true, true, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(QtMainQueueTest, CancelBeforeFiringFromAnyThreadStopsTheCall) {
  auto main = queue();
  std::atomic<int> firings{0};
  auto fromGui = main->postAfter(Seconds(0.02), [&] { ++firings; });
  fromGui->cancel();
  std::shared_ptr<platform::TimerHandle> fromWorker;
  std::thread([&] {
    fromWorker = main->postAfter(Seconds(0.02), [&] { ++firings; });
    // Cancelled before the GUI thread even made its timer.
    fromWorker->cancel();
  }).join();
  auto repeating = main->scheduleTimer(Seconds(0.01), true, [&] { ++firings; });
  std::thread([&] { repeating->cancel(); }).join();
  // 0.1 s is five times the 0.02 s delay and ten repeating intervals, so any call that slipped
  // through would be counted.
  runFor(0.1);
  EXPECT_EQ(firings.load(), 0);
  EXPECT_FALSE(fromGui->isValid());
  EXPECT_FALSE(fromWorker->isValid());
}

TEST_F(QtMainQueueTest, PostAfterKeepsItsDelay) {
  auto main = queue();
  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point fired;
  bool done = false;
  main->postAfter(Seconds(0.15), [&] {
    fired = std::chrono::steady_clock::now();
    done = true;
  });
  ASSERT_TRUE(runUntil([&] { return done; }));
  EXPECT_GE(fired - start, std::chrono::milliseconds(150));
}

// The desktop tests' wait reads a condition that throws as "not yet" (nothing crosses the event loop),
// and one that still throws when the time is up reports its last exception.
TEST_F(QtMainQueueTest, AWaitReadsAThrowingConditionAsNotYet) {
  int reads = 0;
  // Five reads: the first four throw and count as "not yet", and the fifth returns true, well
  // within the 60 s limit.
  EXPECT_TRUE(runUntil(
      [&] {
        if (++reads < 5) throw std::runtime_error("not there yet");
        return true;
      },
      60));
  EXPECT_EQ(reads, 5);

  reads = 0;
  try {
    // The condition always throws. The message carries the number of the read, so matching it
    // against reads shows that the exception reported is the last one, not the first.
    runUntil([&]() -> bool { throw std::runtime_error("read " + std::to_string(++reads)); }, 0.05);
    ADD_FAILURE() << "the wait answered instead of reporting the exception";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(error.what(), "read " + std::to_string(reads));
    // More than one read shows that the wait kept trying until its 0.05 s were up.
    EXPECT_GT(reads, 1);
  }
}

}  // namespace
