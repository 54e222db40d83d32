#pragma once

#include <signal.h>

#include <string>
#include <thread>
#include <utility>

namespace platform {

// Signal masks of the threads this program starts.
//
// A background thread (a reactor, a timer thread, a queue's worker, a writer) keeps away from itself the
// asynchronous signals sent to the process (termination, hang-up, user signals), so that those reach
// the application's own threads. It leaves SIGCHLD open: a child's exit is sent to the thread that
// started the child (a queue's worker starts module runs), and the kernel discards the ignored signal
// only when that thread leaves it unblocked; blocked, it would be delivered to another thread, the
// GUI thread in the program, waking it for each child. It never blocks the synchronous fault signals
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS) nor SIGABRT: Linux ends a process whose thread faults
// with the signal blocked without running any handler, so the crash would leave no report. Nor does it block
// the signal the crash reporter sends to each thread by its id (tgkill) to hold it still while a report is
// written: a thread that blocked it could neither be stopped nor reported.
//
// A thread is started with the mask chosen for it, not with the mask of whichever thread happens to
// start it (a queue's first worker may be started from a timer's thread or from the main thread).
//
// The crash reporter picks its stop signal among SIGRTMIN + 4 .. SIGRTMAX (the real-time signals
// that the C library and the usual libraries leave alone) and records its choice here.

// The first and last signal a stop signal may be chosen from.
int firstThreadStopSignal();
int lastThreadStopSignal();

// Records the stop signal chosen; 0 while none is. A signal outside the range is refused (the
// process stops: the crash reporter chose it wrongly).
void setThreadStopSignal(int signal);
int threadStopSignal();

// The signals a background thread blocks: the asynchronous ones sent to the process. Holds no fault
// signal, no SIGABRT and no real-time signal (so never the stop signal, chosen or not).
const sigset_t& backgroundThreadSignals();

// The fault signals and SIGABRT, which no thread of this program may block.
const sigset_t& faultSignals();

// Unblocks, on the calling thread, the fault signals and SIGABRT, and the termination signals the
// application handles (SIGTERM, SIGINT, SIGHUP). For the main thread, first thing in main(): before any
// other thread starts and before the crash reporter is armed. A launcher may start the program with
// any of them blocked, and a thread keeps the mask it was started with (the main thread for its whole
// life, and threads that inherit it): a fault there would end the process without a report.
void unblockMainThreadSignals();

// While it lives, the calling thread carries the background mask, so that the threads it starts
// (std::thread, pthread_create) begin with it; the mask before is restored at the end. For the few
// places that start threads through pthread_create with attributes; the rest use
// startBackgroundThread.
class BackgroundThreadStart {
 public:
  BackgroundThreadStart();
  ~BackgroundThreadStart();
  BackgroundThreadStart(const BackgroundThreadStart&) = delete;
  BackgroundThreadStart& operator=(const BackgroundThreadStart&) = delete;

 private:
  sigset_t previous_;
};

// Names the calling thread (the kernel keeps the first 15 bytes), as lists of threads and crash
// reports show it.
void nameThisThread(const std::string& name);

// Starts a background thread named `name` running `body`, with the background mask whatever the
// caller's.
template <class Body>
std::thread startBackgroundThread(std::string name, Body&& body) {
  BackgroundThreadStart mask;
  return std::thread([name = std::move(name), body = std::forward<Body>(body)]() mutable {
    nameThisThread(name);
    body();
  });
}

}  // namespace platform
