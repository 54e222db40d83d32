#include "platform/ExitDeadline.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/Log.h"
#include "platform/Task.h"
#include "platform/ThreadSignals.h"

namespace platform {

namespace {

// Made once and never destroyed: the watching thread and signal handlers may use it while static
// destructors run.
struct DeadlineState {
  int pipe[2] = {-1, -1};
  std::atomic<int> status{0};
  Seconds savingLimit{0};
  // The holds alive (see ExitDeadline::Hold), how many have begun in all, and the wait for them to
  // begin or end. Once the deadline ends the process it keeps the mutex to the end: a hold that
  // begins after that decision waits for the end of the process instead of being ignored.
  std::mutex holdsMutex;
  std::condition_variable holdsChanged;
  int holds = 0;
  std::uint64_t holdsBegun = 0;
  // The processor-time clock of the thread that installed the deadline, the main thread, and its
  // /proc stat file (opened by that thread itself, so the numbering of the process's threads in the
  // file system does not matter); -1 when it could not be opened.
  clockid_t mainClock{};
  bool hasMainClock = false;
  int mainStat = -1;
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

// Whether the main thread is ready to run and waits only for a processor: a busy machine holds it
// back, nothing it waits for does. A thread blocked in a call sleeps ('S', 'D'); a stopped or traced
// one is held from outside ('T', 't').
bool mainThreadWaitsForAProcessor(const DeadlineState* state) {
  if (state->mainStat < 0) return false;
  char text[512];
  const ssize_t length = ::pread(state->mainStat, text, sizeof text - 1, 0);
  if (length <= 0) return false;
  // "tid (name) S ...": the name may hold anything, a closing parenthesis too.
  const std::string_view line(text, static_cast<std::size_t>(length));
  const auto nameEnd = line.rfind(')');
  return nameEnd != std::string_view::npos && nameEnd + 2 < line.size() && line[nameEnd + 2] == 'R';
}

// How the deadline ends the process: its data saved, the saving limit reached, or a main thread that
// makes no progress.
enum class Ending { saved, outOfTime, stuck };

[[noreturn]] void endProcess(DeadlineState* state, Ending ending, Seconds limit) {
  switch (ending) {
    case Ending::saved:
      break;
    case Ending::outOfTime:
      if (state->savingLimit > Seconds(0)) {
        log("The program did not end within {:.1f} s of being asked to, nor in the {:.1f} s more it was "
            "given: it ends now without waiting for the rest of its work",
            limit.count(), state->savingLimit.count());
      } else {
        log("The program did not end within {:.1f} s of being asked to: it ends now without waiting for "
            "the rest of its work",
            limit.count());
      }
      break;
    case Ending::stuck:
      log("The program did not end within {:.1f} s of being asked to and makes no progress: it ends now "
          "without waiting for the rest of its work",
          limit.count());
      break;
  }
  // The module processes end with the program, whichever way it ends: a module deaf to TERM would
  // otherwise outlive it (the KILL that follows the TERM is a timer of this process).
  Task::killAllProcessGroups();
  ::_exit(state->status.load());
}

void keepDeadline(DeadlineState* state, Seconds limit) {
  char byte = 0;
  while (::read(state->pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  std::this_thread::sleep_for(limit);
  const auto latest = std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(state->savingLimit);
  // Past the limit the process goes on while a save is under way (however late it began: a busy
  // machine may hold the main thread back until after the limit) or while its main thread makes
  // progress; it ends when neither holds, and at the saving limit in any case. The lock is kept only
  // to look at the holds and to wait for them, so that a save never waits for the deadline's own
  // readings; the process is ended under it, so that no save begins unseen.
  std::unique_lock lock(state->holdsMutex);
  const std::uint64_t begunBefore = state->holdsBegun;
  bool sawSave = false;
  bool toldSaving = false;
  bool toldWorking = false;
  for (;;) {
    if (state->holds > 0) {
      sawSave = true;
      if (!toldSaving) {
        toldSaving = true;
        const Seconds left = latest - std::chrono::steady_clock::now();
        lock.unlock();
        log("The program did not end within {:.1f} s of being asked to: it waits at most {:.1f} s more for "
            "its data to be saved",
            limit.count(), std::max(left, Seconds(0)).count());
        lock.lock();
        continue;
      }
      const bool saved = state->holdsChanged.wait_until(lock, latest, [state] { return state->holds == 0; });
      endProcess(state, saved ? Ending::saved : Ending::outOfTime, limit);
    }
    // Saved, also by a save that began and ended while the deadline looked away: what is left is what
    // the deadline is for.
    if (sawSave || state->holdsBegun != begunBefore) endProcess(state, Ending::saved, limit);
    if (std::chrono::steady_clock::now() + kProgressStep > latest)
      endProcess(state, Ending::outOfTime, limit);
    // Slow, not stuck: the main thread goes on while it keeps using processor time, or waits for a
    // processor to use; a save that begins meanwhile is waited for.
    lock.unlock();
    const auto before = mainThreadTime(state);
    lock.lock();
    if (state->holdsChanged.wait_for(lock, kProgressStep,
                                     [state, begunBefore] { return state->holdsBegun != begunBefore; })) {
      continue;
    }
    lock.unlock();
    const auto after = mainThreadTime(state);
    const bool working =
        (before && after && *after - *before >= kProgressNeeded) || mainThreadWaitsForAProcessor(state);
    if (working && !toldWorking) {
      toldWorking = true;
      log("The program did not end within {:.1f} s of being asked to: it is still working through its end "
          "on a busy machine, and gets at most {:.1f} s more",
          limit.count(), state->savingLimit.count());
    }
    lock.lock();
    if (!working && state->holdsBegun == begunBefore) endProcess(state, Ending::stuck, limit);
  }
}

}  // namespace

void ExitDeadline::install(Seconds limit, Seconds savingLimit) {
  static std::once_flag once;
  std::call_once(once, [limit, savingLimit] {
    auto* state = new DeadlineState();
    state->savingLimit = savingLimit;
    state->hasMainClock = ::pthread_getcpuclockid(::pthread_self(), &state->mainClock) == 0;
    state->mainStat = ::open("/proc/thread-self/stat", O_RDONLY | O_CLOEXEC);
    if (::pipe2(state->pipe, O_CLOEXEC) != 0) {
      log("No exit deadline: {}", std::error_code(errno, std::generic_category()).message());
      if (state->mainStat >= 0) ::close(state->mainStat);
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
  ++state->holdsBegun;
  state->holdsChanged.notify_all();
  state_ = state;
}

ExitDeadline::Hold::~Hold() {
  auto* state = static_cast<DeadlineState*>(state_);
  if (!state) return;
  std::lock_guard lock(state->holdsMutex);
  if (--state->holds == 0) state->holdsChanged.notify_all();
}

}  // namespace platform
