#include "testing/FolderAccessWatch.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <mutex>
#include <thread>

namespace qvtesting {

namespace {

constexpr auto kLongestHold = std::chrono::seconds(20);

// A link's target, or empty.
std::string linkTarget(const std::string& link) {
  char target[PATH_MAX];
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  return length > 0 ? std::string(target, std::size_t(length)) : std::string();
}

std::string nameOf(int fd) {
  return std::filesystem::path(linkTarget("/proc/self/fd/" + std::to_string(fd))).filename().string();
}

class OpenSupervisor;

}  // namespace

struct FolderAccessWatch::State {
  int fanotify = -1;
  int wake = -1;
  std::thread thread;
  // Without fanotify: the folder whose files' opens for writing the supervisor reports here.
  std::filesystem::path folder;
  OpenSupervisor* supervisor = nullptr;

  mutable std::mutex mutex;
  bool stopping = false;
  std::vector<std::pair<pid_t, std::string>> modifications;
  std::string holdFragment;  // empty: nothing is held
  std::chrono::steady_clock::time_point holdDeadline;
  std::vector<int> held;                 // event fds of the opens waiting for an answer
  std::vector<std::uint64_t> heldOpens;  // without fanotify: the supervisor's ids of those opens
  int heldInAll = 0;

  void allow(int fd) const {
    fanotify_response response{};
    response.fd = fd;
    response.response = FAN_ALLOW;
    [[maybe_unused]] auto written = ::write(fanotify, &response, sizeof response);
    ::close(fd);
  }

  // With the mutex held.
  void releaseLocked();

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

namespace {

// Where fanotify is refused (an account without CAP_SYS_ADMIN), the watch sees the opens of files for
// writing instead, slower: a seccomp filter of the whole process hands every such open (of any thread,
// and of the processes it starts) to a thread of this supervisor, which notes the opening thread for
// the watches of the file's folder and lets the open go on, at once or, for an open it holds, when the
// test releases it. Opening a file is what comes before writing it, so the threads that open a file
// for writing are the threads that write it.
//
// A filter cannot be taken back, nor the promise it needs (no_new_privs: nothing the process runs
// gains privileges): both stay for the rest of the process, and every open for writing passes through
// the supervisor from then on. The supervisor makes no such open itself, so it never waits for itself.
class OpenSupervisor {
 public:
  // The process's supervisor, started on first use; nullptr where the kernel refuses the filter.
  static OpenSupervisor* shared() {
    static OpenSupervisor* const supervisor = [] {
      auto* made = new OpenSupervisor;
      if (made->listener_ >= 0) return made;
      delete made;
      return static_cast<OpenSupervisor*>(nullptr);
    }();
    return supervisor;
  }

  void add(const std::shared_ptr<FolderAccessWatch::State>& state) {
    std::lock_guard lock(mutex_);
    watches_.push_back(state);
  }
  void remove(const FolderAccessWatch::State* state) {
    std::lock_guard lock(mutex_);
    std::erase_if(watches_, [&](const auto& watch) { return watch.get() == state; });
  }

  // Lets a held open go on.
  void allow(std::uint64_t id) const {
    seccomp_notif_resp response{};
    response.id = id;
    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    ::ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &response);
  }

 private:
  OpenSupervisor() {
    seccomp_notif_sizes sizes{};
    if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return;
    requestSize_ = std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif));
#if defined(__x86_64__)
    // openat(), open(), creat() and openat2(): those of the first two whose flags open for writing
    // go to the supervisor (openat2's flags lie in memory, so all of its calls go).
    constexpr std::uint32_t kWriting = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC;
    const auto argument = [](int index) {
      return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + index * sizeof(std::uint64_t));
    };
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 10),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(2)),
        BPF_STMT(BPF_JMP | BPF_JA, 5),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_open, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(1)),
        BPF_STMT(BPF_JMP | BPF_JA, 2),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_creat, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat2, 2, 1),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kWriting, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
    };
    sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return;
    // Every thread of the process gets the filter, the supervisor's too; the listener is made with it.
    const long listener = ::syscall(
        SYS_seccomp, SECCOMP_SET_MODE_FILTER,
        SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_TSYNC | SECCOMP_FILTER_FLAG_TSYNC_ESRCH,
        &filter);
    if (listener < 0) return;
    listener_ = static_cast<int>(listener);
    std::thread([this] { run(); }).detach();
