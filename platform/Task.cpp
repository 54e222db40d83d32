// Child processes: started in a process group of their own, pipes and exit watched on one
// process-wide reactor thread or on the thread that waits for them.
#include "platform/Task.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "platform/Guarded.h"
#include "platform/Log.h"
#include "platform/ProcessTable.h"
#include "platform/ThreadSignals.h"

namespace platform {

namespace {

// The one thread that reads every task's pipes and watches every task's exit. It lives for the
// whole process and is never torn down: tasks may still be running when static destruction starts,
// and their state must stay valid until the process is gone.
class Reactor {
 public:
  static Reactor& shared() {
    static Reactor* reactor = new Reactor();
    return *reactor;
  }

  asio::io_context& context() { return context_; }
  // True on the reactor's thread; asking does not start the reactor (a process whose tasks are all
  // read on their waiting threads may never need it).
  static bool isCurrent() { return onReactorThread; }

 private:
  Reactor() : work_(asio::make_work_guard(context_)) {
    // Signals sent to the process are handled by the application's threads, not by this one.
    std::thread thread = startBackgroundThread("qv-tasks", [this] {
      onReactorThread = true;
      for (;;) {
        try {
          context_.run();
          return;
        } catch (const std::exception& e) {
          log("Task reactor: unexpected exception: {}", e.what());
        }
      }
    });
    thread.detach();
  }

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  static thread_local bool onReactorThread;
};

thread_local bool Reactor::onReactorThread = false;

std::atomic<bool> forceExitPolling{false};

constexpr std::size_t kReadBufferSize = std::size_t{64} * 1024;

int pidfdSendSignal(int pidfd, int signal) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
#else
  (void)pidfd;
  (void)signal;
  errno = ENOSYS;
  return -1;
#endif
}

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

bool hasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// The eventfd by which terminate() wakes a thread that reads a task on its own (-1 when none can be
// had: that thread then looks every 100 ms instead). One per thread, made on first use and kept until
// the thread ends, so that reading a run costs no descriptor of its own.
int readingThreadWakeFd() {
  struct WakeFd {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~WakeFd() {
      if (fd >= 0) ::close(fd);
    }
  };
  thread_local const WakeFd wake;
  return wake.fd;
}

// What is left until `when`, none once it has passed.
Seconds timeUntil(std::chrono::steady_clock::time_point when) {
  return std::max(Seconds(when - std::chrono::steady_clock::now()), Seconds(0));
}

// Milliseconds for poll() until `when`, rounded up so that a wait never ends just before its time;
// -1 (no limit) for the far future.
int pollTimeoutUntil(std::chrono::steady_clock::time_point when) {
  if (when == std::chrono::steady_clock::time_point::max()) return -1;
  const auto left = when - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<std::int64_t>(milliseconds, 24 * 3600 * 1000));
}

void closeQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// Moves a descriptor above standard error, so that setting up the child's 0, 1 and 2 cannot
// overwrite it (this happens only when the parent runs with one of them closed).
bool liftAboveStandardDescriptors(int& fd) {
  if (fd > 2) return true;
  int lifted = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return false;
  ::close(fd);
  fd = lifted;
  return true;
}

// A pipe whose both ends are close-on-exec. Both stay blocking: the child's writing end must, and
// Asio makes the parent's reading end non-blocking itself (they are separate open files).
int makePipe(int& readEnd, int& writeEnd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  if (!liftAboveStandardDescriptors(fds[0]) || !liftAboveStandardDescriptors(fds[1])) {
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return err;
  }
  readEnd = fds[0];
  writeEnd = fds[1];
  return 0;
}

// True when a live process other than `leader` belongs to the process group `leader` (one that has
// ended and waits for its parent runs no more).
bool groupHasOtherMembers(pid_t leader) {
  for (const auto& info : processes::allProcesses()) {
    if (info.group == leader && info.pid != leader && info.state != 'Z') return true;
  }
  return false;
}

// The largest pipe an unprivileged process may ask for; 0 when it cannot be read.
std::size_t systemPipeMaximum() {
  static const std::size_t maximum = [] {
    std::size_t value = 0;
    if (FILE* file = std::fopen("/proc/sys/fs/pipe-max-size", "re")) {
      unsigned long long read = 0;
      if (std::fscanf(file, "%llu", &read) == 1) value = static_cast<std::size_t>(read);
      std::fclose(file);
    }
    return value;
  }();
  return maximum;
}

// Gives the pipe `bytes` of buffer (at most the system's maximum); a refusal is logged once per
// process, and the pipe keeps the size it has.
void enlargePipe(int fd, std::size_t bytes) {
  static std::atomic<bool> refusalLogged{false};
  const std::size_t maximum = systemPipeMaximum();
  const std::size_t wanted = maximum > 0 ? std::min(bytes, maximum) : bytes;
  if (fcntl(fd, F_SETPIPE_SZ, static_cast<int>(std::min<std::size_t>(wanted, INT32_MAX))) >= 0) return;
  const int err = errno;
  if (!refusalLogged.exchange(true)) {
    log("Task: the system refused a pipe of {} bytes ({}); output pipes keep the default size", wanted,
        std::strerror(err));
  }
}

}  // namespace

struct Task::State : std::enable_shared_from_this<Task::State> {
  enum Pipe { Output = 0, ErrorOutput = 1 };
  using Clock = std::chrono::steady_clock;

  // What the setters, getters, terminate() and the reading side share: reached only under its lock.
  // Its two waits (for the end report, for no handler running) sleep on the handle; whoever changes
  // `reported` or `handlersRunning` wakes them with notifyAll().
  struct Shared {
    std::string launchPath;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    std::string currentDirectoryPath;
    std::string name;
    Seconds gracePeriod{5.0};
    Seconds drainTimeout{2.0};

    DataHandler outputHandler;
    DataHandler errorHandler;
    TerminationHandler terminationHandler;
    std::function<void()> timeLimitHandler;
    Seconds timeLimit{0};
    int handlersRunning = 0;

    bool launched = false;
    pid_t pid = 0;
    bool running = false;
    bool suspended = false;
    bool reaped = false;  // once set the pid (and so the group id) may belong to someone else
    bool killScheduled = false;
    bool stopGroup = false;  // stop the rest of the group when the task is done
    std::size_t outputPipeSize = 0;
    bool killSent = false;   // the group was sent SIGKILL
    bool lingering = false;  // the child was reaped, the processes it left are being stopped
    // While lingering: pidfds of the processes the child left in its group, until each has ended. Kept
    // and closed under the lock, so that any thread may signal through them (the end of the program
    // kills them) and no signal reaches a process that took over one of their ids.
    std::vector<int> leftovers;
    std::optional<TaskTermination> termination;
    bool reported = false;  // the end report was delivered and its handler returned

    // Reading on the waiting thread. Between launch() and the first waitUntilExit() (or the hand-over
    // to the reactor) the launched task's descriptors, or its launch failure's report, wait here;
    // `readerChosen` once someone took them.
    bool readsOnWaitingThread = false;
    bool readerChosen = false;
    int waitingOutput = -1;
    int waitingError = -1;
    int waitingPidfd = -1;
    std::optional<TaskTermination> waitingFailure;
    // While a waiting thread reads: its wake-up descriptor, when a terminate() wants the KILL, and
    // whether the reading is to move to the reactor (handReadingToReactor).
    int wakeFd = -1;
    bool moveToReactor = false;
    std::optional<std::chrono::steady_clock::time_point> killAt;
  };
  Guarded<Shared> shared;

