#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ConcurrencyHelpers.h"
#include "platform/DispatchQueue.h"
#include "testing/Sandbox.h"
#include "testing/ThreadWakeUps.h"

using namespace platform;
using qvtesting::Gate;
using qvtesting::HighWaterMark;

namespace {

std::size_t liveThreadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

class DispatchQueueTest : public qvtesting::SandboxTest {};

TEST_F(DispatchQueueTest, SerialQueueRunsEachProducersTasksInOrderOneAtATime) {
  auto queue = DispatchQueue::serial("test.serial");
  EXPECT_TRUE(queue->isSerial());
  EXPECT_EQ(queue->label(), "test.serial");
  constexpr int kProducers = 4;
  constexpr int kTasks = 500;
  HighWaterMark inFlight;
  std::vector<std::vector<int>> seen(kProducers);  // touched only on the queue
  std::atomic<int> done{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kTasks; ++i) {
        queue->async([&, p, i] {
          inFlight.enter();
          seen[p].push_back(i);
          inFlight.leave();
          ++done;
        });
      }
    });
  }
  for (auto& producer : producers) producer.join();
  ASSERT_TRUE(runUntil([&] { return done == kProducers * kTasks; }));
  EXPECT_EQ(inFlight.highest(), 1);
  for (int p = 0; p < kProducers; ++p) {
    ASSERT_EQ(seen[p].size(), std::size_t(kTasks));
    for (int i = 0; i < kTasks; ++i) EXPECT_EQ(seen[p][i], i) << "producer " << p;
  }
  EXPECT_LE(queue->threadCount(), 1u);
}

TEST_F(DispatchQueueTest, ConcurrentQueueRunsUpToItsWidthAtOnce) {
  constexpr std::size_t kWidth = 4;
  auto queue = DispatchQueue::concurrent("test.concurrent", kWidth);
  EXPECT_FALSE(queue->isSerial());
  HighWaterMark inFlight;
  Gate release;
  std::atomic<int> done{0};
  std::atomic<std::size_t> mostThreads{0};
  for (int i = 0; i < 40; ++i) {
    queue->async([&] {
      inFlight.enter();
      std::size_t threads = queue->threadCount();
      if (threads > mostThreads) mostThreads = threads;
      release.wait();
      inFlight.leave();
      ++done;
    });
  }
  // The first tasks hold their workers until released: the queue must reach its full width.
  ASSERT_TRUE(runUntil([&] { return inFlight.current() == int(kWidth); }));
  release.open();
  ASSERT_TRUE(runUntil([&] { return done == 40; }));
  EXPECT_EQ(inFlight.highest(), int(kWidth));
  EXPECT_LE(mostThreads.load(), kWidth);
}

TEST_F(DispatchQueueTest, SyncRunsOnTheQueueAndAnswersTheResult) {
  auto queue = DispatchQueue::serial("test.sync");
  auto other = DispatchQueue::serial("test.other");
  EXPECT_FALSE(queue->isCurrent());
  int value = queue->sync([&] { return queue->isCurrent() && !other->isCurrent() ? 42 : 0; });
  EXPECT_EQ(value, 42);
  std::string text = queue->sync([] { return std::string("text"); });
  EXPECT_EQ(text, "text");
}

