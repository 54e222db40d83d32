#include "platform/DispatchQueue.h"

#include <pthread.h>
#include <signal.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/Log.h"
#include "platform/ThreadSignals.h"

namespace platform {

using Clock = std::chrono::steady_clock;

namespace {

void runGuarded(const std::function<void()>& fn, const std::string& label) {
  try {
    fn();
  } catch (const std::exception& error) {
    platform::log("Task on queue {} threw: {}", label, error.what());
  } catch (...) {
    platform::log("Task on queue {} threw an unknown exception", label);
  }
}

}  // namespace

struct DispatchQueue::Impl : std::enable_shared_from_this<Impl> {
  Impl(std::string label, std::size_t width) : label(std::move(label)), width(width == 0 ? 1 : width) {}

  ~Impl() {
    // Only reached once every worker has left; a worker that dropped the last reference itself
    // cannot join its own thread, so it is detached.
    for (auto& thread : exited) {
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else if (thread.joinable()) {
        thread.join();
      }
    }
  }

  // An idle worker's wait. Idle workers are woken last in, first out: the one that went idle most
  // recently still has its caches (and often its processor) warm.
  struct Sleeper {
    std::condition_variable wake;
    bool called = false;  // taken from the idle workers to run a task
  };

  // Queues a task; false when the queue is closing and takes no more work.
  bool enqueue(std::function<void()> task) {
    std::vector<std::thread> finished;
    std::shared_ptr<Sleeper> woken;
    {
      std::unique_lock lock(mutex);
      if (closing) return false;
      if (exiting) {
        lock.unlock();
        runOnJoinedThread(std::move(task));
        return true;
      }
      tasks.push_back(std::move(task));
      if (tasks.size() > sleepers.size() && workers.size() < width) {
        spawnLocked();
      } else if (!sleepers.empty()) {
        woken = std::move(sleepers.back());
        sleepers.pop_back();
        woken->called = true;
      }
      finished.swap(exited);
    }
    // Told after the lock is let go, so that the woken worker does not wait for it at once.
    if (woken) woken->wake.notify_one();
    joinAll(finished);
    return true;
  }

  // Workers given up on at exit were detached; the others are joined.
  static void joinAll(std::vector<std::thread>& threads) {
    for (auto& thread : threads) {
      if (thread.joinable()) thread.join();
    }
  }

  void stopWorkersAtExit();
  void runOnJoinedThread(std::function<void()> task);

  void spawnLocked() {
    try {
      // The worker's mask is the background one, whether the first task came from the main thread or
      // from a timer's.
      std::thread thread = startBackgroundThread(label, [self = shared_from_this()] { self->workerLoop(); });
      auto id = thread.get_id();
      workers.emplace(id, std::move(thread));
    } catch (const std::system_error& error) {
      // Out of threads: the task stays queued for the workers there are, or the next async.
      platform::log("Queue {} could not start a worker: {}", label, error.what());
    }
  }

  void workerLoop();

