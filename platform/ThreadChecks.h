#pragma once

#include "platform/BuildOptions.h"

// Checked thread rules. A header that says "main thread only" (or "GUI thread only") states a
// contract; the code that keeps it starts with QV_ASSERT_MAIN_THREAD(), so that a caller on another
// thread is caught at the call, with the function and the thread named, instead of racing on state
// that only one thread may touch. QV_ASSERT_NOT_MAIN_THREAD() checks the opposite rule (calls that may
// block for a long time). Both are compiled into every build but a Release one (QV_THREAD_CHECKS).
// Without an installed main queue (tools, tests of lone objects) there is no main thread to check
// against, and the checks pass.
//
// What a failed check does is chosen once per process (threadCheckFailure()): the tests, and every
// run of a sanitizer or fuzz build, stop the program at the call, so that a broken rule cannot go
// unnoticed there; a user's program logs the failure once per function, with a short backtrace, and
// goes on, so that a wrong check never costs a user their program.

namespace platform {

enum class ThreadCheckFailure {
  abort,  // name the function and the thread on standard error, then abort()
  log,    // log the function, the thread and a short backtrace once per function, and go on
};

// The environment variable that chooses, when the process first meets a failed check (the
// environment it started with): "abort" stops the process; anything else, or none, logs. The test
// programs set it to "abort" for themselves and the processes they start.
inline constexpr const char* kThreadChecksVariable = "QV_THREAD_CHECKS";

// What a failed check does in this process: always abort in a sanitizer or fuzz build
// (QV_THREAD_CHECKS_ALWAYS_ABORT), else as kThreadChecksVariable says, read once.
ThreadCheckFailure threadCheckFailure();
// Overrides the choice for the rest of the process (a test that shows what a logging run does).
void setThreadCheckFailure(ThreadCheckFailure failure);

// Unless the caller may run main-thread code (MainQueue::isOwningThread()), a failed check as
// threadCheckFailure() says.
void checkMainThread(const char* function);
// When the caller is on the main thread, a failed check as threadCheckFailure() says.
void checkNotMainThread(const char* function);

}  // namespace platform

#if QV_THREAD_CHECKS
#define QV_ASSERT_MAIN_THREAD() ::platform::checkMainThread(__PRETTY_FUNCTION__)
#define QV_ASSERT_NOT_MAIN_THREAD() ::platform::checkNotMainThread(__PRETTY_FUNCTION__)
#else
#define QV_ASSERT_MAIN_THREAD() static_cast<void>(0)
#define QV_ASSERT_NOT_MAIN_THREAD() static_cast<void>(0)
#endif