TEST_F(DispatchQueueTest, SyncWaitsForEarlierTasks) {
  auto queue = DispatchQueue::serial("test.sync-order");
  std::vector<int> order;
  Gate release;
  queue->async([&] {
    release.wait();
    order.push_back(1);
  });
  std::thread opener([&] { release.open(); });
  queue->sync([&] { order.push_back(2); });
  opener.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(DispatchQueueTest, SyncFromTheQueueItselfRunsInline) {
  struct Case {
    const char* name;
    std::shared_ptr<DispatchQueue> queue;
  } cases[] = {
      {"serial", DispatchQueue::serial("test.reentrant")},
      {"concurrent of width 1", DispatchQueue::concurrent("test.reentrant1", 1)},
      {"concurrent", DispatchQueue::concurrent("test.reentrant4", 4)},
  };
  for (auto& c : cases) {
    std::atomic<bool> inner{false};
    std::atomic<bool> done{false};
    c.queue->async([&] {
      c.queue->sync([&] { inner = c.queue->isCurrent(); });
      done = true;
    });
    ASSERT_TRUE(runUntil([&] { return done.load(); })) << c.name;
    EXPECT_TRUE(inner) << c.name;
  }
}

TEST_F(DispatchQueueTest, SyncPassesOnExceptionsAndTheQueueGoesOn) {
  auto queue = DispatchQueue::serial("test.throw");
  EXPECT_THROW(queue->sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
  qvtesting::LogCapture log;
  queue->async([] { throw std::runtime_error("async boom"); });
  EXPECT_EQ(queue->sync([] { return 7; }), 7);
  EXPECT_TRUE(log.contains("async boom"));
}

TEST_F(DispatchQueueTest, AfterRunsInDeadlineOrderAndCancelledCallsNeverRun) {
  auto queue = DispatchQueue::serial("test.after");
  std::vector<std::string> ran;  // touched only on the queue
  std::atomic<bool> last{false};
  // Deadlines far enough apart that a loaded machine pausing this thread between the calls
  // cannot make "first" due before "now" is queued.
  auto first = queue->after(Seconds(0.4), [&] { ran.push_back("first"); });
  auto cancelled = queue->after(Seconds(0.2), [&] { ran.push_back("cancelled"); });
  queue->after(Seconds(0.6), [&] {
    ran.push_back("last");
    last = true;
  });
  queue->after(Seconds(0), [&] { ran.push_back("now"); });
  EXPECT_TRUE(cancelled->isValid());
  cancelled->cancel();
  EXPECT_FALSE(cancelled->isValid());
  ASSERT_TRUE(runUntil([&] { return last.load(); }));
  queue->sync([] {});
  EXPECT_EQ(ran, (std::vector<std::string>{"now", "first", "last"}));
  EXPECT_FALSE(first->isValid());
}

// Timers are set, moved and cancelled far more often than they fire (a save moved back by every
// change): none of that may wake the timer thread, only a timer that comes due.
TEST_F(DispatchQueueTest, SettingMovingAndCancellingTimersWakesNoThreadUntilOneIsDue) {
  auto queue = DispatchQueue::serial("test.quiet");
  // Starts the timer thread and lets it settle in its wait.
  queue->after(Seconds(60), [] {})->cancel();
  std::atomic<int> deferredRuns{0};
  auto deferred = DeferredCall::make(Seconds(0.5), [&] { ++deferredRuns; });
  // Settled: the thread is named, asleep in its wait, and was not woken between two looks.
  long long before = -1;
  ASSERT_TRUE(runUntil([&] {
    const long long now = qvtesting::wakeUpsOfThreadsNamed("qv-dispatch-tmr");
    const bool settled = now >= 0 && now == before && qvtesting::threadsNamedAreAsleep("qv-dispatch-tmr");
    before = now;
    return settled;
  })) << "the timer thread did not settle in its wait";
  std::vector<std::shared_ptr<TimerHandle>> handles;
  for (int i = 0; i < 100; ++i) {
    // Each new call is the earliest so far, then cancelled; the deferred call moves back each time.
    // Apart, as requests come, so that a thread woken by one has gone back to sleep by the next.
    handles.push_back(queue->after(Seconds(30 - i * 0.1), [] {}));
    if (i % 2 == 0) handles.back()->cancel();
    deferred->request();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (auto& handle : handles) handle->cancel();
  EXPECT_EQ(qvtesting::wakeUpsOfThreadsNamed("qv-dispatch-tmr"), before);
  ASSERT_TRUE(runUntil([&] { return deferredRuns.load() == 1; }));
  // The one wake-up: the deferred call came due.
  EXPECT_LE(qvtesting::wakeUpsOfThreadsNamed("qv-dispatch-tmr"), before + 2);
}

// A deferred call runs once its requests have stopped for its delay, on the timer thread.
TEST_F(DispatchQueueTest, ADeferredCallRunsOnceItsRequestsStopForItsDelay) {
  struct Case {
    std::string name;
    int requests;  // 20 ms apart
    enum { none, cancel, destroy } stop;
    int runs;
  };
  const std::vector<Case> cases = {
      {"one request", 1, Case::none, 1},
      {"a burst moves it back", 8, Case::none, 1},
      {"cancelled", 3, Case::cancel, 0},
      {"destroyed", 3, Case::destroy, 0},
  };
  // What the call did in one attempt; shared with it, as a call already started finishes on its own.
  struct Seen {
    std::atomic<int> runs{0};
    std::atomic<bool> onTimerThread{false};
    std::atomic<std::int64_t> ranAt{0};
  };
  const auto delay = std::chrono::milliseconds(100);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int attempt = 0;; ++attempt) {
      auto seen = std::make_shared<Seen>();
      auto call = DeferredCall::make(Seconds(0.1), [seen] {
        ++seen->runs;
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        seen->onTimerThread = std::string(name) == "qv-dispatch-tmr";
        seen->ranAt = std::chrono::steady_clock::now().time_since_epoch().count();
      });
      EXPECT_FALSE(call->isPending());
      std::chrono::steady_clock::time_point lastRequest;
      std::chrono::steady_clock::duration longestGap{0};
      for (int i = 0; i < c.requests; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto now = std::chrono::steady_clock::now();
        if (i > 0) longestGap = std::max(longestGap, now - lastRequest);
        lastRequest = now;
        call->request();
        EXPECT_TRUE(call->isPending());
      }
      if (c.stop == Case::cancel) call->cancel();
      if (c.stop == Case::destroy) call.reset();
      if (c.stop != Case::none)
        longestGap = std::max(longestGap, std::chrono::steady_clock::now() - lastRequest);
      // A busy machine that held this thread half the delay between two requests, or before the stop,
      // may have let the call come due there, as it should: the attempt tells nothing of this case.
      if (longestGap >= delay / 2 && attempt < 50) {
        if (call) call->cancel();
        continue;
      }
      if (c.runs == 0) {
        // Well past when the call would have been due.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        EXPECT_EQ(seen->runs.load(), 0);
        break;
      }
      ASSERT_TRUE(runUntil([&] { return seen->runs.load() >= 1; }));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(seen->runs.load(), 1);
      EXPECT_TRUE(seen->onTimerThread.load());
      EXPECT_GE(
          std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(seen->ranAt.load())),
          lastRequest + delay);
      EXPECT_FALSE(call->isPending());
      // A request after the call ran asks for another.
      call->request();
      ASSERT_TRUE(runUntil([&] { return seen->runs.load() == 2; }));
      break;
    }
  }
}