  // Outside the lock:
  // The waiting thread that reads (atomic: set before it reads, read by any thread to tell it apart).
  std::atomic<std::thread::id> readerThread{};
  // The child's id for the reading side and its logs: written once by launch(), under the lock and
  // before anything reads the task (start(), the waiting thread, the reactor), and never again. The
  // getters and terminate() use the copy under the lock, since they may run while launch() writes it.
  pid_t childPid = 0;

  // The reactor part: set up by start() on the launching thread, then touched only on the reactor
  // thread; or, for a task read on its waiting thread, touched only there until the end report, and
  // on the reactor for what comes after it (a held child, leftovers).
  std::array<std::optional<asio::posix::stream_descriptor>, 2> pipes;
  std::array<int, 2> rawPipes{-1, -1};  // the pipes read on the waiting thread
  int rawPidfd = -1;
  std::array<bool, 2> endOfFile{false, false};
  std::array<std::unique_ptr<std::uint8_t[]>, 2> buffers;
  std::optional<asio::posix::stream_descriptor> exitWatch;  // the pidfd
  std::optional<asio::steady_timer> exitPoll;               // when there is no pidfd
  std::chrono::milliseconds pollDelay{1};
  std::optional<asio::steady_timer> drainTimer;
  std::optional<asio::steady_timer> killTimer;
  std::optional<asio::steady_timer> limitTimer;
  // Watching the processes a child that ended by itself left running in its group (Shared::leftovers)
  // while they are being stopped: TERM at once, KILL once leftoverKillAt has passed.
  std::optional<asio::steady_timer> leftoverWatch;
  std::chrono::steady_clock::time_point leftoverKillAt;
  bool leftoverKillSent = false;
  bool exited = false;
  bool finished = false;
  // The end report is out but the child is kept unreaped until the group has been killed.
  bool holdingChild = false;

  asio::io_context& context() { return Reactor::shared().context(); }

  // Starts reading and watching once the child runs, on the thread that launched it: handing the
  // start to the reactor would cost every launch a wake-up of the reactor thread. Everything is set
  // up before the first operation starts; from then on the operations complete on the reactor
  // thread, and this thread touches only the objects of the operations it has yet to start (the
  // pipes' reads first, the exit watch last, since its end closes the pipes).
  // `limitLeft`: what is left of the time limit when the reading moves here from a waiting thread.
  void start(int outputFd, int errorFd, int pidfd, std::optional<Seconds> limitLeft = std::nullopt) {
    Seconds limit;
    {
      auto locked = shared.lock();
      limit = locked->timeLimitHandler ? limitLeft.value_or(locked->timeLimit) : Seconds(0);
    }
    const int fds[2] = {outputFd, errorFd};
    for (int which : {Output, ErrorOutput}) {
      // A pipe whose end was read already.
      if (fds[which] < 0) continue;
      asio::error_code ec;
      pipes[which].emplace(context());
      pipes[which]->assign(fds[which], ec);
      if (ec) {
        log("Task: cannot watch a pipe of process {}: {}", childPid, ec.message());
        pipes[which].reset();
        ::close(fds[which]);
        endOfFile[which] = true;
        continue;
      }
      buffers[which] = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBufferSize);
    }
    if (pidfd >= 0) {
      asio::error_code ec;
      exitWatch.emplace(context());
      exitWatch->assign(pidfd, ec);
      if (ec) {
        exitWatch.reset();
        ::close(pidfd);
      }
    }
    if (!exitWatch) exitPoll.emplace(context());
    if (limit > Seconds(0)) {
      limitTimer.emplace(context());
      limitTimer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
    }