  const std::string label;
  const std::size_t width;
  mutable std::mutex mutex;
  std::condition_variable workersGone;
  std::deque<std::function<void()>> tasks;
  std::unordered_map<std::thread::id, std::thread> workers;
  // Workers that have left, waiting for someone to join them.
  std::vector<std::thread> exited;
  // The idle workers, the one that went idle last at the back.
  std::vector<std::shared_ptr<Sleeper>> sleepers;
  Clock::duration idleTimeout = std::chrono::seconds(5);
  // The queue's last handle is gone: no new work, workers leave once the queue is empty.
  bool closing = false;
  // The process is ending (a queue joined at exit): workers leave once the queue is empty, and each
  // task queued from now on runs on a thread of its own that is joined before async() returns.
  bool exiting = false;
};

namespace {

// How long the end of the process waits for a task of the global queue before it goes on without it.
constexpr auto kExitWait = std::chrono::seconds(2);

}  // namespace

namespace {
thread_local const DispatchQueue::Impl* tCurrentQueue = nullptr;
}

void DispatchQueue::Impl::workerLoop() {
  tCurrentQueue = this;

  const auto sleeper = std::make_shared<Sleeper>();
  std::unique_lock lock(mutex);
  for (;;) {
    if (!tasks.empty()) {
      {
        auto task = std::move(tasks.front());
        tasks.pop_front();
        lock.unlock();
        runGuarded(task, label);
        // The task and what it captured are released here, outside the lock.
      }
      lock.lock();
      continue;
    }
    if (closing || exiting) break;
    sleeper->called = false;
    sleepers.push_back(sleeper);
    const bool woken =
        sleeper->wake.wait_for(lock, idleTimeout, [&] { return sleeper->called || closing || exiting; });
    if (!sleeper->called) std::erase(sleepers, sleeper);
    if (!woken && tasks.empty()) break;
  }
  auto node = workers.extract(std::this_thread::get_id());
  if (!node.empty()) exited.push_back(std::move(node.mapped()));
  if (workers.empty() || exiting) workersGone.notify_all();
  tCurrentQueue = nullptr;
}

void DispatchQueue::Impl::stopWorkersAtExit() {
  std::vector<std::thread> finished;
  {
    std::unique_lock lock(mutex);
    exiting = true;
    for (const auto& sleeper : sleepers) sleeper->wake.notify_all();
    // Idle workers leave at once and busy ones after the queued tasks. A task that blocks (on a
    // peer that never answers, on a main thread that is ending now) would hold up the end of the
    // process for good: past the bound its worker is detached and ends with the process.
    // A task of this queue that ends the process does not wait for its own worker.
    const auto othersGone = [this] {
      return workers.empty() || (workers.size() == 1 && workers.contains(std::this_thread::get_id()));
    };
    if (!workersGone.wait_for(lock, kExitWait, othersGone)) {
      platform::log("Queue {}: {} task(s) still running at exit; the process ends without them", label,
                    workers.size());
      for (auto& [id, thread] : workers) {
        if (id != std::this_thread::get_id()) thread.detach();
      }
    }
    finished.swap(exited);
  }
  joinAll(finished);
}

void DispatchQueue::Impl::runOnJoinedThread(std::function<void()> task) {
  struct Run {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
  };
  auto run = std::make_shared<Run>();
  std::thread thread;
  try {
    thread = startBackgroundThread(label, [self = shared_from_this(), run, task = std::move(task)] {
      tCurrentQueue = self.get();
      runGuarded(task, self->label);
      tCurrentQueue = nullptr;
      std::lock_guard lock(run->mutex);
      run->finished = true;
      run->done.notify_all();
    });
  } catch (const std::system_error& error) {
    platform::log("Queue {} could not start a thread at exit ({}); the task runs on the caller's", label,
                  error.what());
    runGuarded(task, label);
    return;
  }
  std::unique_lock lock(run->mutex);
  if (run->done.wait_for(lock, kExitWait, [&] { return run->finished; })) {
    lock.unlock();
    thread.join();
  } else {
    // Blocked: the process must still end, so the thread is left to end with it (see above).
    platform::log("Queue {}: a task queued at exit still runs; the process ends without it", label);
    thread.detach();
  }
}

namespace {

// The one timer thread of all queues: holds calls scheduled with after() until their time and
// then hands them to their queue (or, for a deferred call without a queue, runs them itself). It
// runs for the life of the process.
//
// The thread sleeps in a read of a timerfd armed for the earliest call. Whoever makes another call
// the earliest (a new call, a cancelled or moved one) re-arms the timerfd from its own thread, so
// that scheduling, moving and cancelling never wake the timer thread: it wakes only when a call is
// due. Where no timerfd can be had, it waits on a condition variable that each change wakes.
class Scheduler {
 public:
  static Scheduler& shared() {
    // Never destroyed: queues and timers may still cancel entries while statics are torn down.
    static Scheduler* scheduler = new Scheduler();
    return *scheduler;
  }