TEST_F(DispatchQueueTest, DestroyingTheQueueRunsQueuedTasksAndJoinsItsThreads) {
  {
    // The timer thread, shared by all queues, starts with the first call to after().
    auto warmUp = DispatchQueue::serial("test.warm-up");
    warmUp->after(Seconds(60), [] {});
  }
  std::size_t threadsBefore = liveThreadCount();
  std::atomic<int> done{0};
  auto dropped = std::make_shared<int>(0);
  std::weak_ptr<int> watch = dropped;
  {
    auto queue = DispatchQueue::concurrent("test.drain", 3);
    for (int i = 0; i < 200; ++i) queue->async([&] { ++done; });
    // Calls not yet due when the queue goes away are dropped with what they hold.
    queue->after(Seconds(30), [dropped = std::move(dropped)] {});
  }
  EXPECT_EQ(done.load(), 200);
  // A joined thread can linger in /proc for a moment after the kernel has let join return.
  EXPECT_TRUE(runUntil([&] { return liveThreadCount() <= threadsBefore; }));
  EXPECT_TRUE(watch.expired());
}

TEST_F(DispatchQueueTest, DroppingTheLastReferenceFromItsOwnTaskLetsTheRestRun) {
  std::atomic<int> done{0};
  auto queue = DispatchQueue::serial("test.self-drop");
  std::weak_ptr<DispatchQueue> watch = queue;
  Gate release;
  queue->async([&, keep = queue] {
    release.wait();
    ++done;
  });
  for (int i = 0; i < 10; ++i) queue->async([&] { ++done; });
  queue.reset();
  EXPECT_FALSE(watch.expired());
  release.open();
  ASSERT_TRUE(runUntil([&] { return done == 11; }));
  EXPECT_TRUE(watch.expired());
}

TEST_F(DispatchQueueTest, WorkersStayBoundedAndLeaveWhenIdle) {
  constexpr std::size_t kWidth = 3;
  auto queue = DispatchQueue::concurrent("test.idle", kWidth);
  queue->setIdleTimeout(Seconds(0.02));
  std::atomic<int> done{0};
  std::atomic<std::size_t> mostThreads{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < 250; ++i) {
        queue->async([&] {
          std::size_t threads = queue->threadCount();
          if (threads > mostThreads) mostThreads = threads;
          ++done;
        });
      }
    });
  }
  for (auto& producer : producers) producer.join();
  ASSERT_TRUE(runUntil([&] { return done == 1000; }));
  EXPECT_LE(mostThreads.load(), kWidth);
  EXPECT_TRUE(runUntil([&] { return queue->threadCount() == 0; }));
  // Work after the workers left starts a new one.
  EXPECT_EQ(queue->sync([] { return 5; }), 5);
}