    // From here on handlers may run on the reactor thread.
    for (int which : {Output, ErrorOutput}) {
      if (pipes[which]) readMore(static_cast<Pipe>(which));
    }
    if (limitTimer) {
      limitTimer->async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (ec || self->exited || self->finished) return;
        self->callTimeLimitHandler();
      });
    }
    if (exitWatch) {
      exitWatch->async_wait(asio::posix::stream_descriptor::wait_read,
                            [self = shared_from_this()](const asio::error_code& ec) {
                              if (ec == asio::error::operation_aborted) return;
                              self->processExited();
                            });
      // The reactor watches the descriptor edge-triggered and may have seen the exit before the wait
      // was queued: an exit that has happened already is handed over at once (twice does no harm).
      pollfd entry{pidfd, POLLIN, 0};
      if (::poll(&entry, 1, 0) > 0) {
        asio::post(context(), [self = shared_from_this()] { self->processExited(); });
      }
    } else {
      // Without a pidfd (kernels before 5.3, or no descriptor left) the exit is polled with
      // waitid(WNOWAIT), which leaves the child for the final reap and never touches other
      // children; the delay grows from 1 ms to 100 ms so that short runs end promptly and long
      // runs cost little.
      asio::post(context(), [self = shared_from_this()] { self->pollExit(); });
    }
  }

  void readMore(Pipe which) {
    pipes[which]->async_read_some(
        asio::buffer(buffers[which].get(), kReadBufferSize),
        [self = shared_from_this(), which](const asio::error_code& ec, std::size_t count) {
          self->didRead(which, ec, count);
        });
  }

  void didRead(Pipe which, const asio::error_code& ec, std::size_t count) {
    // After the pipes were closed (drain timeout or end) nothing more is reported.
    if (finished || endOfFile[which]) return;
    if (count > 0) {
      deliver(which, Data(buffers[which].get(), buffers[which].get() + count));
    }
    if (!ec) {
      if (!finished && !endOfFile[which]) readMore(which);
      return;
    }
    if (ec != asio::error::eof) log("Task: reading a pipe of process {} failed: {}", childPid, ec.message());
    closePipe(which);
    finishWhenDone();
  }

  void closePipe(Pipe which) {
    endOfFile[which] = true;
    if (pipes[which]) {
      asio::error_code ignored;
      pipes[which]->close(ignored);
    }
    if (rawPipes[which] >= 0) {
      ::close(rawPipes[which]);
      rawPipes[which] = -1;
    }
  }

  bool isReadingThread() const {
    return Reactor::isCurrent() || readerThread.load() == std::this_thread::get_id();
  }

  // What the thread that reads a task on its own keeps while it reads (readHere): its wake-up
  // descriptor, the read buffer and the times at which it must look again.
  struct ReadingHere {
    int wake = -1;  // -1: none could be had
    Seconds drain{0};
    std::unique_ptr<std::uint8_t[]> buffer;
    Clock::time_point limitAt = Clock::time_point::max();
    Clock::time_point drainAt = Clock::time_point::max();
    Clock::time_point exitPollAt = Clock::time_point::max();
    bool pollFailureLogged = false;
  };

  // Reads the task on the calling thread until the end report is delivered: its two pipes, its exit
  // (pidfd, or waitid polling without one), its time limit, the KILL a terminate() asks for after
  // the grace period, and the drain timeout once it exited. One poll() per wake-up; the pipes stay
  // blocking and are read once for each time poll() finds them ready.
  void readHere(int outputFd, int errorFd, int pidfd) {
    ReadingHere reading = beginReadingHere(outputFd, errorFd, pidfd);
    for (;;) {
      if (exited && bothPipesEnded()) {
        finish();
        break;
      }
      Clock::time_point killTime = Clock::time_point::max();
      if (moveToReactorAsked(killTime)) {
        continueOnReactor(reading.limitAt == Clock::time_point::max()
                              ? Seconds(0)
                              : std::max(Seconds(reading.limitAt - Clock::now()), Seconds(0.001)));
        return;
      }
      pollHere(reading, killTime);
      const auto now = Clock::now();
      if (!exited && rawPidfd < 0 && now >= reading.exitPollAt) pollExitHere(reading, now);
      if (exited && reading.drainAt == Clock::time_point::max()) noteExitHere(reading, now);
      if (!exited && now >= reading.limitAt) {
        reading.limitAt = Clock::time_point::max();
        callTimeLimitHandler();
      }
      sendKillWhenDue(now);
      if (exited && Clock::now() >= reading.drainAt && !bothPipesEnded()) {
        closePipe(Output);
        closePipe(ErrorOutput);
        finish(true);
        break;
      }
    }
    shared.lock()->wakeFd = -1;
  }

  bool bothPipesEnded() const { return endOfFile[Output] && endOfFile[ErrorOutput]; }

  // Takes the task's descriptors and settings for reading it on this thread.
  ReadingHere beginReadingHere(int outputFd, int errorFd, int pidfd) {
    rawPipes = {outputFd, errorFd};
    rawPidfd = pidfd;
    ReadingHere reading;
    reading.wake = readingThreadWakeFd();
    Seconds limit;
    {
      auto locked = shared.lock();
      locked->wakeFd = reading.wake;
      limit = locked->timeLimitHandler ? locked->timeLimit : Seconds(0);
      reading.drain = locked->drainTimeout;
    }
    reading.buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBufferSize);
    if (limit > Seconds(0)) reading.limitAt = Clock::now() + steadyDuration(limit);
    if (rawPidfd < 0) reading.exitPollAt = Clock::now() + pollDelay;
    return reading;
  }

  // Whether the reading is to move to the reactor; else `killTime` is when the KILL a terminate()
  // asked for is due (left as it is when none is).
  bool moveToReactorAsked(Clock::time_point& killTime) const {
    auto locked = shared.lock();
    if (locked->killAt && !locked->killSent && !locked->reaped) killTime = *locked->killAt;
    return locked->moveToReactor;
  }

  // How long the next poll() may sleep: until the first of the times to look again.
  static int timeoutHere(const ReadingHere& reading, Clock::time_point killTime, bool hasExited) {
    const Clock::time_point never = Clock::time_point::max();
    const Clock::time_point next = std::min({hasExited ? never : reading.limitAt, reading.drainAt, killTime,
                                             hasExited ? never : reading.exitPollAt});
    int timeout = pollTimeoutUntil(next);
    // Without a wake-up descriptor a terminate() is seen within 100 ms.
    if (reading.wake < 0 && (timeout < 0 || timeout > 100)) timeout = 100;
    return timeout;
  }

  // One poll() of the pipes, the exit and the wake-up, and what it found handled: bytes passed on,
  // a pipe's end, the exit, the wake-up read.
  void pollHere(ReadingHere& reading, Clock::time_point killTime) {
    enum Role { OutputPipe = Output, ErrorPipe = ErrorOutput, Exit, Wake };
    std::array<pollfd, 4> entries{};
    std::array<Role, 4> roles{};
    nfds_t count = 0;
    auto watch = [&](int fd, Role role) {
      entries[count] = {fd, POLLIN, 0};
      roles[count++] = role;
    };
    if (rawPipes[Output] >= 0) watch(rawPipes[Output], OutputPipe);
    if (rawPipes[ErrorOutput] >= 0) watch(rawPipes[ErrorOutput], ErrorPipe);
    if (!exited && rawPidfd >= 0) watch(rawPidfd, Exit);
    if (reading.wake >= 0) watch(reading.wake, Wake);
    if (::poll(entries.data(), count, timeoutHere(reading, killTime, exited)) < 0 && errno != EINTR) {
      // Said once: a failure that stays would otherwise fill the log every 10 ms.
      if (!reading.pollFailureLogged)
        log("Task: waiting on process {} failed: {}", childPid, std::strerror(errno));
      reading.pollFailureLogged = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (entries[i].revents == 0) continue;
      if (roles[i] == Wake) {
        eventfd_t ignored = 0;
        ::eventfd_read(reading.wake, &ignored);
      } else if (roles[i] == Exit) {
        exited = true;
      } else {
        readOnce(static_cast<Pipe>(roles[i]), reading.buffer.get(), entries[i].revents);
      }
    }
  }

  // Without a pidfd: whether the child exited (waitid, leaving it for the reap), looked at again
  // after a delay that grows to 100 ms.
  void pollExitHere(ReadingHere& reading, Clock::time_point now) {
    siginfo_t info{};
    const int result = waitid(P_PID, static_cast<id_t>(childPid), &info, WEXITED | WNOHANG | WNOWAIT);
    if ((result == 0 && info.si_pid != 0) || (result != 0 && errno == ECHILD)) {
      exited = true;
    } else {
      pollDelay = std::min(pollDelay * 2, std::chrono::milliseconds(100));
      reading.exitPollAt = now + pollDelay;
    }
  }

  // The child exited: it runs no more, and the pipes are waited for until the drain timeout.
  void noteExitHere(ReadingHere& reading, Clock::time_point now) {
    shared.lock()->running = false;
    // Something the child started may hold the pipes open for ever; the report waits only so long.
    reading.drainAt = now + steadyDuration(reading.drain);
  }

  // The time limit has passed: its handler runs once.
  void callTimeLimitHandler() {
    std::function<void()> handler;
    {
      auto locked = shared.lock();
      handler = std::move(locked->timeLimitHandler);
      locked->timeLimitHandler = nullptr;
      if (handler) ++locked->handlersRunning;
    }
    if (handler) callOut(handler);
  }

  // The KILL a terminate() asked for, once its grace period has passed.
  void sendKillWhenDue(Clock::time_point now) {
    auto locked = shared.lock();
    if (locked->killAt && !locked->killSent && !locked->reaped && now >= *locked->killAt) {
      killpg(locked->pid, SIGKILL);
      locked->killSent = true;
    }
  }

  // The waiting thread stops reading and the reactor goes on from where it left: the pipes not at
  // their end, the exit (found again from the pidfd, or by waitid), what is left of the time limit,
  // and the KILL a terminate() asked for.
  void continueOnReactor(Seconds limitLeft) {
    // Once start() queues the reactor's work, its handlers may drop every other owner: this state
    // stays alive until the KILL below is kept.
    const auto self = shared_from_this();
    std::optional<std::chrono::steady_clock::time_point> kill;
    {
      auto locked = shared.lock();
      locked->readsOnWaitingThread = false;
      locked->wakeFd = -1;
      if (!locked->killSent) kill = locked->killAt;
    }
    const int outputFd = std::exchange(rawPipes[Output], -1);
    const int errorFd = std::exchange(rawPipes[ErrorOutput], -1);
    const int pidfd = std::exchange(rawPidfd, -1);
    exited = false;
    start(outputFd, errorFd, pidfd, limitLeft);
    keepKillOnReactor(kill);
  }

  // The KILL a terminate() asked for while a waiting thread was to read the task, kept from now on
  // by the reactor at the time it was due.
  void keepKillOnReactor(std::optional<std::chrono::steady_clock::time_point> kill) {
    if (!kill) return;
    asio::post(context(), [self = shared_from_this(), left = timeUntil(*kill)] { self->scheduleKill(left); });
  }

  // One read of a pipe that poll() found ready: bytes for the handler, or its end. A pipe is read
  // only when it holds bytes: POLLHUP alone says it is empty and has no writer left, which is its
  // end, and a read that took less than the buffer from a pipe that had no writer left took all
  // there was. A run's end thus costs no read.
  void readOnce(Pipe which, std::uint8_t* buffer, short events) {
    if (!(events & POLLIN) && (events & POLLHUP)) {
      closePipe(which);
      return;
    }
    ssize_t count;
    do {
      count = ::read(rawPipes[which], buffer, kReadBufferSize);
    } while (count < 0 && errno == EINTR);
    if (count > 0) {
      deliver(which, Data(buffer, buffer + count));
      if ((events & POLLHUP) && static_cast<std::size_t>(count) < kReadBufferSize) closePipe(which);
      return;
    }
    if (count < 0 && errno == EAGAIN) return;
    if (count < 0) log("Task: reading a pipe of process {} failed: {}", childPid, std::strerror(errno));
    closePipe(which);
  }

  // A task read on its waiting thread that nobody will wait for (its Task is going): the reactor
  // reads and reaps it instead, and keeps the KILL a terminate() asked for.
  void handToReactor() {
    // As in continueOnReactor: alive until the KILL below is kept, whatever the handlers drop.
    const auto self = shared_from_this();
    int outputFd, errorFd, pidfd;
    std::optional<TaskTermination> failure;
    std::optional<std::chrono::steady_clock::time_point> kill;
    {
      auto locked = shared.lock();
      if (!locked->readsOnWaitingThread || !locked->launched || locked->readerChosen) return;
      locked->readerChosen = true;
      locked->readsOnWaitingThread = false;
      outputFd = std::exchange(locked->waitingOutput, -1);
      errorFd = std::exchange(locked->waitingError, -1);
      pidfd = std::exchange(locked->waitingPidfd, -1);
      failure = std::exchange(locked->waitingFailure, std::nullopt);
      if (!locked->killSent) kill = locked->killAt;
    }
    if (failure) {
      asio::post(context(),
                 [self = shared_from_this(), report = *failure] { self->deliverTermination(report); });
      return;
    }
    start(outputFd, errorFd, pidfd);
    keepKillOnReactor(kill);
  }

  void pollExit() {
    siginfo_t info{};
    int result = waitid(P_PID, static_cast<id_t>(childPid), &info, WEXITED | WNOHANG | WNOWAIT);
    if ((result == 0 && info.si_pid != 0) || (result != 0 && errno == ECHILD)) {
      processExited();
      return;
    }
    exitPoll->expires_after(pollDelay);
    pollDelay = std::min(pollDelay * 2, std::chrono::milliseconds(100));
    exitPoll->async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (ec) return;
      self->pollExit();
    });
  }

  void processExited() {
    if (exited) return;
    exited = true;
    if (limitTimer) limitTimer->cancel();
    {
      auto locked = shared.lock();
      locked->running = false;
    }
    if (endOfFile[Output] && endOfFile[ErrorOutput]) {
      finish();
      return;
    }
    // Something the child started may hold the pipes open for ever; the report waits only so long.
    Seconds timeout;
    {
      auto locked = shared.lock();
      timeout = locked->drainTimeout;
    }
    drainTimer.emplace(context());
    drainTimer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
    drainTimer->async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (ec || self->finished) return;
      self->closePipe(Output);
      self->closePipe(ErrorOutput);
      self->finish(true);
    });
  }

  void finishWhenDone() {
    if (exited && endOfFile[Output] && endOfFile[ErrorOutput]) finish();
  }

  // Reaps the child and delivers the end report. `abandoned`: the pipes were given up at the drain
  // timeout while something else still held them.
  void finish(bool abandoned = false) {
    if (finished) return;
    finished = true;
    asio::error_code ignored;
    if (drainTimer) drainTimer->cancel();
    if (limitTimer) limitTimer->cancel();
    if (exitPoll) exitPoll->cancel();
    if (exitWatch) exitWatch->close(ignored);
    if (rawPidfd >= 0) {
      ::close(rawPidfd);
      rawPidfd = -1;
    }
    closePipe(Output);
    closePipe(ErrorOutput);

    bool stops = false;
    bool stopping = false;
    Seconds grace;
    // Read on the waiting thread: what outlives the end report is kept by the reactor.
    const bool handsOver = !Reactor::isCurrent();
    {
      auto locked = shared.lock();
      stops = locked->stopGroup && !locked->killSent;
      stopping = abandoned || locked->killScheduled;
      grace = locked->gracePeriod;
      // The KILL of a terminate() comes when it was due, not a whole grace period after the end.
      if (handsOver && locked->killAt) grace = timeUntil(*locked->killAt);
    }
    // A task that was terminated or given up: what it started is stopped while the child is held
    // unreaped (a zombie, so its id, the group id, is still ours to signal); a group that holds
    // nothing but the child needs no more signals.
    if (stops && stopping && groupHasOtherMembers(childPid)) {
      {
        auto locked = shared.lock();
        if (!locked->killScheduled) {
          killpg(locked->pid, SIGTERM);
          locked->killScheduled = true;
        }
      }
      if (handsOver) {
        asio::post(context(), [self = shared_from_this(), grace] {
          self->holdingChild = true;
          self->scheduleKill(grace);
        });
      } else {
        holdingChild = true;
        scheduleKill(grace);
      }
      deliverTermination(exitStatusWithoutReaping());
      return;
    }
    if (killTimer) killTimer->cancel();
    TaskTermination report = reap();
    // A child that ended by itself: the group outlives it only when it left processes behind (a
    // background process that let go of the pipes). One signal tells, without reading the process
    // table on every run; the group exists while the answer is yes, so its id is not another's.
    if (stops && ::killpg(childPid, 0) == 0 && collectLeftovers()) {
      if (handsOver) {
        asio::post(context(), [self = shared_from_this(), grace] { self->watchLeftoversFrom(grace); });
      } else {
        watchLeftoversFrom(grace);
      }
    }
    deliverTermination(report);
  }

  // The processes the reaped child left in its group: TERM now, and pidfds that hold them from here on,
  // so that no later signal can reach a process that took over one of their ids. While any is left
  // the task is lingering. True when any was found.
  bool collectLeftovers() {
    std::vector<int> found;
    killpg(childPid, SIGTERM);
    for (const auto& info : processes::allProcesses()) {
      if (info.group != childPid || info.state == 'Z') continue;
      const int fd = pidfdOpen(info.pid);
      if (fd < 0) continue;
      // The id may have passed to another process between the reading of the table and the open.
      auto again = processes::processInfo(info.pid);
      if (!again || again->group != childPid) {
        ::close(fd);
        continue;
      }
      found.push_back(fd);
    }
    if (found.empty()) return false;
    auto locked = shared.lock();
    locked->leftovers.insert(locked->leftovers.end(), found.begin(), found.end());
    locked->lingering = true;
    return true;
  }

  // Reactor thread: watches the leftovers until they are gone, with a KILL after the grace period to
  // those still running.
  void watchLeftoversFrom(Seconds grace) {
    leftoverKillAt = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(grace);
    leftoverWatch.emplace(context());
    watchLeftovers(std::chrono::milliseconds(2));
  }

  // True once every leftover process has ended (its pidfd reads as ready); the task then no longer
  // lingers.
  bool leftoversGone() {
    auto locked = shared.lock();
    std::erase_if(locked->leftovers, [](int fd) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 0) == 0) return false;
      ::close(fd);
      return true;
    });
    if (!locked->leftovers.empty()) return false;
    locked->lingering = false;
    return true;
  }

  void killLeftovers() {
    leftoverKillSent = true;
    auto locked = shared.lock();
    for (int fd : locked->leftovers) pidfdSendSignal(fd, SIGKILL);
  }

  void watchLeftovers(std::chrono::milliseconds delay) {
    leftoverWatch->expires_after(delay);
    leftoverWatch->async_wait([self = shared_from_this(), delay](const asio::error_code& ec) {
      if (ec) return;
      if (self->leftoversGone()) return;
      if (!self->leftoverKillSent && std::chrono::steady_clock::now() >= self->leftoverKillAt) {
        self->killLeftovers();
      }
      self->watchLeftovers(std::min(delay * 2, std::chrono::milliseconds(100)));
    });
  }

  // The exit status of the exited child, leaving it unreaped.
  TaskTermination exitStatusWithoutReaping() {
    TaskTermination report;
    siginfo_t info{};
    int result;
    do {
      result = waitid(P_PID, static_cast<id_t>(childPid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (result < 0 && errno == EINTR);
    if (result == 0 && info.si_pid == childPid) {
      if (info.si_code == CLD_EXITED) {
        report.reason = TaskTerminationReason::Exit;
      } else {
        report.reason = TaskTerminationReason::UncaughtSignal;
      }
      report.status = info.si_status;
    } else {
      report.status = -1;
    }
    {
      auto locked = shared.lock();
      locked->running = false;
    }
    return report;
  }

  // Reaps the exited child and answers how it ended.
  TaskTermination reap() {
    TaskTermination report;
    {
      // The reap happens under the lock so that terminate() never signals a reused process id.
      auto locked = shared.lock();
      int status = 0;
      pid_t result;
      do {
        result = waitpid(locked->pid, &status, 0);
      } while (result < 0 && errno == EINTR);
      if (result == locked->pid && WIFSIGNALED(status)) {
        report.reason = TaskTerminationReason::UncaughtSignal;
        report.status = WTERMSIG(status);
      } else if (result == locked->pid) {
        report.reason = TaskTerminationReason::Exit;
        report.status = WEXITSTATUS(status);
      } else {
        // Someone else reaped the child (SIGCHLD ignored, or a waitpid(-1) elsewhere): the status
        // is lost.
        log("Task: process {} was reaped elsewhere; its exit status is unknown", locked->pid);
        report.reason = TaskTerminationReason::Exit;
        report.status = -1;
      }
      locked->reaped = true;
      locked->running = false;
    }
    return report;
  }

  // The end report, then the handlers are dropped: what they hold (often their owner) is let go.
  void deliverTermination(const TaskTermination& report) {
    TerminationHandler handler;
    {
      auto locked = shared.lock();
      locked->termination = report;
      handler = locked->terminationHandler;
      if (handler) ++locked->handlersRunning;
    }
    if (handler) callOut(handler, report);
    buffers[Output].reset();
    buffers[ErrorOutput].reset();
    dropHandlers();
    shared.lock()->reported = true;
    shared.notifyAll();
  }

  void deliver(Pipe which, Data bytes) {
    DataHandler handler;
    {
      auto locked = shared.lock();
      handler = which == Output ? locked->outputHandler : locked->errorHandler;
      if (!handler) return;
      ++locked->handlersRunning;
    }
    callOut(handler, std::move(bytes));
  }

  // Calls a handler (already counted as running) without holding the lock; a throwing handler is
  // logged and does not stop the reactor.
  template <typename Handler, typename... Argument>
  void callOut(Handler& handler, Argument&&... argument) {
    try {
      handler(std::forward<Argument>(argument)...);
    } catch (const std::exception& e) {
      log("Task: a handler of process {} threw: {}", childPid, e.what());
    } catch (...) {
      log("Task: a handler of process {} threw", childPid);
    }
    // What the handler captured may own a Task; let it go before taking the lock.
    handler = nullptr;
    auto locked = shared.lock();
    if (--locked->handlersRunning == 0) shared.notifyAll();
  }

  // Drops the handlers; off the reactor thread, also waits until none is running.
  void dropHandlers() {
    DataHandler output;
    DataHandler error;
    TerminationHandler end;
    std::function<void()> limit;
    {
      auto locked = shared.lock();
      output = std::move(locked->outputHandler);
      error = std::move(locked->errorHandler);
      end = std::move(locked->terminationHandler);
      limit = std::move(locked->timeLimitHandler);
      locked->outputHandler = nullptr;
      locked->errorHandler = nullptr;
      locked->terminationHandler = nullptr;
      locked->timeLimitHandler = nullptr;
      // Handlers run only on the reading thread; there a handler on the stack is the caller itself
      // and waiting would never end.
      if (locked->launched && !isReadingThread()) {
        locked.wait([](const Shared& now) { return now.handlersRunning == 0; });
      }
    }
    // Destroyed here, outside the lock: their captures may reach back into this task.
  }

  // Arms the SIGKILL that follows a SIGTERM (once).
  void scheduleKill(Seconds grace) {
    if (killTimer || (finished && !holdingChild)) return;
    killTimer.emplace(context());
    killTimer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(grace));
    killTimer->async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (ec) return;
      {
        auto locked = self->shared.lock();
        if (!locked->reaped) {
          killpg(locked->pid, SIGKILL);
          locked->killSent = true;
        }
      }
      if (self->holdingChild) self->releaseHeldChild();
    });
  }

  void releaseHeldChild() {
    holdingChild = false;
    if (killTimer) killTimer->cancel();
    reap();
  }

  // SIGKILL to what is left of the group, under the lock: the leftovers through their pidfds, and the
  // group while the child is unreaped (its id is still ours). Any thread. Answers whether the group
  // was signalled.
  static bool killWhatIsLeft(Shared& locked) {
    for (int fd : locked.leftovers) pidfdSendSignal(fd, SIGKILL);
    if (!locked.launched || locked.reaped || locked.pid <= 0) return false;
    killpg(locked.pid, SIGKILL);
    locked.killSent = true;
    return true;
  }

  // SIGKILL now to what is left of the group (reactor thread).
  void killGroupNow() {
    {
      auto locked = shared.lock();
      if (!locked->leftovers.empty()) leftoverKillSent = true;
      if (!killWhatIsLeft(*locked)) return;
    }
    if (holdingChild) releaseHeldChild();
  }

  // Nothing of the task runs any more: the child was reaped and what it left has ended.
  bool isDone() const {
    auto locked = shared.lock();
    return locked->reaped && !locked->lingering;
  }
};

