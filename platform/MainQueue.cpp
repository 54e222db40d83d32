/*
 * Keeps the process's one main queue behind a mutex and builds the shared helpers on it. The
 * thread queries read the installed queue. sync() posts a call and blocks on a local condition
 * variable until it has run. The post shorthands throw std::logic_error when nothing is installed.
 */
#include "platform/MainQueue.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>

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

void MainQueue::sync(const std::function<void()>& fn) {
  // The call must run inline on the queue's own thread, because posting it there and then waiting
  // would block the only thread that could run it.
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
