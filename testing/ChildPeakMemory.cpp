/*
 * Runs a piece of work in a forked child and measures how far the child's peak resident memory
 * grows while it runs. The child first resets its peak to what is currently resident and caps its
 * address space at its present size plus the ceiling, so an overrun fails as an allocation instead
 * of growing. It then writes "1 " or "0 ", the growth in bytes and the work's answer into a pipe.
 * The parent reads the pipe to end of file, reaps the child, and parses the report. Under ASan or
 * TSan the work runs in this process and nothing is measured.
 */
#include "testing/ChildPeakMemory.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <fstream>
#include <new>

namespace qvtesting {

namespace {

// A sanitizer's allocator stands in for the program's (see the header).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM", "VmSize"), or 0.
std::uint64_t statusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = field + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtoull(line.c_str() + prefix.size(), nullptr, 10);
  }
  return 0;
}

// Loops because write may take only part of the bytes. A zero or failed write returns false, which
// makes the child exit with status 1.
bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

ChildPeak peakMemoryInChild(const std::function<std::string()>& work, std::uint64_t ceiling) {
  if constexpr (kSanitized) return {true, false, 0, work()};
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0) return {false, false, 0, "no pipe"};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from what is resident now
    const std::uint64_t before = statusKiB("VmRSS");
    rlimit limit{};
    ::getrlimit(RLIMIT_AS, &limit);
    // Only the soft limit changes. For example, a VmSize of 1000 KiB and a ceiling of 1 MiB give
    // 1,024,000 + 1,048,576 bytes.
    limit.rlim_cur = static_cast<rlim_t>(statusKiB("VmSize") * 1024 + ceiling);
    ::setrlimit(RLIMIT_AS, &limit);
    bool finished = true;
    std::string answer;
    try {
      answer = work();
    } catch (const std::bad_alloc&) {
      finished = false;
      answer = "an allocation failed (std::bad_alloc)";
    } catch (const std::exception& e) {
      finished = false;
      answer = std::string("raised: ") + e.what();
    }
    const std::uint64_t peak = statusKiB("VmHWM");
    // VmHWM is in KiB, and the growth is turned into bytes. A peak at or below the starting size
    // counts as 0.
    const std::uint64_t growth = peak > before ? (peak - before) * 1024 : 0;
    const std::string report = std::string(finished ? "1 " : "0 ") + std::to_string(growth) + " " + answer;
    ::_exit(writeAll(channel[1], report) ? 0 : 1);
  }
  ::close(channel[1]);
  std::string report;
  char buffer[4096];
  // The parent closed its write end first, so read returns 0 once the child exits. If fork failed,
  // the loop never runs.
  for (ssize_t n; child > 0 && (n = ::read(channel[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) break;
    report.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(channel[0]);
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  ChildPeak peak;
  peak.measured = true;
  // A crash, a non-zero exit (including a failed write) or a report too short to hold its flag all
  // end here, with the status in the answer.
  if (child <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || report.size() < 2) {
    peak.answer = "the child did not report (status " + std::to_string(status) + ")";
    return peak;
  }
  peak.finished = report[0] == '1';
  // Example: "1 4096 ok" gives finished, a growth of 4096 and the answer "ok". An empty answer
  // still leaves the trailing space, so the answer comes back empty.
  const std::size_t space = report.find(' ', 2);
  peak.growth = std::strtoull(report.c_str() + 2, nullptr, 10);
  peak.answer = space == std::string::npos ? std::string() : report.substr(space + 1);
  return peak;
}

}  // namespace qvtesting
