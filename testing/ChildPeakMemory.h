#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qvtesting {

// What a piece of work took at its peak, measured in a child process of its own (forked), so that the
// measure is the work's alone and a reader that builds without bound cannot take the machine's memory.
struct ChildPeak {
  bool finished = false;     // the work ended and answered (false: it crashed, or its allocation failed)
  std::uint64_t growth = 0;  // how far the peak of resident memory rose above what the child had at its start
  std::string answer;        // what the work answered, or why it did not finish
};

// Runs `work` in a forked child whose address space may grow by at most `ceiling` bytes (an allocation
// past that fails: std::bad_alloc ends the work, reported in `answer`). Freed memory is given back and
// the peak reset first, so the growth is what the work itself made resident. Call it before the test
// starts threads that may hold locks the work needs (the child has only the calling thread).
ChildPeak peakMemoryInChild(const std::function<std::string()>& work, std::uint64_t ceiling);

}  // namespace qvtesting
