#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qvtesting {

// What a piece of work took at its peak, measured in a child process of its own (forked), so that the
// measure is the work's alone and a reader that builds without bound cannot take the machine's memory.
struct ChildPeak {
  bool finished = false;     // the work ended and answered (false: it crashed, or its allocation failed)
  bool measured = false;     // the growth was measured (not in a sanitizer build)
  std::uint64_t growth = 0;  // how far the peak of resident memory rose above what the child had at its start
  std::string answer;        // what the work answered, or why it did not finish
};

// Runs `work` in a forked child whose address space may grow by at most `ceiling` bytes (an allocation
// past that fails: std::bad_alloc ends the work, reported in `answer`). Freed memory is given back and
// the peak reset first, so the growth is what the work itself made resident. The child has only the
// calling thread: the work must not need a lock that another thread of the test may hold.
//
// In a sanitizer build the allocator is the sanitizer's, whose redzones, quarantine and shadow are no
// measure of the program, and a child of a threaded process may not start threads: the work runs here,
// unmeasured (growth 0, measured false).
ChildPeak peakMemoryInChild(const std::function<std::string()>& work, std::uint64_t ceiling);

}  // namespace qvtesting