  // `queue` null: the call runs on the timer thread itself.
  std::uint64_t schedule(Clock::time_point when, std::weak_ptr<DispatchQueue::Impl> queue,
                         std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) start();
    std::uint64_t id = ++lastId_;
    auto position = byTime_.emplace(when, id);
    const void* owner = queue.lock().get();
    entries_.emplace(id, Entry{std::move(queue), owner, std::move(fn), position});
    armForEarliest();
    return id;
  }

  // Moves a call that has not been handed over yet to `when`; false when it is no longer waiting.
  bool reschedule(std::uint64_t id, Clock::time_point when) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    byTime_.erase(it->second.position);
    it->second.position = byTime_.emplace(when, id);
    armForEarliest();
    return true;
  }

  // Drops every call still waiting for a queue that is going away, with what the calls hold.
  void cancelAll(const DispatchQueue::Impl* queue) {
    std::vector<std::function<void()>> dropped;
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.owner == queue) {
        dropped.push_back(std::move(it->second.fn));
        byTime_.erase(it->second.position);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    armForEarliest();
  }

  void cancel(std::uint64_t id) {
    std::function<void()> dropped;
    {
      std::lock_guard lock(mutex_);
      auto it = entries_.find(id);
      if (it == entries_.end()) return;
      dropped = std::move(it->second.fn);
      byTime_.erase(it->second.position);
      entries_.erase(it);
      armForEarliest();
    }
  }

 private:
  struct Entry {
    std::weak_ptr<DispatchQueue::Impl> queue;
    const void* owner;  // null: runs on the timer thread
    std::function<void()> fn;
    std::multimap<Clock::time_point, std::uint64_t>::iterator position;
  };

  Scheduler() = default;

  void start() {
    timerFd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (timerFd_ < 0) {
      platform::log("Dispatch timers: no timerfd ({}); each new timer wakes the timer thread",
                    std::strerror(errno));
    }
    // Signals sent to the process are handled by the application's threads, not by this one.
    thread_ = startBackgroundThread("qv-dispatch-tmr", [this] { run(); });
  }

  // Points the timer at the earliest call (or stops it); with the lock held. The steady clock is
  // CLOCK_MONOTONIC, so its time points arm the timerfd as they are.
  void armForEarliest() {
    const Clock::time_point earliest = byTime_.empty() ? Clock::time_point::max() : byTime_.begin()->first;
    if (earliest == armed_) return;
    armed_ = earliest;
    if (timerFd_ < 0) {
      changed_.notify_one();
      return;
    }
    itimerspec setting{};
    if (earliest != Clock::time_point::max()) {
      const auto since = std::max(earliest.time_since_epoch(), Clock::duration(1));
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
      setting.it_value.tv_sec = static_cast<time_t>(seconds.count());
      setting.it_value.tv_nsec = static_cast<long>(std::chrono::nanoseconds(since - seconds).count());
    }
    if (::timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &setting, nullptr) != 0) {
      platform::log("Dispatch timers: cannot arm the timer: {}", std::strerror(errno));
    }
  }

  // Sleeps until the earliest call may be due; with the lock held on entry and on return.
  void waitForEarliest(std::unique_lock<std::mutex>& lock) {
    if (timerFd_ < 0) {
      if (byTime_.empty()) {
        changed_.wait(lock);
      } else {
        const Clock::time_point first = byTime_.begin()->first;
        changed_.wait_until(lock, first);
      }
      return;
    }
    lock.unlock();
    std::uint64_t expirations = 0;
    // Ends when the timer passes its time (EINTR and early ends only cost another look).
    [[maybe_unused]] ssize_t count = ::read(timerFd_, &expirations, sizeof expirations);
    lock.lock();
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      const auto now = Clock::now();
      if (byTime_.empty() || byTime_.begin()->first > now) {
        // The timerfd stays armed for the earliest call; a read that ended early looks again.
        armForEarliest();
        waitForEarliest(lock);
        continue;
      }
      std::vector<Entry> due;
      while (!byTime_.empty() && byTime_.begin()->first <= now) {
        auto it = entries_.find(byTime_.begin()->second);
        due.push_back(std::move(it->second));
        entries_.erase(it);
        byTime_.erase(byTime_.begin());
      }
      // A timer that fired is disarmed: the next call arms it anew.
      armed_ = Clock::time_point::max();
      armForEarliest();
      lock.unlock();
      for (auto& entry : due) {
        if (entry.owner == nullptr) {
          runGuarded(entry.fn, "the timer thread");
        } else if (auto queue = entry.queue.lock()) {
          queue->enqueue(std::move(entry.fn));
        }
      }
      due.clear();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;  // only without a timerfd
  std::multimap<Clock::time_point, std::uint64_t> byTime_;
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::uint64_t lastId_ = 0;
  std::thread thread_;
  int timerFd_ = -1;
  // What the timer is armed for; max: disarmed.
  Clock::time_point armed_ = Clock::time_point::max();
};

