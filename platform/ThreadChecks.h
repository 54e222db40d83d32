#pragma once

#include "platform/BuildOptions.h"

// Checked thread rules. A header that says "main thread only" (or "GUI thread only") states a
// contract; the code that keeps it starts with QV_ASSERT_MAIN_THREAD(), so that a caller on another
// thread stops the program at the call, with the function and the thread named, instead of racing
// on state that only one thread may touch. QV_ASSERT_NOT_MAIN_THREAD() checks the opposite rule (calls
// that may block for a long time). Both are active in test and sanitizer builds and compiled out of a
// Release build (QV_THREAD_CHECKS). Without an installed main queue (tools, tests of lone objects)
// there is no main thread to check against, and the checks pass.

namespace platform {

// Abort with the function and the calling thread unless the caller may run main-thread code
// (MainQueue::isMainThreadOrOwner()).
void checkMainThread(const char* function);
// Abort with the function and the calling thread when the caller is on the main thread.
void checkNotMainThread(const char* function);

}  // namespace platform

#if QV_THREAD_CHECKS
#define QV_ASSERT_MAIN_THREAD() ::platform::checkMainThread(__PRETTY_FUNCTION__)
#define QV_ASSERT_NOT_MAIN_THREAD() ::platform::checkNotMainThread(__PRETTY_FUNCTION__)
#else
#define QV_ASSERT_MAIN_THREAD() static_cast<void>(0)
#define QV_ASSERT_NOT_MAIN_THREAD() static_cast<void>(0)
#endif
