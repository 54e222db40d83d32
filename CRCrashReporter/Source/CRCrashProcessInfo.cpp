#include "CRCrashProcessInfo.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "crcrash_async.h"

namespace {

std::mutex g_root_mutex;
std::string g_proc_root = "/proc";

std::string proc_root() {
  std::lock_guard lock(g_root_mutex);
  return g_proc_root;
}

bool read_all(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

std::int64_t nanoseconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The instant the system booted, in nanoseconds since 1970: the wall clock less the time since boot
// (suspensions included, as in a process's start time). The "btime" of /proc/stat is whole seconds,
// cut down, which put start times up to a second early.
std::int64_t boot_instant_ns() {
  // The wall clock read on both sides of the boot clock, so that the difference is taken at one moment.
  const std::int64_t before = nanoseconds(CLOCK_REALTIME);
  const std::int64_t since_boot = nanoseconds(CLOCK_BOOTTIME);
  const std::int64_t after = nanoseconds(CLOCK_REALTIME);
  return before + (after - before) / 2 - since_boot;
}

}  // namespace

void CRCrashProcessInfo::setProcRoot(const std::string& root) {
  std::lock_guard lock(g_root_mutex);
  g_proc_root = root;
}

std::shared_ptr<const CRCrashProcessInfo> CRCrashProcessInfo::initWithProcessID(pid_t pid) {
  return readProcess(proc_root() + "/" + std::to_string(pid), pid);
}

std::shared_ptr<const CRCrashProcessInfo> CRCrashProcessInfo::currentProcessInfo() {
  const std::string root = proc_root();
  auto info = readProcess(root + "/self", getpid());
  if (info == nullptr) return nullptr;
  // The parent in this process's own namespace: 0 when it lies outside (the process is the first of
  // its namespace).
  info->parentProcessID_ = getppid();
  std::string boot;
  if (read_all(root + "/sys/kernel/random/boot_id", boot)) {
    while (!boot.empty() && (boot.back() == '\n' || boot.back() == ' ')) boot.pop_back();
    if (!boot.empty() && boot.size() <= 64 &&
        crcrash_utf8_valid_prefix(reinterpret_cast<const std::uint8_t*>(boot.data()), boot.size()) ==
            boot.size())
      info->bootID_ = boot;
  }
  return info;
}

std::shared_ptr<const CRCrashProcessInfo> CRCrashProcessInfo::parentProcessInfo() const {
  return initWithProcessID(procParentProcessID_);
}

std::shared_ptr<CRCrashProcessInfo> CRCrashProcessInfo::readProcess(const std::string& base, pid_t pid) {
  std::string stat;
  if (!read_all(base + "/stat", stat)) {
    int error = errno;
    if (error != ENOENT)
      CRCRASH_DEBUG("Unexpected sysctl error %d: %s", error, crcrash_async_errno_text(error));
    errno = error;
    return nullptr;
  }
  // "pid (comm) state ppid ... starttime(22nd)": the name may hold spaces and parentheses, so it runs to
  // the last ")".
  std::size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    CRCRASH_DEBUG("Unexpected sysctl error %d: %s", EINVAL, crcrash_async_errno_text(EINVAL));
    errno = EINVAL;
    return nullptr;
  }
  auto info = std::make_shared<CRCrashProcessInfo>();
  info->processID_ = pid;
  std::string comm = stat.substr(open + 1, close - open - 1);
  if (comm.size() > 16) comm.resize(16);
  if (!comm.empty() && crcrash_utf8_valid_prefix(reinterpret_cast<const std::uint8_t*>(comm.data()),
                                                 comm.size()) == comm.size()) {
    info->processName_ = comm;
  } else {
    CRCRASH_DEBUG("Failed to decode p_comm for pid=%jd as UTF-8!", static_cast<intmax_t>(pid));
  }
  std::istringstream rest(stat.substr(close + 1));
  std::vector<std::string> fields;
  std::string field;
  while (rest >> field) fields.push_back(field);
  // fields[0] is the state (3rd field of the line); ppid is the 4th, starttime the 22nd.
  if (fields.size() > 19) {
    info->parentProcessID_ = static_cast<pid_t>(std::strtol(fields[1].c_str(), nullptr, 10));
    info->procParentProcessID_ = info->parentProcessID_;
    long ticks_per_second = sysconf(_SC_CLK_TCK);
    char* end = nullptr;
    unsigned long long ticks = std::strtoull(fields[19].c_str(), &end, 10);
    if (end != fields[19].c_str() && *end == '\0') info->startTicks_ = ticks;
    if (ticks_per_second > 0) {
      // The start is counted in clock ticks since boot.
      const auto hz = static_cast<unsigned long long>(ticks_per_second);
      const std::int64_t start_ns = boot_instant_ns() +
                                    static_cast<std::int64_t>(ticks / hz) * 1'000'000'000 +
                                    static_cast<std::int64_t>((ticks % hz) * 1'000'000'000 / hz);
      info->startTime_.tv_sec = start_ns / 1'000'000'000;
      info->startTime_.tv_usec = static_cast<std::int32_t>(start_ns % 1'000'000'000 / 1000);
    }
  }
  std::ifstream status(base + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("TracerPid:", 0) == 0) {
      info->traced_ = std::strtol(line.c_str() + 10, nullptr, 10) != 0;
      break;
    }
  }
  return info;
}

CRCrashHostInfoVersion CRCrashHostInfo::parseRelease(const std::string& release) {
  CRCrashHostInfoVersion version;
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.revision};
  std::size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (at >= release.size() || release[at] != '.') {
        CRCRASH_DEBUG("Unexpected kern.osrelease string format: %s", release.c_str());
        return version;
      }
      ++at;
    }
    std::size_t start = at;
    while (at < release.size() && release[at] >= '0' && release[at] <= '9') {
      *parts[i] = *parts[i] * 10 + static_cast<std::uint64_t>(release[at] - '0');
      ++at;
    }
    if (at == start) {
      CRCRASH_DEBUG("Unexpected kern.osrelease string format: %s", release.c_str());
      return version;
    }
  }
  return version;
}

std::shared_ptr<const CRCrashHostInfo> CRCrashHostInfo::currentHostInfo() {
  char* release = crcrash_sysctl_string("kern.osrelease");
  if (release == nullptr) {
    int error = errno;
    CRCRASH_DEBUG("Failed to fetch kern.osrelease value %d: %s", error, crcrash_async_errno_text(error));
    return nullptr;
  }
  auto info = std::make_shared<CRCrashHostInfo>();
  info->version_ = parseRelease(release);
  std::free(release);
  return info;
}