namespace {

// The launched tasks that stop their group when done, for stopAllProcessGroups() and
// killAllProcessGroups(). Made once and never destroyed: the end of the program may kill them while
// static destructors run.
Guarded<std::vector<std::weak_ptr<Task::State>>>& groupStoppingTasks() {
  static auto* tasks = new Guarded<std::vector<std::weak_ptr<Task::State>>>();
  return *tasks;
}

// The tasks of groupStoppingTasks() still alive.
std::vector<std::shared_ptr<Task::State>> liveGroupStoppingTasks() {
  std::vector<std::shared_ptr<Task::State>> states;
  auto tasks = groupStoppingTasks().lock();
  for (const auto& weak : *tasks) {
    if (auto state = weak.lock()) states.push_back(std::move(state));
  }
  return states;
}

void registerGroupStopping(const std::shared_ptr<Task::State>& state) {
  auto tasks = groupStoppingTasks().lock();
  std::erase_if(*tasks, [](const std::weak_ptr<Task::State>& weak) {
    auto other = weak.lock();
    return !other || other->isDone();
  });
  tasks->push_back(state);
}

bool stopGroupsOf(const std::vector<std::shared_ptr<Task::State>>& states, Seconds grace, Seconds limit,
                  std::vector<std::string>* names = nullptr) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto killAt = start + std::chrono::duration_cast<Clock::duration>(grace);
  const auto giveUpAt = start + std::chrono::duration_cast<Clock::duration>(std::max(limit, grace));
  std::vector<std::shared_ptr<Task::State>> left;
  for (const auto& state : states) {
    auto shared = state->shared.lock();
    if (!shared->launched || shared->pid <= 0 || (shared->reaped && !shared->lingering)) continue;
    // What a reaped child left behind has had its TERM; the KILL below reaches it by pidfd.
    if (shared->reaped) {
      left.push_back(state);
      continue;
    }
    killpg(shared->pid, SIGTERM);
    if (shared->suspended) {
      killpg(shared->pid, SIGCONT);
      shared->suspended = false;
    }
    // The KILL comes from here; a held child is released by it.
    shared->killScheduled = true;
    left.push_back(state);
  }
  bool killed = false;
  // Bounded: the reactor reaps each child once its group is gone, and this only looks.
  while (!left.empty()) {
    std::erase_if(left, [](const std::shared_ptr<Task::State>& state) { return state->isDone(); });
    if (left.empty()) break;
    const auto now = Clock::now();
    if (!killed && now >= killAt) {
      killed = true;
      for (const auto& state : left) {
        asio::post(Reactor::shared().context(), [state] { state->killGroupNow(); });
      }
    }
    if (now >= giveUpAt) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (const auto& state : left) {
    log("Task: process group {} was still there when the wait ended", state->childPid);
    if (!names) continue;
    std::string name = state->shared.lock()->name;
    if (!name.empty() && std::find(names->begin(), names->end(), name) == names->end())
      names->push_back(std::move(name));
  }
  return left.empty();
}

}  // namespace