#endif
  }

  void run() {
    std::vector<std::uint64_t> buffer((requestSize_ + 7) / 8);
    auto* request = reinterpret_cast<seccomp_notif*>(buffer.data());
    for (;;) {
      pollfd listening{listener_, POLLIN, 0};
      const int ready = ::poll(&listening, 1, 100);
      releaseOverdue();
      if (ready <= 0) continue;
      std::fill(buffer.begin(), buffer.end(), 0);
      if (::ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, request) != 0) continue;
      const auto path = openedPath(*request);
      // The opening thread may have gone (a signal, an exit) while its path was read.
      if (::ioctl(listener_, SECCOMP_IOCTL_NOTIF_ID_VALID, &request->id) != 0) continue;
      if (!path.empty() && hold(*request, path)) continue;
      allow(request->id);
    }
  }

  // The file an open names, whole: read from the opening thread's memory and resolved against its
  // working folder or the folder its descriptor stands for. Empty when it cannot be read.
  static std::filesystem::path openedPath(const seccomp_notif& request) {
    const bool fromFolder = request.data.nr == __NR_openat || request.data.nr == __NR_openat2;
    const auto address = request.data.args[fromFolder ? 1 : 0];
    std::string name;
    char chunk[256];
    for (std::uint64_t at = address; name.size() < PATH_MAX;) {
      // Within one page at a time: the name may end just before memory that cannot be read.
      const std::size_t toPageEnd = 4096 - at % 4096;
      iovec local{chunk, std::min(sizeof chunk, toPageEnd)};
      iovec remote{reinterpret_cast<void*>(at), local.iov_len};
      const ssize_t got = ::process_vm_readv(pid_t(request.pid), &local, 1, &remote, 1, 0);
      if (got <= 0) return {};
      const char* end = std::find(chunk, chunk + got, '\0');
      name.append(chunk, std::size_t(end - chunk));
      if (end != chunk + got) break;
      at += std::uint64_t(got);
    }
    std::filesystem::path opened(name);
    if (opened.is_relative()) {
      const int folder = fromFolder ? static_cast<int>(request.data.args[0]) : AT_FDCWD;
      const std::string task = "/proc/" + std::to_string(request.pid);
      const std::string base =
          linkTarget(folder == AT_FDCWD ? task + "/cwd" : task + "/fd/" + std::to_string(folder));
      if (base.empty()) return {};
      opened = std::filesystem::path(base) / opened;
    }
    return opened.lexically_normal();
  }

  // Notes the open for the watches of its folder; true when one of them holds it.
  bool hold(const seccomp_notif& request, const std::filesystem::path& path) {
    std::error_code error;
    const auto folder = std::filesystem::weakly_canonical(path.parent_path(), error);
    const std::string name = path.filename().string();
    bool held = false;
    std::lock_guard lock(mutex_);
    for (const auto& watch : watches_) {
      if (watch->folder != folder) continue;
      std::lock_guard stateLock(watch->mutex);
      watch->modifications.emplace_back(pid_t(request.pid), name);
      if (!held && !watch->holdFragment.empty() && name.find(watch->holdFragment) != std::string::npos) {
        watch->heldOpens.push_back(request.id);
        ++watch->heldInAll;
        held = true;
      }
    }
    return held;
  }

  void releaseOverdue() {
    std::lock_guard lock(mutex_);
    for (const auto& watch : watches_) {
      std::lock_guard stateLock(watch->mutex);
      if (!watch->holdFragment.empty() && std::chrono::steady_clock::now() > watch->holdDeadline)
        watch->releaseLocked();
    }
  }

  int listener_ = -1;
  std::size_t requestSize_ = sizeof(seccomp_notif);
  std::mutex mutex_;
  std::vector<std::shared_ptr<FolderAccessWatch::State>> watches_;
};

}  // namespace

void FolderAccessWatch::State::releaseLocked() {
  for (int fd : held) allow(fd);
  held.clear();
  for (std::uint64_t id : heldOpens) supervisor->allow(id);
  heldOpens.clear();
  holdFragment.clear();
}

FolderAccessWatch::FolderAccessWatch(const std::filesystem::path& folder)
    : state_(std::make_shared<State>()) {
  state_->fanotify = ::fanotify_init(FAN_CLASS_CONTENT | FAN_REPORT_TID | FAN_CLOEXEC | FAN_NONBLOCK,
                                     O_RDONLY | O_LARGEFILE);
  if (state_->fanotify < 0) {
    if (auto* supervisor = OpenSupervisor::shared()) {
      std::error_code error;
      state_->folder = std::filesystem::weakly_canonical(folder, error);
      state_->supervisor = supervisor;
      supervisor->add(state_);
    }
    return;
  }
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
  if (state_->supervisor) {
    state_->supervisor->remove(state_.get());
    std::lock_guard lock(state_->mutex);
    state_->releaseLocked();
  }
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

bool FolderAccessWatch::isAvailable() const { return state_->fanotify >= 0 || state_->supervisor; }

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
  return int(state_->held.size() + state_->heldOpens.size());
}

int FolderAccessWatch::heldInAll() const {
  std::lock_guard lock(state_->mutex);
  return state_->heldInAll;
}

pid_t FolderAccessWatch::currentThreadID() { return pid_t(::syscall(SYS_gettid)); }

}  // namespace qvtesting
