#include "testing/FolderAccessWatch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <mutex>
#include <thread>

namespace qvtesting {

namespace {

constexpr auto kLongestHold = std::chrono::seconds(20);

std::string nameOf(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t length = ::readlink(link, target, sizeof target - 1);
  if (length <= 0) return {};
  return std::filesystem::path(std::string(target, std::size_t(length))).filename().string();
}

}  // namespace

struct FolderAccessWatch::State {
  int fanotify = -1;
  int wake = -1;
  std::thread thread;

  mutable std::mutex mutex;
  bool stopping = false;
  std::vector<std::pair<pid_t, std::string>> modifications;
  std::string holdFragment;  // empty: nothing is held
  std::chrono::steady_clock::time_point holdDeadline;
  std::vector<int> held;  // event fds of the opens waiting for an answer
  int heldInAll = 0;

  void allow(int fd) const {
    fanotify_response response{};
    response.fd = fd;
    response.response = FAN_ALLOW;
    [[maybe_unused]] auto written = ::write(fanotify, &response, sizeof response);
    ::close(fd);
  }

  // With the mutex held.
  void releaseLocked() {
    for (int fd : held) allow(fd);
    held.clear();
    holdFragment.clear();
  }

  void run() {
    alignas(fanotify_event_metadata) char buffer[8192];
    for (;;) {
      pollfd fds[2] = {{fanotify, POLLIN, 0}, {wake, POLLIN, 0}};
      ::poll(fds, 2, 100);
      std::lock_guard lock(mutex);
      if (stopping) {
        releaseLocked();
        return;
      }
      if (!holdFragment.empty() && std::chrono::steady_clock::now() > holdDeadline) releaseLocked();
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto got = ::read(wake, &count, sizeof count);
      }
      const ssize_t length = ::read(fanotify, buffer, sizeof buffer);
      if (length <= 0) continue;
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      ssize_t left = length;
      for (; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        if (event->fd < 0) continue;
        const std::string name = nameOf(event->fd);
        if (event->mask & FAN_MODIFY) modifications.emplace_back(pid_t(event->pid), name);
        if ((event->mask & FAN_OPEN_PERM) && !holdFragment.empty() &&
            name.find(holdFragment) != std::string::npos) {
          held.push_back(event->fd);
          ++heldInAll;
        } else if (event->mask & FAN_OPEN_PERM) {
          allow(event->fd);
        } else {
          ::close(event->fd);
        }
      }
    }
  }
};

FolderAccessWatch::FolderAccessWatch(const std::filesystem::path& folder)
    : state_(std::make_shared<State>()) {
  state_->fanotify = ::fanotify_init(FAN_CLASS_CONTENT | FAN_REPORT_TID | FAN_CLOEXEC | FAN_NONBLOCK,
                                     O_RDONLY | O_LARGEFILE);
  if (state_->fanotify < 0) return;
  if (::fanotify_mark(state_->fanotify, FAN_MARK_ADD, FAN_MODIFY | FAN_OPEN_PERM | FAN_EVENT_ON_CHILD,
                      AT_FDCWD, folder.c_str()) != 0) {
    ::close(state_->fanotify);
    state_->fanotify = -1;
    return;
  }
  state_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  state_->thread = std::thread([state = state_] { state->run(); });
}

FolderAccessWatch::~FolderAccessWatch() {
  if (state_->thread.joinable()) {
    {
      std::lock_guard lock(state_->mutex);
      state_->stopping = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(state_->wake, &one, sizeof one);
    state_->thread.join();
  }
  if (state_->wake >= 0) ::close(state_->wake);
  if (state_->fanotify >= 0) ::close(state_->fanotify);
}

bool FolderAccessWatch::isAvailable() const { return state_->fanotify >= 0; }

std::vector<pid_t> FolderAccessWatch::writers(const std::string& fragment) const {
  std::lock_guard lock(state_->mutex);
  std::vector<pid_t> threads;
  for (const auto& [thread, name] : state_->modifications) {
    if (name.find(fragment) != std::string::npos) threads.push_back(thread);
  }
  return threads;
}

void FolderAccessWatch::holdOpens(const std::string& fragment) {
  std::lock_guard lock(state_->mutex);
  state_->holdFragment = fragment;
  state_->holdDeadline = std::chrono::steady_clock::now() + kLongestHold;
  state_->heldInAll = 0;
}

void FolderAccessWatch::releaseOpens() {
  std::lock_guard lock(state_->mutex);
  state_->releaseLocked();
}

int FolderAccessWatch::heldNow() const {
  std::lock_guard lock(state_->mutex);
  return int(state_->held.size());
}

int FolderAccessWatch::heldInAll() const {
  std::lock_guard lock(state_->mutex);
  return state_->heldInAll;
}

pid_t FolderAccessWatch::currentThreadID() { return pid_t(::syscall(SYS_gettid)); }

}  // namespace qvtesting
