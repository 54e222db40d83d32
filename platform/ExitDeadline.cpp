#include "platform/ExitDeadline.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
};
std::atomic<DeadlineState*> gState{nullptr};
static_assert(std::atomic<DeadlineState*>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "begin() runs in signal handlers");

void keepDeadline(DeadlineState* state, Seconds limit) {
  char byte = 0;
  while (::read(state->pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  std::this_thread::sleep_for(limit);
  log("The program did not end within {:.1f} s of being asked to: it ends now without waiting for the "
      "rest of its work",
      limit.count());
  ::_exit(state->status.load());
}

}  // namespace

void ExitDeadline::install(Seconds limit) {
  static std::once_flag once;
  std::call_once(once, [limit] {
    auto* state = new DeadlineState();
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

}  // namespace platform
