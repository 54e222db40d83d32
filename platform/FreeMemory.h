#pragma once

#include <chrono>

namespace platform {

// Hands the memory the allocator holds free back to the system, at most once per `interval` in the
// whole process (a call sooner does nothing and answers false). Work that passes a lot of data
// through short-lived buffers on many threads (modules that flood their output, each run read on a
// thread of its own) leaves its free memory spread over the allocator's per-thread arenas, where it
// stays resident: an arena gives memory back only from its top, so the process would keep the peak
// of every arena's churn and grow with fragmentation. Any thread; it takes the allocator's locks
// one arena at a time, for a few milliseconds in all.
bool releaseFreeMemory(std::chrono::steady_clock::duration interval = std::chrono::seconds(2));

}  // namespace platform
