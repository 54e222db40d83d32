#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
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
// within a second unless the wall clock was set in between. This process is read through
// /proc/self, which names it whatever pid namespace /proc belongs to.
std::optional<Date> startDate(pid_t pid = ::getpid());
// This process's start as the kernel keeps it, in clock ticks since boot: unlike startDate() it never
// moves with the wall clock, so two reads always agree. Nullopt where /proc cannot be read.
std::optional<std::uint64_t> startTicks();
// The kernel's id of the current boot (/proc/sys/kernel/random/boot_id); with the process id and
// startTicks() it names one launch. Nullopt where it cannot be read.
std::optional<std::string> bootId();
// Every process the kernel lists now; processes that end while the table is read are left out.
std::vector<ProcessInfo> allProcesses();
// Children of `parent` that have ended and were not reaped.
std::size_t zombieChildren(pid_t parent = ::getpid());
// The processors this process may run on (its affinity mask), at least 1.
std::size_t availableProcessors();

}  // namespace platform::processes