// The handle of one call scheduled with after(): pending until it starts or is cancelled.
class AfterHandle : public TimerHandle {
 public:
  enum : int { kPending, kStarted, kCancelled };

  AfterHandle() : state_(std::make_shared<std::atomic<int>>(kPending)) {}

  void cancel() override {
    int expected = kPending;
    if (state_->compare_exchange_strong(expected, kCancelled) && id_ != 0) {
      Scheduler::shared().cancel(id_);
    }
  }
  bool isValid() const override { return state_->load() == kPending; }

  std::shared_ptr<std::atomic<int>> state() const { return state_; }
  void setId(std::uint64_t id) { id_ = id; }

 private:
  std::shared_ptr<std::atomic<int>> state_;
  std::uint64_t id_ = 0;
};

}  // namespace

DispatchQueue::DispatchQueue(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<DispatchQueue> DispatchQueue::serial(std::string label) {
  return std::shared_ptr<DispatchQueue>(new DispatchQueue(std::make_shared<Impl>(std::move(label), 1)));
}

std::shared_ptr<DispatchQueue> DispatchQueue::concurrent(std::string label, std::size_t maxThreads) {
  return std::shared_ptr<DispatchQueue>(
      new DispatchQueue(std::make_shared<Impl>(std::move(label), maxThreads)));
}

std::shared_ptr<DispatchQueue> DispatchQueue::global() {
  // Never destroyed, so that work queued while statics are torn down still has a queue. Its workers
  // are let go and joined when the process ends (at exit, after the statics made since the queue's
  // first use are destroyed): a worker left idle or unjoined would outlive everything it may touch.
  // Work queued after that still runs, each task on a thread of its own that is joined.
  static std::shared_ptr<DispatchQueue>* queue = [] {
    auto* made = new std::shared_ptr<DispatchQueue>(concurrent("com.quorvane.global"));
    (*made)->joinWorkersAtExit();
    return made;
  }();
  return *queue;
}

namespace {

// The queues whose workers are let go and joined at exit (the last registered first). Never destroyed.
std::mutex gQueuesJoinedAtExitMutex;
std::vector<std::shared_ptr<DispatchQueue::Impl>>* gQueuesJoinedAtExit = nullptr;

}  // namespace

void DispatchQueue::joinWorkersAtExit() {
  // Registered once, when the first queue asks: the queues are joined after the statics made since then
  // are destroyed. A child forked from this process has none of the parent's threads to let go.
  static const pid_t owner = ::getpid();
  static const bool registered = [] {
    gQueuesJoinedAtExit = new std::vector<std::shared_ptr<Impl>>();
    std::atexit([] {
      if (::getpid() != owner) return;
      std::vector<std::shared_ptr<Impl>> queues;
      {
        std::lock_guard lock(gQueuesJoinedAtExitMutex);
        queues = *gQueuesJoinedAtExit;
      }
      for (auto it = queues.rbegin(); it != queues.rend(); ++it) (*it)->stopWorkersAtExit();
    });
    return true;
  }();
  (void)registered;
  std::lock_guard lock(gQueuesJoinedAtExitMutex);
  if (std::find(gQueuesJoinedAtExit->begin(), gQueuesJoinedAtExit->end(), impl_) ==
      gQueuesJoinedAtExit->end())
    gQueuesJoinedAtExit->push_back(impl_);
}

DispatchQueue::~DispatchQueue() {
  Scheduler::shared().cancelAll(impl_.get());
  std::vector<std::thread> finished;
  {
    std::unique_lock lock(impl_->mutex);
    impl_->closing = true;
    for (const auto& sleeper : impl_->sleepers) sleeper->wake.notify_all();
    if (isCurrent()) return;  // our own worker: the others drain and leave without being joined
    impl_->workersGone.wait(lock, [this] { return impl_->workers.empty(); });
    finished.swap(impl_->exited);
  }
  Impl::joinAll(finished);
}

const std::string& DispatchQueue::label() const { return impl_->label; }

bool DispatchQueue::isSerial() const { return impl_->width == 1; }

std::size_t DispatchQueue::maxThreads() const { return impl_->width; }

void DispatchQueue::async(std::function<void()> fn) {
  if (fn) impl_->enqueue(std::move(fn));
}

void DispatchQueue::syncCall(const std::function<void()>& fn) {
  if (isCurrent()) {
    fn();
    return;
  }
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::exception_ptr error;
  impl_->enqueue([&] {
    try {
      fn();
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(mutex);
    finished = true;
    done.notify_one();
  });
  std::unique_lock lock(mutex);
  done.wait(lock, [&] { return finished; });
  if (error) std::rethrow_exception(error);
}

std::shared_ptr<TimerHandle> DispatchQueue::after(Seconds delay, std::function<void()> fn) {
  auto handle = std::make_shared<AfterHandle>();
  if (!fn) {
    handle->cancel();
    return handle;
  }
  auto state = handle->state();
  auto id =
      Scheduler::shared().schedule(Clock::now() + steadyDuration(delay), impl_, [state, fn = std::move(fn)] {
        int expected = AfterHandle::kPending;
        if (state->compare_exchange_strong(expected, AfterHandle::kStarted)) {
          fn();
        }
      });
  handle->setId(id);  // no other thread has the handle yet
  return handle;
}

bool DispatchQueue::isCurrent() const { return tCurrentQueue == impl_.get(); }

void DispatchQueue::setIdleTimeout(Seconds timeout) {
  std::lock_guard lock(impl_->mutex);
  impl_->idleTimeout = steadyDuration(timeout);
}

std::size_t DispatchQueue::threadCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->workers.size();
}

std::size_t DispatchQueue::idleThreadCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sleepers.size();
}