Task::Task() : state_(std::make_shared<State>()) {}

Task::~Task() {
  state_->dropHandlers();
  state_->handToReactor();
}

std::shared_ptr<Task> Task::make() { return std::shared_ptr<Task>(new Task()); }

void Task::setLaunchPath(std::string path) { state_->shared.lock()->launchPath = std::move(path); }

std::string Task::launchPath() const { return state_->shared.lock()->launchPath; }

void Task::setArguments(std::vector<std::string> arguments) {
  state_->shared.lock()->arguments = std::move(arguments);
}

std::vector<std::string> Task::arguments() const { return state_->shared.lock()->arguments; }

void Task::setEnvironment(std::map<std::string, std::string> environment) {
  state_->shared.lock()->environment = std::move(environment);
}

std::map<std::string, std::string> Task::environment() const { return state_->shared.lock()->environment; }

void Task::setCurrentDirectoryPath(std::string path) {
  state_->shared.lock()->currentDirectoryPath = std::move(path);
}

std::string Task::currentDirectoryPath() const { return state_->shared.lock()->currentDirectoryPath; }

void Task::setName(std::string name) { state_->shared.lock()->name = std::move(name); }

std::string Task::name() const { return state_->shared.lock()->name; }

void Task::setTerminationGracePeriod(Seconds period) {
  state_->shared.lock()->gracePeriod = std::max(period, Seconds(0));
}

