/*
 * Launches the crash child with its mode, type and a side-file path, optionally behind a launcher
 * program, then collects what it left behind. run_child passes the child a small set of copied
 * environment variables and gathers stdout and stderr through handlers that share one mutex. It
 * waits until the child ends or the deadline passes, parses the side file's keyed lines into a
 * ChildRun, and decodes the report file if one was named. Tests then query the ChildRun, for
 * example with in() and signal().
 */
#pragma once
// Runs the crash child (testchild/CrashChild.cpp) through platform::Task in the test's sandbox and reads
// back what it left: its side file and its decoded report.

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "CRCrashReport.h"
#include "platform/Task.h"
#include "testing/Sandbox.h"
#include "testing/TreePaths.h"

namespace crash_test {

#if defined(__SANITIZE_ADDRESS__)
// When true, run_child also gives the child an ASAN_OPTIONS setting.
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// termination stays empty when the child had not ended by the deadline.
struct ChildRun {
  std::optional<platform::TaskTermination> termination;
  std::string output;
  std::string errors;
  // Measured from launch until the wait ended, so a timed-out run shows about deadline_s.
  std::chrono::steady_clock::duration elapsed{};
  // From the side file.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> ranges;
  // Program counters from "outer" lines in file order; a zero value is dropped rather than stored.
  std::vector<std::uint64_t> outer;
  std::map<std::string, std::uint64_t> values;  // "fault", "address", "second_fault", "pid", "ppid"
  std::string reportPath;
  std::string plugin;
  // Null when there was no "report" line or the file could not be opened; otherwise whatever
  // initWithData returned, with reportError set by it.
  std::shared_ptr<const CRCrashReport> report;
  platform::Error reportError;

  // Half-open test: for range "f" = 0x1000..0x1010, pc 0x100F is in and 0x1010 is not; an unknown
  // name is never in.
  bool in(const std::string& name, std::uint64_t pc) const {
    auto it = ranges.find(name);
    return it != ranges.end() && pc >= it->second.first && pc < it->second.second;
  }
  // Returns 0 for a normal exit, a timeout or a missing termination, so a non-zero value means
  // only an uncaught signal.
  int signal() const {
    if (!termination || termination->reason != platform::TaskTerminationReason::UncaughtSignal) return 0;
    return termination->status;
  }
};

inline std::string child_path(bool frame_pointers) {
  return frame_pointers ? QV_CRASH_CHILD_FP : QV_CRASH_CHILD_NOFP;
}

// Runs `child MODE TYPE side-file [extra]` with the sandbox's folders; waits at most `deadline_s`. A
// `launcher` (a program and its first arguments) runs the child in its place, given the child's command
// line after its own arguments.
inline ChildRun run_child(const std::filesystem::path& sandbox, const std::string& child,
                          const std::string& mode, int type, const std::string& extra = {},
                          double deadline_s = 20, const std::vector<std::string>& launcher = {}) {
  ChildRun run;
  // Numbers the side files so that two runs of one mode in a process do not share a file; the
  // second "segv" run writes side-segv-2.txt.
  static int counter = 0;
  const std::filesystem::path side = sandbox / ("side-" + mode + "-" + std::to_string(++counter) + ".txt");
  auto task = platform::Task::make();
  std::vector<std::string> arguments{mode, std::to_string(type), side.string()};
  if (!extra.empty()) arguments.push_back(extra);
  // With launcher {"L", "a"} the task runs L with arguments a, child, MODE, TYPE, side, and extra
  // if given.
  if (launcher.empty()) {
    task->setLaunchPath(child);
  } else {
    task->setLaunchPath(launcher.front());
    std::vector<std::string> command(launcher.begin() + 1, launcher.end());
    command.push_back(child);
    command.insert(command.end(), arguments.begin(), arguments.end());
    arguments = std::move(command);
  }
  task->setArguments(arguments);
  // The map holds only those of these five variables that are set here; nothing else from the
  // test's environment is put in it.
  std::map<std::string, std::string> environment;
  for (const char* name : {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "TMPDIR", "PATH"}) {
    if (const char* value = std::getenv(name)) environment[name] = value;
  }
  if (kSanitized) {
    // The sanitizer's own fault handlers stay out of the way of the ones under test.
    environment["ASAN_OPTIONS"] =
        "handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigill=0:handle_sigfpe=0:allow_user_segv_"
        "handler=1:"
        "use_sigaltstack=0:detect_leaks=0";
  }
  task->setEnvironment(environment);
  // The handlers capture these by value, so the buffers outlive this frame for as long as the task
  // keeps the handlers.
  auto mutex = std::make_shared<std::mutex>();
  auto out = std::make_shared<std::string>();
  auto err = std::make_shared<std::string>();
  task->setStandardOutputHandler([mutex, out](platform::Data bytes) {
    std::lock_guard lock(*mutex);
    out->append(bytes.begin(), bytes.end());
  });
  task->setStandardErrorHandler([mutex, err](platform::Data bytes) {
    std::lock_guard lock(*mutex);
    err->append(bytes.begin(), bytes.end());
  });
  const auto start = std::chrono::steady_clock::now();
  task->launch();
  qvtesting::runUntil([&] { return task->termination().has_value(); }, deadline_s);
  run.elapsed = std::chrono::steady_clock::now() - start;
  run.termination = task->termination();
  // On timeout the child is killed, but run.termination stays empty.
  if (!run.termination) task->terminate();
  {
    // Copied under the lock because a handler may still be appending.
    std::lock_guard lock(*mutex);
    run.output = *out;
    run.errors = *err;
  }
  std::ifstream in(side);
  std::string line;
  // A missing side file reads as no lines; unknown keys are skipped. stoull with base 0 takes
  // decimal, 0x hex or leading-0 octal, and throws on a non-number.
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "range") {
      std::string name, start_text, end_text;
      fields >> name >> start_text >> end_text;
      // A later "range" line with the same name overwrites the earlier one.
      run.ranges[name] = {std::stoull(start_text, nullptr, 0), std::stoull(end_text, nullptr, 0)};
    } else if (key == "outer") {
      std::string value;
      fields >> value;
      if (std::uint64_t pc = std::stoull(value, nullptr, 0); pc != 0) run.outer.push_back(pc);
    } else if (key == "report") {
      fields >> run.reportPath;
    } else if (key == "plugin") {
      fields >> run.plugin;
    } else if (key == "fault" || key == "address" || key == "second_fault" || key == "pid" || key == "ppid") {
      std::string value;
      fields >> value;
      run.values[key] = std::stoull(value, nullptr, 0);
    }
  }
  if (!run.reportPath.empty()) {
    std::ifstream file(run.reportPath, std::ios::binary);
    if (file) {
      platform::Data data((std::istreambuf_iterator<char>(file)), {});
      run.report = CRCrashReport::initWithData(data, &run.reportError);
    }
  }
  return run;
}

}  // namespace crash_test