struct DeferredCall::State {
  std::mutex mutex;
  std::uint64_t entry = 0;  // the scheduler's entry while a call waits, else 0
};

std::shared_ptr<DeferredCall> DeferredCall::make(Seconds delay, std::function<void()> fn) {
  return std::shared_ptr<DeferredCall>(new DeferredCall(delay, std::move(fn)));
}

DeferredCall::DeferredCall(Seconds delay, std::function<void()> fn)
    : delay_(steadyDuration(delay)),
      fn_(std::make_shared<const std::function<void()>>(std::move(fn))),
      state_(std::make_shared<State>()) {}

DeferredCall::~DeferredCall() { cancel(); }

void DeferredCall::request() {
  const auto when = Clock::now() + delay_;
  std::lock_guard lock(state_->mutex);
  if (state_->entry != 0 && Scheduler::shared().reschedule(state_->entry, when)) return;
  // The entry is known only once scheduled: the call finds it under the same lock.
  auto entry = std::make_shared<std::uint64_t>(0);
  state_->entry =
      Scheduler::shared().schedule(when, {}, [weak = std::weak_ptr<State>(state_), fn = fn_, entry] {
        auto state = weak.lock();
        if (!state) return;
        {
          std::lock_guard lock(state->mutex);
          if (state->entry == *entry) state->entry = 0;
        }
        (*fn)();
      });
  *entry = state_->entry;
}

void DeferredCall::cancel() {
  std::lock_guard lock(state_->mutex);
  if (state_->entry == 0) return;
  Scheduler::shared().cancel(state_->entry);
  state_->entry = 0;
}

bool DeferredCall::isPending() const {
  std::lock_guard lock(state_->mutex);
  return state_->entry != 0;
}

}  // namespace platform
