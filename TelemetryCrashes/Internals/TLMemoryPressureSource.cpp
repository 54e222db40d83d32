/*
 * Watches a pressure file for priority events on a background thread and turns each one into a
 * handler call on the main queue. resume writes the trigger, then polls the trigger descriptor
 * together with an eventfd. cancel uses that eventfd to wake the blocked poll, joins the thread
 * and then closes both descriptors. The handler and the cancelled flag live in a shared block that
 * every posted closure keeps, so a closure that runs after cancel finds the flag set and skips the
 * handler.
 */
#include "TelemetryCrashes/Internals/TLMemoryPressureSource.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>

#include "platform/MainQueue.h"
#include "platform/ThreadSignals.h"

TLMemoryPressureSource::TLMemoryPressureSource(std::function<void()> handler,
                                               std::filesystem::path pressureFile)
    : shared_(std::make_shared<Shared>()), pressureFile_(std::move(pressureFile)) {
  shared_->handler = std::move(handler);
}

TLMemoryPressureSource::~TLMemoryPressureSource() { cancel(); }

void TLMemoryPressureSource::resume() {
  // A cancelled source cannot be restarted, and a running one is not started twice.
  if (watcher_.joinable() || shared_->cancelled.load()) return;
  const int fd = ::open(pressureFile_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  static const char kTrigger[] = "some 150000 1000000";
  // The write includes the terminating NUL. On any failure the descriptor is closed and triggerFd_
  // stays -1, so isWatching reports false.
  if (::write(fd, kTrigger, std::strlen(kTrigger) + 1) < 0) {
    ::close(fd);
    return;
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(fd);
    return;
  }
  triggerFd_ = fd;
  wakeFd_ = wake;
  // The thread gets fd and wake by value. It calls deliver on `this`, which stays valid because
  // cancel joins the thread before the source goes away.
  watcher_ = platform::startBackgroundThread("qv-mem-pressure", [this, shared = shared_, fd, wake] {
    pollfd fds[2] = {{fd, POLLPRI, 0}, {wake, POLLIN, 0}};
    while (!shared->cancelled.load()) {
      // A failed poll, such as one interrupted by a signal, is retried once the flag has been
      // checked again.
      if (::poll(fds, 2, -1) < 0) continue;
      // Any readiness on the eventfd means cancel was called.
      if (fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLNVAL)) != 0) break;
      if ((fds[0].revents & POLLPRI) != 0) deliver();
    }
  });
}

void TLMemoryPressureSource::deliver() {
  auto shared = shared_;
  auto post = [shared] {
    if (!shared->cancelled.load() && shared->handler) shared->handler();
  };
  // Without a main queue the handler runs on the caller's thread, which is the watcher thread or
  // the caller of injectEvent.
  if (auto queue = platform::MainQueue::shared()) {
    queue->post(post);
  } else {
    post();
  }
}

void TLMemoryPressureSource::injectEvent() { deliver(); }

void TLMemoryPressureSource::cancel() {
  shared_->cancelled.store(true);
  if (wakeFd_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
  // Descriptors are closed only after the join, so the watcher never polls a closed one.
  if (watcher_.joinable()) watcher_.join();
  if (triggerFd_ >= 0) ::close(triggerFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  // A second cancel, such as the destructor's after an explicit call, closes nothing twice.
  triggerFd_ = wakeFd_ = -1;
}