void Task::setPipeDrainTimeout(Seconds timeout) {
  state_->shared.lock()->drainTimeout = std::max(timeout, Seconds(0));
}

void Task::setStopsGroupWhenDone(bool stops) { state_->shared.lock()->stopGroup = stops; }

void Task::setReadsOnWaitingThread(bool reads) {
  auto shared = state_->shared.lock();
  if (!shared->launched) shared->readsOnWaitingThread = reads;
}

void Task::setOutputPipeBufferSize(std::size_t bytes) { state_->shared.lock()->outputPipeSize = bytes; }

bool Task::stopAllProcessGroups(Seconds grace, Seconds limit, std::vector<std::string>* left) {
  return stopGroupsOf(liveGroupStoppingTasks(), grace, limit, left);
}

void Task::killAllProcessGroups() {
  for (const auto& state : liveGroupStoppingTasks()) {
    auto locked = state->shared.lock();
    State::killWhatIsLeft(*locked);
  }
}

bool Task::stopProcessGroups(const std::vector<std::shared_ptr<Task>>& tasks, Seconds grace, Seconds limit) {
  std::vector<std::shared_ptr<State>> states;
  for (const auto& task : tasks) {
    if (task) states.push_back(task->state_);
  }
  return stopGroupsOf(states, grace, limit);
}

void Task::setStandardOutputHandler(DataHandler handler) {
  state_->shared.lock()->outputHandler = std::move(handler);
}

void Task::setStandardErrorHandler(DataHandler handler) {
  state_->shared.lock()->errorHandler = std::move(handler);
}

void Task::setTerminationHandler(TerminationHandler handler) {
  state_->shared.lock()->terminationHandler = std::move(handler);
}

void Task::setTimeLimit(Seconds limit, std::function<void()> handler) {
  auto shared = state_->shared.lock();
  shared->timeLimit = limit;
  shared->timeLimitHandler = std::move(handler);
}

void Task::clearHandlers() { state_->dropHandlers(); }

namespace {

// Checks the description and makes the launch error when it cannot be used.
std::optional<Error> invalidDescription(const std::string& launchPath,
                                        const std::vector<std::string>& arguments,
                                        const std::map<std::string, std::string>& environment,
                                        const std::string& directory) {
  auto invalid = [](const std::string& why) { return Error::fromErrno(EINVAL, why); };
  if (launchPath.empty()) return invalid("Could not launch a task without a launch path");
  if (hasNul(launchPath) || hasNul(directory))
    return invalid("Could not launch a task whose path holds a NUL");
  for (const auto& argument : arguments) {
    if (hasNul(argument)) return invalid("Could not launch \"" + launchPath + "\": an argument holds a NUL");
  }
  for (const auto& [name, value] : environment) {
    if (name.empty() || name.find('=') != std::string::npos || hasNul(name) || hasNul(value)) {
      return invalid("Could not launch \"" + launchPath + "\": invalid environment variable \"" + name +
                     "\"");
    }
  }
  return std::nullopt;
}

// Says why a child could not be started: the working folder when it is the culprit, else the
// executable.
Error spawnError(int err, const std::string& launchPath, const std::string& directory) {
  if (!directory.empty()) {
    struct stat info {};
    int folderError = 0;
    if (stat(directory.c_str(), &info) != 0 ||
        (S_ISDIR(info.st_mode) && access(directory.c_str(), X_OK) != 0)) {
      folderError = errno;
    } else if (!S_ISDIR(info.st_mode)) {
      folderError = ENOTDIR;
    }
    if (folderError != 0) {
      Error error = Error::fromErrno(
          folderError, "Could not launch \"" + launchPath + "\" in the working folder \"" + directory + "\"");
      error.userInfo["path"] = launchPath;
      error.userInfo["currentDirectoryPath"] = directory;
      return error;
    }
  }
  Error error = Error::fromErrno(err, "Could not launch \"" + launchPath + "\"");
  error.userInfo["path"] = launchPath;
  return error;
}

// What the child does before it runs the executable, prepared by the parent. The child reads it on a
// stack of its own while the parent waits (CLONE_VFORK), so nothing the child does may allocate or
// take a lock: only system calls.
struct ChildSetup {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* directory = nullptr;  // null: the parent's
  int outputFd = -1;
  int errorFd = -1;
  // Written by a child that could not run the executable, before it exits: the errno value, and
  // whether close_range was the step that failed (a kernel without it).
  int error = 0;
  bool closeRangeMissing = false;
};

// The child's side of cloneChild(). It shares the parent's memory until it executes, so it makes
// only raw system calls (no library call that might take a lock, allocate, or be intercepted by a
// sanitizer's runtime) and is not instrumented itself.
__attribute__((no_sanitize("address", "thread", "undefined"), noinline)) int runChild(void* argument) {
  auto* setup = static_cast<ChildSetup*>(argument);
  // Default dispositions first, then the clean mask: no handler of the parent ever runs here, and
  // what this process ignores (SIGPIPE, say) is not ignored by the child. The kernel's own layout of
  // the action: handler, flags, restorer, mask.
  struct {
    void* handler;
    unsigned long flags;
    void* restorer;
    std::uint64_t mask;
  } defaults{nullptr, 0, nullptr, 0};  // a null handler is SIG_DFL
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::syscall(SYS_rt_sigaction, signal, &defaults, nullptr, 8);
  }
  const std::uint64_t none = 0;
  // A group of its own (group id = process id).
  if (::syscall(SYS_setpgid, 0, 0) != 0 ||
      ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, 8) != 0 ||
      ::syscall(SYS_dup2, setup->outputFd, STDOUT_FILENO) < 0 ||
      ::syscall(SYS_dup2, setup->errorFd, STDERR_FILENO) < 0) {
    setup->error = errno;
    ::syscall(SYS_exit_group, 127);
  }
  // Lands on 0 when that is free; otherwise above 2 (1 and 2 are taken), where close_range closes it.
  const auto input = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY));
  if (input < 0 || (input != STDIN_FILENO && ::syscall(SYS_dup2, input, STDIN_FILENO) < 0) ||
      (setup->directory && ::syscall(SYS_chdir, setup->directory) != 0)) {
    setup->error = errno;
    ::syscall(SYS_exit_group, 127);
  }
  // Whatever another thread opened without close-on-exec still stays out of the child.
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    setup->error = errno;
    setup->closeRangeMissing = errno == ENOSYS;
    ::syscall(SYS_exit_group, 127);
  }
  ::syscall(SYS_execve, setup->path, setup->argv, setup->envp);
  setup->error = errno;
  ::syscall(SYS_exit_group, 127);
  return 127;
}

