#include "platform/MainQueue.h"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "platform/ThreadChecks.h"

namespace platform {

namespace {
std::mutex gMainMutex;
std::shared_ptr<MainQueue> gMain;
}  // namespace

void MainQueue::install(std::shared_ptr<MainQueue> queue) {
  std::lock_guard lock(gMainMutex);
  gMain = std::move(queue);
}

std::shared_ptr<MainQueue> MainQueue::shared() {
  std::lock_guard lock(gMainMutex);
  return gMain;
}

bool MainQueue::isMainThread() {
  auto queue = shared();
  return queue && queue->isCurrent();
}

bool MainQueue::mayRunMainThreadCode() {
  auto queue = shared();
  return !queue || queue->isOwningThread();
}

namespace {

// Names the calling thread and the broken rule on standard error, then stops the process. Written
// with stdio alone: the check may fail anywhere, also inside the logging it would otherwise use.
[[noreturn]] void failThreadCheck(const char* function, const char* rule) {
  char name[32] = "?";
  pthread_getname_np(pthread_self(), name, sizeof name);
  std::fprintf(stderr, "Thread check failed: %s runs %s; called on thread %ld \"%s\"\n", function, rule,
               static_cast<long>(gettid()), name);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void checkMainThread(const char* function) {
  if (!MainQueue::mayRunMainThreadCode()) failThreadCheck(function, "on the main thread only");
}

void checkNotMainThread(const char* function) {
  // What matters here is a blocked loop: the thread running the main queue is the one refused.
  if (MainQueue::isMainThread()) failThreadCheck(function, "off the main thread only");
}

void MainQueue::sync(const std::function<void()>& fn) {
  if (isCurrent()) {
    fn();
    return;
  }
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  post([&] {
    fn();
    std::lock_guard lock(mutex);
    finished = true;
    done.notify_one();
  });
  std::unique_lock lock(mutex);
  done.wait(lock, [&] { return finished; });
}

void postToMain(std::function<void()> fn) {
  auto queue = MainQueue::shared();
  if (!queue) throw std::logic_error("no main queue is installed");
  queue->post(std::move(fn));
}

std::shared_ptr<TimerHandle> postToMainAfter(Seconds delay, std::function<void()> fn) {
  auto queue = MainQueue::shared();
  if (!queue) throw std::logic_error("no main queue is installed");
  return queue->postAfter(delay, std::move(fn));
}

}  // namespace platform
