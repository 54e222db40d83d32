#include "platform/ProcessTable.h"

#include <fcntl.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

namespace platform::processes {

namespace {

std::optional<ProcessInfo> readStat(const char* path, pid_t pid) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[512];
  ssize_t count = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (count <= 0) return std::nullopt;
  buffer[count] = '\0';
  // "pid (name) state ppid pgrp ...": the name may hold anything, so read after its last ')'.
  const char* close = std::strrchr(buffer, ')');
  if (!close) return std::nullopt;
  ProcessInfo info;
  info.pid = pid;
  int parent = 0;
  int group = 0;
  if (std::sscanf(close + 1, " %c %d %d", &info.state, &parent, &group) != 3) return std::nullopt;
  info.parent = parent;
  info.group = group;
  return info;
}

// The 22nd field of a /proc/<pid>/stat: the process's start in clock ticks since boot.
std::optional<std::uint64_t> readStartTicks(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  ssize_t count = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (count <= 0) return std::nullopt;
  buffer[count] = '\0';
  // The 20th field after the name, which may hold anything, so it ends at the last ')'.
  const char* field = std::strrchr(buffer, ')');
  if (!field) return std::nullopt;
  ++field;
  for (int skipped = 0; skipped < 19; ++skipped) {
    while (*field == ' ') ++field;
    while (*field != ' ' && *field != '\0') ++field;
    if (*field == '\0') return std::nullopt;
  }
  char* end = nullptr;
  const unsigned long long ticks = std::strtoull(field, &end, 10);
  if (end == field) return std::nullopt;
  return ticks;
}

std::string statPath(pid_t pid) {
  return pid == ::getpid() ? std::string("/proc/self/stat") : "/proc/" + std::to_string(pid) + "/stat";
}

}  // namespace

std::optional<ProcessInfo> processInfo(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  return readStat(path.c_str(), pid);
}

std::optional<std::uint64_t> startTicks() { return readStartTicks("/proc/self/stat"); }

std::optional<std::string> bootId() {
  int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[128];
  ssize_t count = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (count <= 0) return std::nullopt;
  std::string id(buffer, static_cast<std::size_t>(count));
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  if (id.empty()) return std::nullopt;
  return id;
}

std::optional<Date> startDate(pid_t pid) {
  const auto ticks = readStartTicks(statPath(pid));
  const long perSecond = ::sysconf(_SC_CLK_TCK);
  if (!ticks || perSecond <= 0) return std::nullopt;
  // The moment of boot: the wall clock less the time since boot (suspensions included, as in the
  // start), the wall clock read on both sides so that the difference is taken at one moment.
  const auto seconds = [](clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
  };
  const double before = seconds(CLOCK_REALTIME);
  const double sinceBoot = seconds(CLOCK_BOOTTIME);
  const double after = seconds(CLOCK_REALTIME);
  const double boot = (before + after) / 2 - sinceBoot;
  return Date::fromTimeIntervalSince1970(boot + static_cast<double>(*ticks) / static_cast<double>(perSecond));
}

std::vector<ProcessInfo> allProcesses() {
  std::vector<ProcessInfo> table;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto info = readStat((it->path() / "stat").c_str(), static_cast<pid_t>(std::stol(name)))) {
      table.push_back(*info);
    }
  }
  return table;
}

std::size_t zombieChildren(pid_t parent) {
  std::size_t zombies = 0;
  for (const auto& info : allProcesses()) {
    if (info.state == 'Z' && info.parent == parent) ++zombies;
  }
  return zombies;
}

std::size_t availableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
  return 1;
}

}  // namespace platform::processes