// The stack the child of cloneChild() runs on until it executes: one per launching thread, made on
// its first launch (the thread waits while its child uses it, so one is enough).
constexpr std::size_t kChildStackSize = std::size_t{64} * 1024;

// Starts the child with clone(CLONE_VM | CLONE_VFORK | CLONE_PIDFD): as posix_spawn does, without the
// stack it maps and unmaps for each child and the limit it reads for each file action, and with the
// child's pidfd in the same call. Answers 0 or the errno value of the failure; ENOSYS when this
// system cannot start children this way (the caller then uses posix_spawn).
int cloneChild(ChildSetup& setup, pid_t* pid, int* pidfd) {
  thread_local std::unique_ptr<std::uint8_t[]> stack;
  if (!stack) stack = std::make_unique_for_overwrite<std::uint8_t[]>(kChildStackSize);
  // Nothing may interrupt the child before it has reset the dispositions.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  int descriptor = -1;
  const pid_t child = ::clone(runChild, stack.get() + kChildStackSize,
                              CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &setup, &descriptor);
  const int cloneError = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (child < 0) return cloneError == EINVAL ? ENOSYS : cloneError;
  if (setup.error == 0) {
    *pid = child;
    *pidfd = descriptor;
    return 0;
  }
  // The child ended without running the executable: it is ours to reap.
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  closeQuietly(descriptor);
  return setup.closeRangeMissing ? ENOSYS : setup.error;
}

