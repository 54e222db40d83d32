/*
 * Raises the soft open-file limit to the hard limit and returns the soft limit in force, or 1024
 * when it cannot be read.
 */
#include "platform/ProcessLimits.h"

#include <sys/resource.h>

#include <cstdio>
#include <limits>

namespace platform {

std::uint64_t raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  rlim_t wanted = limit.rlim_max;
  if (wanted == RLIM_INFINITY) {
    // The kernel refuses an unlimited soft limit: its own ceiling is the most there is.
    wanted = 1024 * 1024;
    if (std::FILE* file = std::fopen("/proc/sys/fs/nr_open", "r")) {
      unsigned long long ceiling = 0;
      if (std::fscanf(file, "%llu", &ceiling) == 1 && ceiling > 0) wanted = static_cast<rlim_t>(ceiling);
      std::fclose(file);
    }
  }
  // Example: a soft limit of 1024 with a hard limit of 524288 raises the soft limit to 524288; if
  // setrlimit refuses, 1024 is returned.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // An unlimited soft limit is returned as the largest 64-bit value.
  return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max()
                                         : static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace platform
