#include "platform/ExitDeadline.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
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
};
std::atomic<DeadlineState*> gState{nullptr};
static_assert(std::atomic<DeadlineState*>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "begin() runs in signal handlers");

void keepDeadline(DeadlineState* state, Seconds limit) {
  char byte = 0;
  while (::read(state->pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  std::this_thread::sleep_for(limit);
  {
    std::unique_lock lock(state->holdsMutex);
    if (state->holds > 0) {
      log("The program did not end within {:.1f} s of being asked to: it waits at most {:.1f} s more for "
          "its data to be saved",
          limit.count(), state->savingLimit.count());
      if (state->holdsEnded.wait_for(lock, state->savingLimit, [state] { return state->holds == 0; })) {
        // Saved: what is left is what the deadline is for.
        lock.unlock();
        ::_exit(state->status.load());
      }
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
