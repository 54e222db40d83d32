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

// How many arenas the allocator keeps for the whole process once shareAllocatorArenas has run.
inline constexpr int kSharedAllocatorArenas = 8;
// Has all the process's threads share kSharedAllocatorArenas arenas instead of one arena per thread
// up to eight per core. Each arena keeps the high-water mark of the work its threads did; with module
// runs, saves and web sharing on threads that come and go, a process grows by one such mark per
// arena however little it holds at any time. Eight keep that bounded while a busy run thread rarely
// lands on the main thread's arena (with two, the main thread waited on the allocator's lock behind
// flooding runs for seconds). Called first thing in main(), before any thread exists; false when the
// allocator refused.
bool shareAllocatorArenas();

}  // namespace platform
