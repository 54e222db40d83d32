#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "platform/Date.h"

namespace platform::processes {

// One line of the kernel's process table.
struct ProcessInfo {
  pid_t pid = 0;
  char state = 0;  // 'R', 'S', 'Z' (ended, not reaped), ...
  pid_t parent = 0;
  pid_t group = 0;
};

// The process's entry, or nullopt when it does not exist (any more).
std::optional<ProcessInfo> processInfo(pid_t pid);
// When the process started, on the wall clock (its start counted from boot, plus the moment of
// boot), or nullopt when it does not exist (any more). Two reads of one process agree to well
// within a second unless the wall clock was set in between.
std::optional<Date> startDate(pid_t pid = ::getpid());
// Every process the kernel lists now; processes that end while the table is read are left out.
std::vector<ProcessInfo> allProcesses();
// Children of `parent` that have ended and were not reaped.
std::size_t zombieChildren(pid_t parent = ::getpid());
// The processors this process may run on (its affinity mask), at least 1.
std::size_t availableProcessors();

}  // namespace platform::processes
