#pragma once

#include <cstdint>

namespace platform {

// Raises the process's soft limit of open descriptors to its hard limit (a desktop session often
// starts programs with 1,024). Module runs (their pipes), saves, the telemetry store and web
// sharing's connections all take descriptors from the process's one table, so the application raises
// it at launch and the web server again at each start. Answers the soft limit in force afterwards.
std::uint64_t raiseDescriptorLimit();

}  // namespace platform