// What the child runs: the path (a relative launch path made absolute when the child gets another
// working folder) and the argument and environment arrays for execve, which point into the given
// arguments and into this object (it is neither copied nor moved).
struct ChildCommand {
  ChildCommand(const std::string& launchPath, const std::vector<std::string>& arguments,
               const std::map<std::string, std::string>& environment, const std::string& directory) {
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(launchPath.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    entries.reserve(environment.size());
    for (const auto& [name, value] : environment) {
      std::string entry;
      entry.reserve(name.size() + value.size() + 1);
      entry.append(name).append(1, '=').append(value);
      entries.push_back(std::move(entry));
    }
    envp.reserve(entries.size() + 1);
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // A relative launch path means the caller's working folder, also when the child gets another one.
    path = launchPath;
    if (!directory.empty() && path.front() != '/') {
      std::error_code ec;
      auto absolute = std::filesystem::absolute(path, ec);
      if (!ec) path = absolute.string();
    }
  }
  ChildCommand(const ChildCommand&) = delete;
  ChildCommand& operator=(const ChildCommand&) = delete;

  std::vector<char*> argv;
  std::vector<std::string> entries;  // "name=value"
  std::vector<char*> envp;
  std::string path;
};

// Starts the child with cloneChild() where that can be had; ENOSYS when it cannot (posix_spawn
// starts the child then), else 0 or the errno value of the failure.
int cloneChildWherePossible(const ChildCommand& command, const std::string& directory, int outputFd,
                            int errorFd, pid_t* pid, int* pidfd) {
  // Without a pidfd (as tests of the polling ask) the child is started by posix_spawn, and so it is
  // under ThreadSanitizer, whose runtime cannot follow a child that shares the parent's memory.
#if defined(__SANITIZE_THREAD__)
  static std::atomic<bool> cloneUnavailable{true};
#else
  static std::atomic<bool> cloneUnavailable{false};
#endif
  if (forceExitPolling.load() || cloneUnavailable.load()) return ENOSYS;
  ChildSetup setup;
  setup.path = command.path.c_str();
  setup.argv = command.argv.data();
  setup.envp = command.envp.data();
  setup.directory = directory.empty() ? nullptr : directory.c_str();
  setup.outputFd = outputFd;
  setup.errorFd = errorFd;
  const int err = cloneChild(setup, pid, pidfd);
  if (err != ENOSYS) return err;
  if (!cloneUnavailable.exchange(true)) {
    log("Task: children cannot be started with clone here; posix_spawn starts them instead");
  }
  return ENOSYS;
}

// The child's descriptors for posix_spawn: the pipes on standard output and error, /dev/null as
// standard input, its working folder, and nothing else open. 0 or the first failure's errno value.
int addChildFileActions(posix_spawn_file_actions_t& actions, const std::string& directory, int outputFd,
                        int errorFd) {
  int err = 0;
  auto check = [&err](int result) {
    if (err == 0) err = result;
  };
  check(posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO));
  check(posix_spawn_file_actions_adddup2(&actions, errorFd, STDERR_FILENO));
  check(posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
  if (!directory.empty()) check(posix_spawn_file_actions_addchdir_np(&actions, directory.c_str()));
  // Whatever another thread opened without close-on-exec still stays out of the child.
  check(posix_spawn_file_actions_addclosefrom_np(&actions, 3));
  return err;
}

// A group of its own (group id = process id); a clean signal mask and default dispositions, so
// that what this process blocks or ignores (SIGPIPE, say) does not reach the child. 0 or the first
// failure's errno value.
int setChildAttributes(posix_spawnattr_t& attributes) {
  int err = 0;
  auto check = [&err](int result) {
    if (err == 0) err = result;
  };
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  check(posix_spawnattr_setflags(&attributes,
                                 POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  check(posix_spawnattr_setpgroup(&attributes, 0));
  check(posix_spawnattr_setsigmask(&attributes, &none));
  check(posix_spawnattr_setsigdefault(&attributes, &all));
  return err;
}

// Starts the child with posix_spawn; answers 0 or the errno value of the failure.
int posixSpawnChild(const ChildCommand& command, const std::string& directory, int outputFd, int errorFd,
                    pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (int err = posix_spawn_file_actions_init(&actions)) return err;
  if (int err = posix_spawnattr_init(&attributes)) {
    posix_spawn_file_actions_destroy(&actions);
    return err;
  }
  int err = addChildFileActions(actions, directory, outputFd, errorFd);
  const int attributeError = setChildAttributes(attributes);
  if (err == 0) err = attributeError;
  if (err == 0) {
    err = posix_spawn(pid, command.path.c_str(), &actions, &attributes, command.argv.data(),
                      command.envp.data());
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return err;
}

// Starts the child; answers 0 or the errno value of the failure. `pidfd`, when given, receives the
// child's pidfd if the way it was started made one (-1 otherwise).
int spawnChild(const std::string& launchPath, const std::vector<std::string>& arguments,
               const std::map<std::string, std::string>& environment, const std::string& directory,
               int outputFd, int errorFd, pid_t* pid, int* pidfd) {
  *pidfd = -1;
  const ChildCommand command(launchPath, arguments, environment, directory);
  const int err = cloneChildWherePossible(command, directory, outputFd, errorFd, pid, pidfd);
  if (err != ENOSYS) return err;
  return posixSpawnChild(command, directory, outputFd, errorFd, pid);
}

// The descriptors of a child that started: the reading ends of its two pipes and its pidfd (-1
// without one).
struct StartedChild {
  pid_t pid = 0;
  int outputRead = -1;
  int errorRead = -1;
  int pidfd = -1;
};

// Starts the described child with its two pipes (called under the task's lock); the launch error
// when it cannot start, with every descriptor it made closed.
std::optional<Error> startChild(const Task::State::Shared& shared, StartedChild& child) {
  if (auto invalid = invalidDescription(shared.launchPath, shared.arguments, shared.environment,
                                        shared.currentDirectoryPath)) {
    return invalid;
  }
  int outputWrite = -1, errorWrite = -1;
  if (int err = makePipe(child.outputRead, outputWrite)) {
    return Error::fromErrno(err, "Could not make a pipe for \"" + shared.launchPath + "\"");
  }
  if (shared.outputPipeSize > 0) enlargePipe(outputWrite, shared.outputPipeSize);
  if (int err = makePipe(child.errorRead, errorWrite)) {
    closeQuietly(child.outputRead);
    closeQuietly(outputWrite);
    return Error::fromErrno(err, "Could not make a pipe for \"" + shared.launchPath + "\"");
  }
  int err = spawnChild(shared.launchPath, shared.arguments, shared.environment, shared.currentDirectoryPath,
                       outputWrite, errorWrite, &child.pid, &child.pidfd);
  closeQuietly(outputWrite);
  closeQuietly(errorWrite);
  if (err != 0) {
    closeQuietly(child.outputRead);
    closeQuietly(child.errorRead);
    return spawnError(err, shared.launchPath, shared.currentDirectoryPath);
  }
  // The child cannot be reaped by anyone but us before this, so the pidfd is for the right process.
  if (child.pidfd < 0 && !forceExitPolling.load()) child.pidfd = pidfdOpen(child.pid);
  return std::nullopt;
}

// The end report of a launch that failed.
TaskTermination launchFailureReport(const Error& why) {
  TaskTermination report;
  report.reason = TaskTerminationReason::UncaughtSignal;
  report.status = 0;
  report.error = why;
  return report;
}

}  // namespace

bool Task::launch(Error* error) {
  // A handler may drop the last owner of this task on the thread that reads it as soon as the child
  // runs (a short child ends before launch returns): the state stays alive here through a reference of
  // its own, and nothing of the task itself is touched once the child is started.
  const std::shared_ptr<State> state = state_;
  StartedChild child;
  std::optional<Error> failure;
  bool stopsGroup = false;
  bool waiterReads = false;
  {
    auto shared = state->shared.lock();
    if (shared->launched) {
      return fail(error, Error::make(kPOSIXErrorDomain, EALREADY, "The task was launched before"));
    }
    shared->launched = true;
    failure = startChild(*shared, child);
    waiterReads = shared->readsOnWaitingThread;
    if (failure && waiterReads) {
      // Delivered by the thread that waits, as the end of a process it reads would be.
      shared->waitingFailure = launchFailureReport(*failure);
      return fail(error, std::move(*failure));
    }
    if (!failure) {
      shared->pid = child.pid;
      state->childPid = child.pid;
      shared->running = true;
      stopsGroup = shared->stopGroup;
      if (waiterReads) {
        shared->waitingOutput = child.outputRead;
        shared->waitingError = child.errorRead;
        shared->waitingPidfd = child.pidfd;
      }
    }
  }
  if (failure) {
    asio::post(Reactor::shared().context(),
               [self = state, report = launchFailureReport(*failure)] { self->deliverTermination(report); });
    return fail(error, std::move(*failure));
  }
  if (stopsGroup) registerGroupStopping(state);
  if (!waiterReads) state->start(child.outputRead, child.errorRead, child.pidfd);
  return true;
}

void Task::waitUntilExit() {
  State& state = *state_;
  int outputFd, errorFd, pidfd;
  std::optional<TaskTermination> failure;
  {
    auto shared = state.shared.lock();
    if (!shared->launched) return;
    if (!shared->readsOnWaitingThread || shared->readerChosen) {
      // Someone else reads: the reactor, or the first waiting thread. The reading thread itself (a
      // handler) would wait for ever.
      if (state.isReadingThread()) {
        assert(false && "a task waits for its own reading thread");
        log("Task: a wait for process {} from the thread that reads it is refused", shared->pid);
        return;
      }
      shared.wait([](const State::Shared& now) { return now.reported; });
      return;
    }
    shared->readerChosen = true;
    state.readerThread.store(std::this_thread::get_id());
    outputFd = std::exchange(shared->waitingOutput, -1);
    errorFd = std::exchange(shared->waitingError, -1);
    pidfd = std::exchange(shared->waitingPidfd, -1);
    failure = std::exchange(shared->waitingFailure, std::nullopt);
  }
  if (failure) {
    state.deliverTermination(*failure);
  } else {
    state.readHere(outputFd, errorFd, pidfd);
  }
  state.readerThread.store(std::thread::id());
}

void Task::handReadingToReactor() {
  {
    auto shared = state_->shared.lock();
    if (!shared->readsOnWaitingThread) return;
    if (shared->readerChosen) {
      // A waiting thread reads: it stops at its next look, which this wakes it for.
      shared->moveToReactor = true;
      if (shared->wakeFd >= 0) ::eventfd_write(shared->wakeFd, 1);
      return;
    }
  }
  // Nobody reads yet: nobody will.
  state_->handToReactor();
}

void Task::terminate() {
  Seconds grace;
  {
    auto shared = state_->shared.lock();
    if (shared->pid <= 0 || shared->reaped) return;
    killpg(shared->pid, SIGTERM);
    // A stopped group would only see the TERM once continued.
    if (shared->suspended) {
      killpg(shared->pid, SIGCONT);
      shared->suspended = false;
    }
    if (shared->killScheduled) return;
    shared->killScheduled = true;
    grace = shared->gracePeriod;
    if (shared->readsOnWaitingThread) {
      // The thread that reads (or will read) the task keeps the KILL; it is woken to see it.
      shared->killAt = std::chrono::steady_clock::now() + steadyDuration(grace);
      if (shared->wakeFd >= 0) ::eventfd_write(shared->wakeFd, 1);
      return;
    }
  }
  asio::post(Reactor::shared().context(), [self = state_, grace] { self->scheduleKill(grace); });
}

bool Task::suspend() {
  auto shared = state_->shared.lock();
  if (!shared->running || killpg(shared->pid, SIGSTOP) != 0) return false;
  shared->suspended = true;
  return true;
}

bool Task::resume() {
  auto shared = state_->shared.lock();
  if (!shared->running || killpg(shared->pid, SIGCONT) != 0) return false;
  shared->suspended = false;
  return true;
}

pid_t Task::processIdentifier() const { return state_->shared.lock()->pid; }

bool Task::isRunning() const { return state_->shared.lock()->running; }

std::optional<TaskTermination> Task::termination() const { return state_->shared.lock()->termination; }

TaskTerminationReason Task::terminationReason() const {
  auto shared = state_->shared.lock();
  return shared->termination ? shared->termination->reason : TaskTerminationReason::Exit;
}

int Task::terminationStatus() const {
  auto shared = state_->shared.lock();
  return shared->termination ? shared->termination->status : 0;
}

void Task::setExitPollingForTesting(bool polling) { forceExitPolling.store(polling); }

}  // namespace platform
