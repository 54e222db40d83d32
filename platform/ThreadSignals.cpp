/*
 * Records the crash reporter's stop signal for the whole process and builds the fixed signal sets
 * that set each thread's mask. The fault set must stay open on every thread. The background set is
 * checked once, on first use, to hold neither a fault signal nor a real-time one. The main thread
 * calls unblockMainThreadSignals first. A thread starts with the mask of the thread that starts
 * it, so BackgroundThreadStart puts the background set in place around a start and restores the
 * mask before it afterwards.
 */
#include "platform/ThreadSignals.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace platform {

namespace {
// 0 means no stop signal has been recorded. It is atomic so that any thread can read it without a
// lock.
std::atomic<int> gStopSignal{0};

sigset_t makeSet(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : signals) sigaddset(&set, signal);
  return set;
}

bool overlaps(const sigset_t& a, const sigset_t& b) {
  // Signal numbers start at 1 and NSIG is one past the highest, so every signal is tested;
  // sigismember gives -1 for a number it rejects, hence the comparison with 1.
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&a, signal) == 1 && sigismember(&b, signal) == 1) return true;
  }
  return false;
}
}  // namespace

int firstThreadStopSignal() { return SIGRTMIN + 4; }
int lastThreadStopSignal() { return SIGRTMAX; }

void setThreadStopSignal(int signal) {
  // 0 is let through so that the choice can be cleared; any other value outside SIGRTMIN + 4 ..
  // SIGRTMAX stops the process.
  if (signal != 0 && (signal < firstThreadStopSignal() || signal > lastThreadStopSignal())) {
    std::fprintf(stderr, "Thread stop signal %d lies outside %d..%d\n", signal, firstThreadStopSignal(),
                 lastThreadStopSignal());
    std::abort();
  }
  gStopSignal.store(signal);
}

int threadStopSignal() { return gStopSignal.load(); }

const sigset_t& faultSignals() {
  static const sigset_t set = makeSet({SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT});
  return set;
}

const sigset_t& backgroundThreadSignals() {
  // A function-local static built by a lambda runs its check once, and C++ makes that first
  // initialisation safe when threads race to it.
  static const sigset_t set = [] {
    const sigset_t background = makeSet({SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM});
    // The set's promise, checked once: no fault signal, no real-time signal.
    bool realTime = false;
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
      realTime = realTime || sigismember(&background, signal) == 1;
    if (overlaps(background, faultSignals()) || realTime) {
      std::fprintf(stderr, "The background threads' signal mask would block a fault or real-time signal\n");
      std::abort();
    }
    return background;
  }();
  return set;
}

void unblockMainThreadSignals() {
  sigset_t unblocked = faultSignals();
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&unblocked, signal);
  // SIG_UNBLOCK only removes these signals from the mask; any other signal the launcher blocked
  // stays blocked.
  pthread_sigmask(SIG_UNBLOCK, &unblocked, nullptr);
}

void nameThisThread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

BackgroundThreadStart::BackgroundThreadStart() {
  // The whole old mask is saved in previous_ so that the destructor puts back exactly what the
  // thread had.
  pthread_sigmask(SIG_SETMASK, &backgroundThreadSignals(), &previous_);
}

BackgroundThreadStart::~BackgroundThreadStart() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace platform