// The worker that went idle last still has its caches warm: it takes the next task.
TEST_F(DispatchQueueTest, TheWorkerIdleTheShortestTimeTakesTheNextTask) {
  auto queue = DispatchQueue::concurrent("test.lifo", 4);
  // No worker may leave for idleness while the test waits on a loaded machine.
  queue->setIdleTimeout(Seconds(120));
  Gate firstDone;
  Gate secondGo;
  std::atomic<int> started{0};
  std::mutex mutex;
  std::thread::id first;
  std::thread::id second;
  // Two tasks at once, so two workers; the first ends, then the second.
  queue->async([&] {
    {
      std::lock_guard lock(mutex);
      first = std::this_thread::get_id();
    }
    ++started;
    while (started.load() < 2) std::this_thread::yield();
    firstDone.open();
  });
  queue->async([&] {
    {
      std::lock_guard lock(mutex);
      second = std::this_thread::get_id();
    }
    ++started;
    secondGo.wait();
  });
  ASSERT_TRUE(firstDone.wait());
  // The first worker waits for work before the second ends, and then the second too.
  ASSERT_TRUE(runUntil([&] { return queue->idleThreadCount() == 1; }));
  secondGo.open();
  for (int round = 0; round < 5; ++round) {
    // Both wait again (the one that ran the last round goes back to waiting after its answer).
    ASSERT_TRUE(runUntil([&] { return queue->idleThreadCount() == 2; }));
    std::thread::id ran = queue->sync([] { return std::this_thread::get_id(); });
    std::lock_guard lock(mutex);
    ASSERT_NE(first, second);
    EXPECT_EQ(ran, second) << "round " << round;
  }
}

TEST_F(DispatchQueueTest, GlobalQueueIsSharedAndConcurrent) {
  auto global = DispatchQueue::global();
  EXPECT_EQ(global, DispatchQueue::global());
  EXPECT_FALSE(global->isSerial());
  EXPECT_TRUE(global->sync([&] { return global->isCurrent(); }));
}

// Polls the predicate until it holds or 10 s have passed (a death test's child has no main queue).
template <typename Predicate>
bool waitUntil(Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// What the end of a process (a death test's child) finds of the global queue after its workers were
// let go: registered before the queue's first use, this runs after the queue's own exit handler.
void checkTheGlobalQueueAtExit() {
  auto global = DispatchQueue::global();
  if (global->threadCount() != 0) {
    std::fprintf(stderr, "%zu worker(s) left at exit\n", global->threadCount());
    std::_Exit(3);
  }
  // Queued as a static's destructor would: it still runs, on a thread of the queue.
  global->async([global] {
    if (global->isCurrent()) std::fprintf(stderr, "late task ran on the queue\n");
  });
  if (global->sync([] { return 6 * 7; }) != 42) std::_Exit(4);
  if (global->threadCount() != 0) std::_Exit(5);
}

TEST(DispatchQueueDeathTest, TheGlobalQueueJoinsItsWorkersAtExitAndStillRunsLaterWork) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(checkTheGlobalQueueAtExit);
        auto global = DispatchQueue::global();
        // Several workers, left idle for far longer than the test lasts.
        global->setIdleTimeout(Seconds(600));
        Gate release;
        std::atomic<int> started = 0;
        for (int i = 0; i < 3; ++i) {
          global->async([&] {
            ++started;
            release.wait();
          });
        }
        if (!waitUntil([&] { return started.load() == 3; })) std::_Exit(91);
        release.open();
        if (!waitUntil([&] { return global->idleThreadCount() == 3; })) std::_Exit(92);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "late task ran on the queue");
}

// A queue kept for the whole process, as a writer's or the backups' is.
std::shared_ptr<DispatchQueue>* gKeptQueue = nullptr;

void checkTheKeptQueueAtExit() {
  auto queue = *gKeptQueue;
  if (queue->threadCount() != 0) {
    std::fprintf(stderr, "%zu worker(s) left at exit\n", queue->threadCount());
    std::_Exit(3);
  }
  if (queue->sync([] { return 6 * 7; }) != 42) std::_Exit(4);
  queue->async([] { std::fprintf(stderr, "late task ran\n"); });
  if (queue->threadCount() != 0) std::_Exit(5);
}

TEST(DispatchQueueDeathTest, AQueueJoinedAtExitLetsItsWorkerGoAndStillRunsLaterWork) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(checkTheKeptQueueAtExit);
        gKeptQueue = new std::shared_ptr<DispatchQueue>(DispatchQueue::serial("kept"));
        (*gKeptQueue)->joinWorkersAtExit();
        (*gKeptQueue)->setIdleTimeout(Seconds(600));
        std::atomic<bool> ran = false;
        (*gKeptQueue)->async([&] { ran = true; });
        if (!waitUntil([&] { return ran.load() && (*gKeptQueue)->idleThreadCount() == 1; })) std::_Exit(91);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "late task ran");
}

TEST(DispatchQueueDeathTest, ATaskOfTheGlobalQueueThatNeverEndsDoesNotHoldUpTheExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int never[2];
        if (::pipe(never) != 0) std::_Exit(90);
        Gate reading;
        // Nobody ever writes: the read never returns.
        DispatchQueue::global()->async([&] {
          reading.open();
          char byte = 0;
          [[maybe_unused]] auto count = ::read(never[0], &byte, 1);
        });
        if (!reading.wait()) std::_Exit(91);
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), "still running at exit");
}

}  // namespace
