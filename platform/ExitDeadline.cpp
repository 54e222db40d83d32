#include "platform/ExitDeadline.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/Log.h"
#include "platform/ThreadSignals.h"

namespace platform {

namespace {

// Made once and never destroyed: the watching thread and signal handlers may use it while static
// destructors run.
struct DeadlineState {
  int pipe[2] = {-1, -1};
  std::atomic<int> status{0};
  Seconds savingLimit{0};
  // The holds alive (see ExitDeadline::Hold), and the wait for them to end.
  std::mutex holdsMutex;
  std::condition_variable holdsEnded;
  int holds = 0;
  // The processor-time clock of the thread that installed the deadline, the main thread.
  clockid_t mainClock{};
  bool hasMainClock = false;
};
std::atomic<DeadlineState*> gState{nullptr};
static_assert(std::atomic<DeadlineState*>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "begin() runs in signal handlers");

// How often, past the limit, the main thread's progress is read, and the processor time it must have
// used since the last reading to count as still working. A thread woken now and then in a wait uses
// microseconds; one that works on a core shared with ten busy processes still gets tens of milliseconds.
constexpr std::chrono::milliseconds kProgressStep{250};
constexpr std::chrono::milliseconds kProgressNeeded{5};

// The main thread's processor time, or nothing when it cannot be read (the thread has ended).
std::optional<std::chrono::nanoseconds> mainThreadTime(const DeadlineState* state) {
  timespec now{};
  if (!state->hasMainClock || ::clock_gettime(state->mainClock, &now) != 0) return std::nullopt;
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

void keepDeadline(DeadlineState* state, Seconds limit) {
  char byte = 0;
  while (::read(state->pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  std::this_thread::sleep_for(limit);
  const auto latest = std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(state->savingLimit);
  {
    std::unique_lock lock(state->holdsMutex);
    if (state->holds > 0) {
      log("The program did not end within {:.1f} s of being asked to: it waits at most {:.1f} s more for "
          "its data to be saved",
          limit.count(), state->savingLimit.count());
      if (state->holdsEnded.wait_until(lock, latest, [state] { return state->holds == 0; })) {
        // Saved: what is left is what the deadline is for.
        lock.unlock();
        ::_exit(state->status.load());
      }
    }
  }
  // Slow, not stuck: the main thread goes on while it keeps using processor time.
  bool told = false;
  while (std::chrono::steady_clock::now() + kProgressStep <= latest) {
    const auto before = mainThreadTime(state);
    std::this_thread::sleep_for(kProgressStep);
    const auto after = mainThreadTime(state);
    if (!before || !after || *after - *before < kProgressNeeded) break;
    if (!told) {
      log("The program did not end within {:.1f} s of being asked to: it is still working through its end "
          "on a busy machine, and gets at most {:.1f} s more",
          limit.count(), state->savingLimit.count());
      told = true;
    }
  }
  log("The program did not end within {:.1f} s of being asked to: it ends now without waiting for the "
      "rest of its work",
      limit.count());
  ::_exit(state->status.load());
}

}  // namespace

void ExitDeadline::install(Seconds limit, Seconds savingLimit) {
  static std::once_flag once;
  std::call_once(once, [limit, savingLimit] {
    auto* state = new DeadlineState();
    state->savingLimit = savingLimit;
    state->hasMainClock = ::pthread_getcpuclockid(::pthread_self(), &state->mainClock) == 0;
    if (::pipe2(state->pipe, O_CLOEXEC) != 0) {
      log("No exit deadline: {}", std::error_code(errno, std::generic_category()).message());
      delete state;
      return;
    }
    // A signal handler must never block on a full pipe.
    ::fcntl(state->pipe[1], F_SETFL, O_NONBLOCK);
    // Signals sent to the process are for the application's threads.
    startBackgroundThread("qv-exit", [state, limit] { keepDeadline(state, limit); }).detach();
    gState.store(state);
  });
}

void ExitDeadline::begin(int status) {
  DeadlineState* state = gState.load();
  if (!state) return;
  const int saved = errno;
  state->status.store(status);
  const char byte = 1;
  [[maybe_unused]] auto written = ::write(state->pipe[1], &byte, 1);
  errno = saved;
}

ExitDeadline::Hold::Hold() {
  DeadlineState* state = gState.load();
  if (!state) return;
  std::lock_guard lock(state->holdsMutex);
  ++state->holds;
  state_ = state;
}

ExitDeadline::Hold::~Hold() {
  auto* state = static_cast<DeadlineState*>(state_);
  if (!state) return;
  std::lock_guard lock(state->holdsMutex);
  if (--state->holds == 0) state->holdsEnded.notify_all();
}

}  // namespace platform
