#pragma once
// Facts about a process, read from /proc/<pid>/stat and /proc/<pid>/status. Normal context only.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct CRCrashTimeval {
  std::int64_t tv_sec = 0;
  std::int32_t tv_usec = 0;
};

class CRCrashProcessInfo {
 public:
  // The facts of `pid` as /proc numbers it, or nullptr when they cannot be read (no such process gives
  // nullptr without a log).
  static std::shared_ptr<const CRCrashProcessInfo> initWithProcessID(pid_t pid);
  // This process, read through /proc/self: /proc may have been mounted for another pid namespace (a
  // launcher that gives the program a namespace of its own and keeps the host's /proc), where
  // /proc/<getpid()> is some other process. The ids are those of the process's own namespace.
  static std::shared_ptr<const CRCrashProcessInfo> currentProcessInfo();

  // Where /proc is read from; tests point it at a folder of their own.
  static void setProcRoot(const std::string& root);

  pid_t processID() const { return processID_; }
  // The command name (at most 15 bytes on Linux), nullopt when empty or not UTF-8.
  const std::optional<std::string>& processName() const { return processName_; }
  pid_t parentProcessID() const { return parentProcessID_; }
  // The parent's facts, read where /proc lists it (its processID() is then /proc's number for it).
  std::shared_ptr<const CRCrashProcessInfo> parentProcessInfo() const;
  CRCrashTimeval startTime() const { return startTime_; }
  // The start in clock ticks since boot, as the kernel keeps it: unlike startTime() it never moves with
  // the wall clock.
  std::optional<std::uint64_t> startTicks() const { return startTicks_; }
  // The kernel's id of the boot the process runs in (/proc/sys/kernel/random/boot_id).
  const std::optional<std::string>& bootID() const { return bootID_; }
  bool isTraced() const { return traced_; }

 private:
  static std::shared_ptr<CRCrashProcessInfo> readProcess(const std::string& base, pid_t pid);

  pid_t processID_ = 0;
  std::optional<std::string> processName_;
  pid_t parentProcessID_ = 0;
  pid_t procParentProcessID_ = 0;  // the parent as /proc numbers it
  CRCrashTimeval startTime_;
  std::optional<std::uint64_t> startTicks_;
  std::optional<std::string> bootID_;
  bool traced_ = false;
};

struct CRCrashHostInfoVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t revision = 0;
};

// The kernel's version, from "kern.osrelease" ("6.1.0-18-amd64" gives 6.1.0).
class CRCrashHostInfo {
 public:
  static std::shared_ptr<const CRCrashHostInfo> currentHostInfo();
  // The same scan over a given release string.
  static CRCrashHostInfoVersion parseRelease(const std::string& release);
  CRCrashHostInfoVersion darwinVersion() const { return version_; }

 private:
  CRCrashHostInfoVersion version_;
};
